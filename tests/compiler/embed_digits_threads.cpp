// digits_run from several threads at once: every image of a raw float32 file (64 values each) is
// classified one at a time first, then by THREADS threads together, each going through all of
// them from its own starting image, ROUNDS times. Every concurrent result must equal the
// sequential one bit for bit. While the threads run, the compiled-in arrays the network writes
// into (Reshape's target shapes) hold a shape Reshape refuses: a call that ran on them, instead
// of on a copy of its own, would share its writes with the other calls, and fails here.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <latch>
#include <thread>
#include <vector>

#include "digits_graph.h"

namespace {

constexpr size_t pixels = 64, classes = 10;

// The compiled-in writable arrays: writables holds nothing but their pointers.
std::vector<long*> compiledArrays() {
    static_assert(sizeof(digits_graph::writables) % sizeof(long*) == 0);
    const digits_graph::writables w = digits_graph::compiledWritables();
    std::vector<long*> arrays(sizeof w / sizeof(long*));
    std::memcpy(arrays.data(), &w, sizeof w);
    return arrays;
}

// Fills the arrays with `value`, returning what they held.
std::vector<long> fill(const std::vector<long*>& arrays, const std::vector<long>& lengths, long value) {
    std::vector<long> held;
    for (size_t k = 0; k < arrays.size(); ++k) {
        held.insert(held.end(), arrays[k], arrays[k] + lengths[k]);
        std::fill_n(arrays[k], lengths[k], value);
    }
    return held;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s IMAGES.f32 THREADS ROUNDS\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const int threads = std::atoi(argv[2]), rounds = std::atoi(argv[3]);
    if (threads < 1 || rounds < 1 || bytes.empty() || bytes.size() % (pixels * sizeof(float)) != 0) return 2;
    std::vector<float> images(bytes.size() / sizeof(float));
    std::memcpy(images.data(), bytes.data(), bytes.size());
    const size_t count = images.size() / pixels;

    std::vector<float> alone(count * classes);
    for (size_t i = 0; i < count; ++i) {
        const float* inputs[] = {&images[i * pixels]};
        float* outputs[] = {&alone[i * classes]};
        if (digits_run(inputs, outputs) != 0) return 1;
    }

    // The lengths of the writable arrays, in the order of writables: the long constants.
    const std::vector<long*> arrays = compiledArrays();
    std::vector<long> lengths;
    for (const auto& c : digits_graph::constants)
        if (c.isLong) lengths.push_back(static_cast<long>(c.shape[0]));
    if (arrays.empty() || lengths.size() != arrays.size()) return 2;  // the test needs a Reshape
    const std::vector<long> compiled = fill(arrays, lengths, -5);
    std::atomic<size_t> differ{0}, failed{0};
    std::latch start(threads);
    std::vector<std::thread> team;
    for (int t = 0; t < threads; ++t)
        team.emplace_back([&, t] {
            std::vector<float> probs(classes);
            start.arrive_and_wait();  // all at once: the calls overlap from the first image on
            for (int r = 0; r < rounds; ++r)
                for (size_t k = 0; k < count; ++k) {
                    const size_t i = (k + count * t / threads) % count;
                    const float* inputs[] = {&images[i * pixels]};
                    float* outputs[] = {probs.data()};
                    if (digits_run(inputs, outputs) != 0) ++failed;
                    else if (std::memcmp(probs.data(), &alone[i * classes], classes * sizeof(float)) != 0) ++differ;
                }
        });
    for (std::thread& t : team) t.join();
    size_t at = 0;
    for (size_t k = 0; k < arrays.size(); at += lengths[k], ++k) std::copy_n(&compiled[at], lengths[k], arrays[k]);

    std::printf("%zu images, %d threads x %d rounds: %zu failed, %zu differ from one call at a time\n", count, threads,
                rounds, failed.load(), differ.load());
    return failed || differ ? 1 : 0;
}
