// velmora-prep: converts an image file into the input tensor file of velmora.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <filesystem>

#include <stb/stb_image.h>

#include "common/wholeFile.h"
#include "core/tensor"
#include "prep/imagePrep.h"

namespace {

constexpr int kExitFailure = 1;  // the image or the output file failed
constexpr int kExitUsage = 2;    // the command line is wrong

bool loadImage(const std::string& name, vexa::prep::rgbImage& image) {
    std::string bytes;
    if (!velmora::readWholeFile(name, "image file", bytes)) return false;
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        vexa::reportError("Image file " + name + " is too large.");
        return false;
    }
    int width = 0, height = 0, channels = 0;
    // Asking for 3 channels makes stb convert grey (copied to R, G, B) and drop alpha.
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                              static_cast<int>(bytes.size()), &width, &height, &channels, 3),
        stbi_image_free);
    if (!pixels) {
        const char* reason = stbi_failure_reason();
        vexa::reportError("Could not decode image " + name + " (" +
                          (reason ? reason : "unknown reason") +
                          "); JPEG, PNG, BMP, GIF, TGA, PSD, HDR and PNM are supported.");
        return false;
    }
    image.width = width;
    image.height = height;
    image.pixels.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * height * 3);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    vexa::prep::options opts;
    std::string error;
    if (!vexa::prep::parseArguments(argc, argv, opts, error)) {
        vexa::reportError(error);
        std::cerr << "Try 'velmora-prep --help'.\n";
        return kExitUsage;
    }
    if (opts.help) {
        std::cout << vexa::prep::usageText();
        return 0;
    }

    vexa::prep::rgbImage image;
    if (!loadImage(opts.image, image)) return kExitFailure;

    std::vector<float> values = vexa::prep::toInputValues(image, opts.crop, opts.scale);
    vexa::tensor<float> input({1, vexa::prep::kInputSize, vexa::prep::kInputSize, 3}, "");
    input.copyValues(values.data());
    if (!input.write(opts.output)) return kExitFailure;
    return 0;
}
