// velmora-show: prints the class probabilities of a velmora result as a bar chart.
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <new>
#include <numeric>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/modelCard.h"
#include "common/wholeFile.h"
#include "core/tensor"
#include "show/showResult.h"

#ifndef VELMORA_VERSION
#error "VELMORA_VERSION comes from the VERSION file, through CMake"
#endif

namespace {

// The ranked classes as one JSON object, for programs: labels as given (invalid UTF-8 replaced),
// probabilities as read from the file.
std::string renderJson(const std::string& file, const std::vector<double>& probabilities,
                       const std::vector<std::string>& labels) {
    nlohmann::json classes = nlohmann::json::array();
    for (const int k : vexa::show::rankClasses(probabilities))
        classes.push_back({{"class", k}, {"label", labels[k]}, {"probability", probabilities[k]}});
    const nlohmann::json result = {{"file", file}, {"classes", classes}};
    return result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

constexpr int kExitFailure = 1;  // a file is missing or malformed, output failed, memory ran out
constexpr int kExitUsage = 2;    // the command line is wrong

// A result file holds a number per class and a labels file a name per class: far below this.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t(16) << 20;

// Text on standard output that did not arrive (a full disk, a closed pipe) is a failure.
int finishStdout(int status) {
    std::cout.flush();
    if (std::cout) return status;
    vexa::reportError("Could not write to standard output.");
    return kExitFailure;
}

int run(const std::vector<std::string>& args) {
    for (const auto& a : args)
        if (a == "-h" || a == "--help") {
            std::cout << vexa::show::usageText();
            return finishStdout(0);
        }
    for (const auto& a : args)
        if (a == "--version") {
            std::cout << "velmora-show " VELMORA_VERSION "\n";
            return finishStdout(0);
        }
    std::string modelFile, format;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // "--name VALUE" or "--name=VALUE", at most once; false after the one error line.
        const auto optionValue = [&](const std::string& name, const char* needs, std::string& into) {
            if (!into.empty()) {
                vexa::reportError("option " + name + " given twice.");
                return false;
            }
            if (a == name && i + 1 >= args.size()) {
                vexa::reportError("option " + name + " needs a value" + needs + ".");
                return false;
            }
            into = a == name ? args[++i] : a.substr(name.size() + 1);
            return true;
        };
        const auto names = [&](const std::string& name) { return a == name || a.rfind(name + "=", 0) == 0; };
        if (names("--format")) {
            if (!optionValue("--format", ": chart or json", format)) return kExitUsage;
            if (format != "chart" && format != "json") {
                vexa::reportError("unknown format " + vexa::show::escapeControls(format) + "; expected chart or json.");
                return kExitUsage;
            }
        } else if (names("--model")) {
            if (!optionValue("--model", "", modelFile)) return kExitUsage;
            if (modelFile.empty()) {
                vexa::reportError("the model card file name is empty.");
                return kExitUsage;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            vexa::reportError("unknown option " + a + ".");
            return kExitUsage;
        } else {
            files.push_back(a);
        }
    }
    if (files.size() > 2) {
        vexa::reportError("too many arguments; expected at most FILE and LABELS.");
        return kExitUsage;
    }

    std::string text, error;
    std::string resultFile = "dense.out";
    std::size_t classes = vexa::show::kClasses;
    std::vector<std::string> labels;
    if (!modelFile.empty()) {
        vexa::card::modelCard card;
        if (!velmora::readWholeFile(modelFile, "model card", text, vexa::card::kMaxCardBytes)) return kExitFailure;
        if (!vexa::card::parseModelCard(text, modelFile, card, error) ||
            !vexa::card::classesOf(card, modelFile, classes, error)) {
            vexa::reportError(error);
            return kExitFailure;
        }
        resultFile = card.outputs.front().file;
        labels = card.labels;
    }
    if (labels.empty()) labels = vexa::show::defaultLabels(classes);
    if (!files.empty()) resultFile = files[0];

    std::vector<double> probabilities;
    if (!velmora::readWholeFile(resultFile, "file", text, kMaxFileBytes)) return kExitFailure;
    if (!vexa::show::parseProbabilities(text, resultFile, probabilities, error, classes)) {
        vexa::reportError(error);
        return kExitFailure;
    }

    if (files.size() == 2) {
        if (!velmora::readWholeFile(files[1], "file", text, kMaxFileBytes)) return kExitFailure;
        if (!vexa::show::parseLabels(text, files[1], labels, error, classes)) {
            vexa::reportError(error);
            return kExitFailure;
        }
    }

    if (format == "json")
        std::cout << renderJson(resultFile, probabilities, labels);
    else
        std::cout << vexa::show::renderChart(probabilities, labels);
    const int status = finishStdout(0);
    if (status != 0) return status;
    // Six written digits per value leave the sum within about 5e-6 of 1; more points to a file
    // that is not a Softmax result.
    const double sum = std::accumulate(probabilities.begin(), probabilities.end(), 0.0);
    if (std::fabs(sum - 1.0) > 1e-3) {
        std::ostringstream m;
        m << "the probabilities in " << resultFile << " sum to " << sum << ", not 1.";
        vexa::reportWarning(m.str());
    }
    return finishStdout(0);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::bad_alloc&) {
        vexa::reportError("out of memory showing the result.");
        return kExitFailure;
    }
}
