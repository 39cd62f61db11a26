// The executable's frame around a generated network: the usage text, and the choice between it
// and a run. Every generated program's main is this, given its network's facts.
#pragma once

#include <cstring>
#include <iostream>
#include <iterator>
#include <new>
#include <string>

#include "frame.h"

namespace vexa {
namespace model {

template <typename Info>
void printShape(const Info& t) {
    for (int d = 0; d < t.rank; ++d) std::cout << (d ? ", " : "") << t.shape[d];
}

// The usage text: the program name, one data file per input, and the files the outputs go to.
template <typename Info, size_t Inputs, size_t Outputs>
void printUsage(const char* program, const Info (&inputs)[Inputs], const Info (&outputs)[Outputs]) {
    std::cout << "\nUsage: " << program;
    for (const Info& in : inputs) std::cout << " <datafile for input \"" << in.name << "\">";
    std::cout << "\n\n"
              << "This model has " << Inputs << " input(s):\n";
    int i = 0;
    for (const Info& in : inputs) {
        std::cout << "\t " << ++i << ". \"" << in.name << "\" (shape ";
        printShape(in);
        std::cout << "):\n";
    }
    std::cout << "Output(s) will be written in file(s):\n";
    i = 0;
    for (const Info& out : outputs) {
        std::cout << "\t " << ++i << ". \"" << out.name << "\" (shape ";
        printShape(out);
        std::cout << "):\n";
    }
}

// main: a first argument beginning with "-h", or fewer data files than inputs, prints the usage
// text (status 1); anything else is one run of model(argc, argv). heapBytes: the node outputs
// alive at once; results: the output files, for the message of a failure outside the network.
template <typename Info, size_t Inputs, size_t Outputs, typename Model>
int programMain(int argc, char** argv, const Info (&inputs)[Inputs], const Info (&outputs)[Outputs],
                size_t heapBytes, const char* weightsBegin, const char* weightsEnd, const char* results,
                Model&& model) {
    if (argc > 1 && std::strncmp(argv[1], "-h", 2) != 0 && static_cast<size_t>(argc - 1) >= Inputs) {
        fileout::installSignalHandlers();
        try {
            planPageIn(prepareHeap(false, heapBytes), weightsBegin, weightsEnd);
            return model(argc, argv);
        } catch (const std::bad_alloc&) {
            // Outside the network (its own failures are reported by the run): reading the input.
            reportError(std::string("out of memory; ") + results + " was not written.");
            return exitRunFailed;
        }
    }
    printUsage(argv[0], inputs, outputs);
    return exitUsage;
}

}  // namespace model
}  // namespace vexa
