// The run frame around the network: reading the input with its failure rule and writing the result.
#pragma once

#include <string>

#include "core/tensor"

namespace vexa {
namespace model {

// Exit statuses of the executable.
constexpr int exitOk = 0;
constexpr int exitUsage = 1;
constexpr int exitBadInput = 2;
constexpr int exitWriteFailed = 3;

constexpr const char* outputFile = "dense.out";

// Fills the input tensor from the data file. A file that cannot be opened or holds too few values
// is reported after the reader's own message, and the run must compute nothing.
inline bool readInput(tensor<float>& input, const char* file) {
    INDEX got = 0;
    if (input.readCounted(file, &got)) return true;
    reportError(std::string("input file ") + file + " gave " + std::to_string(got) + " of the " +
                std::to_string(input.length()) + " values needed; nothing was computed.");
    return false;
}

inline int writeOutput(const tensor<float>& result) { return result.write(outputFile) ? exitOk : exitWriteFailed; }

}  // namespace model
}  // namespace vexa

// The network on a filled input: wraps the constants, runs the nodes, writes the result file and
// returns the exit status.
int velmora_network(vexa::tensor<float>& input);
