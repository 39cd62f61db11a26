// A program of someone else's: the installed headers, included as the project includes them.
#include <iostream>

#include "core/tensor"
#include "operators/Relu"

float twoTaps();

int main() {
    float values[] = {-1.0f, 0.0f, 2.5f};
    vexa::tensor<float> x(values, {3}, "x", true);
    vexa::Relu<float, float> relu("relu");
    const vexa::tensor<float> y = relu.compute(x);
    std::cout << "relu:";
    for (vexa::INDEX i = 0; i < y.length(); ++i) std::cout << ' ' << y.elements()[i];
    std::cout << '\n';
    // Only where the processor runs the FMA instructions that file may hold.
    if (__builtin_cpu_supports("fma")) std::cout << "two taps: " << twoTaps() << '\n';
}
