// Entry of the velmora executable: the usage text, or one run of the network.
#include <cstring>
#include <iostream>

#include "frame.h"
#include "weights.h"

int velmora_model(int argc, char** argv);

void usage(char** argv) {
    std::cout << "\nUsage: " << argv[0] << " <datafile for input \"input_2\">"
              << "\n\n"
              << "This model has " << 1 << " input(s):\n"
              << "\t 1. \"input_2\" (shape 1, 256, 256, 3):\n"
              << "Output(s) will be written in file(s):\n"
              << "\t 1. \"dense.out\" (shape 1, 5):\n";
}

int main(int argc, char** argv) {
    if (argc > 1) {
        // Any first argument beginning with "-h" asks for help; everything else is a data file.
        if (std::strncmp(argv[1], "-h", 2) == 0) {
            usage(argv);
            return vexa::model::exitUsage;
        }
        vexa::fileout::installSignalHandlers();
        vexa::model::planPageIn(vexa::model::prepareHeap(false), vexa_weights_begin, vexa_weights_end);
        return velmora_model(argc, argv);
    }
    usage(argv);
    return vexa::model::exitUsage;
}
