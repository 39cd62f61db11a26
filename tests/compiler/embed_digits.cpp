// A program that embeds the digits model through its library function: every image of a raw
// float32 file (64 values each) goes through digits_run, and its class is printed, one per line;
// with --probabilities its ten probabilities instead, with 9 significant digits (the exact floats).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "digits_graph.h"

int main(int argc, char** argv) {
    const bool probabilities = argc == 3 && std::string(argv[2]) == "--probabilities";
    if (argc != 2 && !probabilities) {
        std::fprintf(stderr, "usage: %s IMAGES.f32 [--probabilities]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t pixels = 64, classes = 10;
    static_assert(std::size(digits_graph::outputs) == 1);
    if (digits_graph::outputs[0].shape[1] != classes || bytes.size() % (pixels * sizeof(float)) != 0) return 2;
    std::vector<float> images(bytes.size() / sizeof(float));
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(images.data()));
    for (size_t i = 0; i * pixels < images.size(); ++i) {
        std::vector<float> probs(classes, -1.0f);
        const float* inputs[] = {images.data() + i * pixels};
        float* outputs[] = {probs.data()};
        if (const int status = digits_run(inputs, outputs); status != 0) return status;
        if (probabilities) {
            for (size_t c = 0; c < classes; ++c) std::printf("%s%.9g", c ? " " : "", static_cast<double>(probs[c]));
            std::printf("\n");
            continue;
        }
        size_t best = 0;
        for (size_t c = 1; c < classes; ++c)
            if (probs[c] > probs[best]) best = c;
        std::printf("%zu\n", best);
    }
    return 0;
}
