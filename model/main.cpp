// Entry of the velmora executable: the usage text, or one run of the network.
#include "program.h"
#include "velmora_graph.h"
#include "weights.h"

void usage(char** argv) { vexa::model::printUsage(argv[0], velmora::inputs, velmora::outputs); }

int main(int argc, char** argv) {
    return vexa::model::programMain(argc, argv, velmora::inputs, velmora::outputs, velmora::outputBytes,
                                    vexa_weights_begin, vexa_weights_end, velmora::outputFiles[0], velmora_model);
}
