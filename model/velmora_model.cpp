// Run frame of the model: reads the input and writes the last tensor to "dense.out".
#include "core/tensor"
#include "frame.h"

int velmora_model(int argc, char** argv) {
    (void)argc;
    vexa::tensor<float> input({1, 256, 256, 3}, "");
    if (!vexa::model::readInput(input, argv[1])) return vexa::model::exitBadInput;
    return vexa::model::writeOutput(input);
}
