// velmora-prep: converts an image file into the input tensor file of velmora.
#include <sys/stat.h>

#include <iostream>
#include <new>
#include <string>
#include <vector>

#include "common/imageFile.h"
#include "common/modelCard.h"
#include "common/wholeFile.h"
#include "core/tensor"

#ifndef VELMORA_VERSION
#error "VELMORA_VERSION comes from the VERSION file, through CMake"
#endif

namespace {

constexpr int kExitFailure = 1;  // the image or the output file failed, or memory ran out
constexpr int kExitUsage = 2;    // the command line is wrong

// Writing the output over the image would destroy it: the same file, also by another name.
bool isTheImage(const std::string& image, const std::string& output) {
    struct stat in, out;
    return ::stat(image.c_str(), &in) == 0 && S_ISREG(in.st_mode) && ::stat(output.c_str(), &out) == 0 &&
           in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// Text on standard output that did not arrive (a full disk, a closed pipe) is a failure.
int finishStdout() {
    std::cout.flush();
    if (std::cout) return 0;
    vexa::reportError("Could not write to standard output.");
    return kExitFailure;
}

int run(int argc, char** argv) {
    vexa::prep::options opts;
    std::string error;
    if (!vexa::prep::parseArguments(argc, argv, opts, error)) {
        vexa::reportError(error);
        return kExitUsage;
    }
    if (opts.help) {
        std::cout << vexa::prep::usageText();
        return finishStdout();
    }
    if (opts.version) {
        std::cout << "velmora-prep " VELMORA_VERSION "\n";
        return finishStdout();
    }
    if (isTheImage(opts.image, opts.output)) {
        vexa::reportError("the output file " + opts.output + " is the image " + opts.image +
                          " itself; writing it would destroy the image.");
        return kExitUsage;
    }

    const vexa::prep::decodeSettings settings{opts.crop, opts.scale, opts.maxPixels, opts.maxBytes};
    std::vector<float> values;
    std::vector<vexa::INDEX> shape{1, vexa::prep::kInputSize, vexa::prep::kInputSize, 3};
    std::string why;
    if (!opts.model.empty()) {
        // The card first: a bad one is reported before the image is read.
        std::string text;
        vexa::card::modelCard card;
        vexa::card::imageInput model;
        if (!velmora::readWholeFile(opts.model, "model card", text, vexa::card::kMaxCardBytes)) return kExitFailure;
        if (!vexa::card::parseModelCard(text, opts.model, card, why) ||
            !vexa::card::imageInputOf(card, opts.model, model, why)) {
            vexa::reportError(why);
            return kExitFailure;
        }
        shape.assign(card.inputs.front().shape.begin(), card.inputs.front().shape.end());
        if (!vexa::prep::imageToModelInput(opts.image, settings, model, values, why)) {
            vexa::reportError(why);
            return kExitFailure;
        }
    } else if (!vexa::prep::imageToInput(opts.image, settings, values, why)) {
        vexa::reportError(why);
        return kExitFailure;
    }
    vexa::tensor<float> input(shape, "");
    if (!input.elements()) return kExitFailure;  // reported by the tensor
    input.copyValues(values.data());
    // Nine digits: the file reads back to exactly the floats computed here.
    if (!input.write(opts.output, 9)) return kExitFailure;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vexa::fileout::installSignalHandlers();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        // Nothing was written: the output is only ever put in place complete.
        vexa::reportError("out of memory converting the image; nothing was written.");
        return kExitFailure;
    }
}
