// velmora-show: prints the class probabilities of a velmora result as a bar chart.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "common/wholeFile.h"
#include "core/tensor"
#include "show/showResult.h"

namespace {

constexpr int kExitFailure = 1;  // a file is missing or malformed
constexpr int kExitUsage = 2;    // the command line is wrong

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (const auto& a : args)
        if (a == "-h" || a == "--help") {
            std::cout << vexa::show::usageText();
            return 0;
        }
    for (const auto& a : args)
        if (a.size() > 1 && a[0] == '-') {
            vexa::reportError("unknown option " + a + ".");
            std::cerr << "Try 'velmora-show --help'.\n";
            return kExitUsage;
        }
    if (args.size() > 2) {
        vexa::reportError("too many arguments; expected at most FILE and LABELS.");
        std::cerr << "Try 'velmora-show --help'.\n";
        return kExitUsage;
    }

    const std::string resultFile = args.empty() ? "dense.out" : args[0];
    std::string text, error;
    std::vector<double> probabilities;
    if (!velmora::readWholeFile(resultFile, "file", text)) return kExitFailure;
    if (!vexa::show::parseProbabilities(text, resultFile, probabilities, error)) {
        vexa::reportError(error);
        return kExitFailure;
    }

    std::vector<std::string> labels = vexa::show::defaultLabels();
    if (args.size() == 2) {
        if (!velmora::readWholeFile(args[1], "file", text)) return kExitFailure;
        if (!vexa::show::parseLabels(text, args[1], labels, error)) {
            vexa::reportError(error);
            return kExitFailure;
        }
    }

    std::cout << vexa::show::renderChart(probabilities, labels);
    // Six written digits per value leave the sum within about 5e-6 of 1; more points to a file
    // that is not a Softmax result.
    const double sum = std::accumulate(probabilities.begin(), probabilities.end(), 0.0);
    if (std::fabs(sum - 1.0) > 1e-3) {
        std::ostringstream m;
        m << "the probabilities in " << resultFile << " sum to " << sum << ", not 1.";
        vexa::reportWarning(m.str());
    }
    return 0;
}
