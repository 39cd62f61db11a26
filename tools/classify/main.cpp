// velmora-classify: the velmora network behind the batch classifier, its images decoded as
// velmora-prep decodes them (--scale chooses the preset).
#include <algorithm>
#include <iterator>
#include <string_view>

#include "classify/classifyMain.h"
#include "velmora_graph.h"

#ifndef VELMORA_VERSION
#error "VELMORA_VERSION comes from the VERSION file, through CMake"
#endif

namespace {

// The array the Reshape node writes its resolved shape into. Each worker runs on a copy, reset to
// the compiled-in entries before every image, so every image sees what a single run sees.
constexpr const char* kWritableShape = "xception_block14_sepconv2_act_Relu_0_reshape_start";

constexpr std::size_t writableLength() {
    for (const auto& c : velmora::constants)
        if (std::string_view(c.name) == kWritableShape) return static_cast<std::size_t>(c.shape[0]);
    return 0;
}
static_assert(writableLength() > 0, "the network has no Reshape target shape of that name");

// The network's result is the probabilities a row prints: one output of five values.
static_assert(std::size(velmora::outputs) == 1 &&
                  velmora::outputs[0].rank == 2 &&
                  velmora::outputs[0].shape[0] * velmora::outputs[0].shape[1] == vexa::show::kClasses,
              "the network's output is not one row of class probabilities");

// The compiled-in entries, taken before any run writes the array.
long pristine[writableLength()];

struct velmoraNetwork {
    long shape[writableLength()];

    int run(vexa::tensor<float>& input, vexa::model::runState& run) {
        std::copy_n(pristine, writableLength(), shape);
        velmora::writables w = velmora::compiledWritables();
        w.xception_block14_sepconv2_act_Relu_0_reshape_start = shape;
        return velmora_network(input, run, w);
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::copy_n(velmora::compiledWritables().xception_block14_sepconv2_act_Relu_0_reshape_start, writableLength(),
                pristine);
    vexa::classify::modelSetup model;
    model.tool = vexa::classify::velmoraTool();
    model.version = VELMORA_VERSION;
    model.inputShape = {1, vexa::prep::kInputSize, vexa::prep::kInputSize, 3};
    model.nodeCount = velmora::nodeCount;
    model.labels = vexa::show::defaultLabels();
    model.decode = vexa::prep::imageToInput;
    return vexa::classify::classifyMain<velmoraNetwork>(model, argc, argv);
}
