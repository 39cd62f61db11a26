// Entry of the velmora executable: the usage text, or one run of the network.
#include <cstring>
#include <iostream>
#include <new>

#include "frame.h"
#include "velmora_graph.h"
#include "weights.h"

namespace {

void printShape(const velmora::tensorInfo& t) {
    for (int d = 0; d < t.rank; ++d) std::cout << (d ? ", " : "") << t.shape[d];
}

}  // namespace

void usage(char** argv) {
    std::cout << "\nUsage: " << argv[0];
    for (const velmora::tensorInfo& in : velmora::inputs) std::cout << " <datafile for input \"" << in.name << "\">";
    std::cout << "\n\n"
              << "This model has " << std::size(velmora::inputs) << " input(s):\n";
    int i = 0;
    for (const velmora::tensorInfo& in : velmora::inputs) {
        std::cout << "\t " << ++i << ". \"" << in.name << "\" (shape ";
        printShape(in);
        std::cout << "):\n";
    }
    std::cout << "Output(s) will be written in file(s):\n";
    i = 0;
    for (const velmora::tensorInfo& out : velmora::outputs) {
        std::cout << "\t " << ++i << ". \"" << out.name << "\" (shape ";
        printShape(out);
        std::cout << "):\n";
    }
}

int main(int argc, char** argv) {
    if (argc > 1) {
        // Any first argument beginning with "-h" asks for help; everything else is a data file.
        if (std::strncmp(argv[1], "-h", 2) == 0) {
            usage(argv);
            return vexa::model::exitUsage;
        }
        vexa::fileout::installSignalHandlers();
        try {
            vexa::model::planPageIn(vexa::model::prepareHeap(false, velmora::outputBytes), vexa_weights_begin, vexa_weights_end);
            return velmora_model(argc, argv);
        } catch (const std::bad_alloc&) {
            // Outside the network (its own failures are reported by the run): reading the input.
            vexa::reportError(std::string("out of memory; ") + velmora::outputFiles[0] + " was not written.");
            return vexa::model::exitRunFailed;
        }
    }
    usage(argv);
    return vexa::model::exitUsage;
}
