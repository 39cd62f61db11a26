// Relu, Add and the input Transpose on the network's shapes: the operators' reference loops against
// the fast kernels, in elements per second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kernels/dispatch"
#include "operators/Add"
#include "operators/Relu"
#include "operators/Transpose"
#include "threads.h"

namespace {

// The seed is fixed, so each run measures the same data. Values span both signs, which gives Relu
// inputs on either side of zero.
std::vector<float> values(int64_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& e : v) e = dist(gen);
    return v;
}

// Returns true once the run is marked as skipped, and the caller must then return before it calls
// the kernel. Reference runs pass fast = false and go ahead on any processor.
bool skipWithoutAvx2(benchmark::State& state, bool fast) {
    if (fast && !vexa::kernels::cpu().avx2) {
        state.SkipWithError("the processor has no AVX2");
        return true;
    }
    return false;
}

// Args: C, H (= W), threads.
void bmRelu(benchmark::State& state, bool fast) {
    // H counts twice because the maps are square: C = 32, H = 127 gives 32 * 127 * 127 = 516128
    // elements.
    const int64_t n = state.range(0) * state.range(1) * state.range(1);
    bench::setThreads(state, state.range(2));
    if (skipWithoutAvx2(state, fast)) return;
    const auto x = values(n, 1);
    std::vector<float> y(x.size());
    // Picked once, ahead of the loop, so the choice is not part of the timed work.
    const auto kernel = vexa::kernels::pickRelu();
    for (auto _ : state) {
        if (fast)
            kernel(x.data(), y.data(), n);
        else
            vexa::reluReference(x.data(), y.data(), static_cast<vexa::INDEX>(n));
        // Nothing reads y afterwards; these two calls keep the compiler from dropping the stores
        // or merging passes.
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.counters["elements/s"] = benchmark::Counter(double(n) * state.iterations(), benchmark::Counter::kIsRate);
}

void bmAdd(benchmark::State& state, bool fast) {
    const int64_t n = state.range(0) * state.range(1) * state.range(1);
    bench::setThreads(state, state.range(2));
    if (skipWithoutAvx2(state, fast)) return;
    // Different seeds give the operands different contents. The rate below counts sums, n per
    // pass, not the 2n values read.
    const auto a = values(n, 2), b = values(n, 3);
    std::vector<float> y(a.size());
    const auto kernel = vexa::kernels::pickAdd();
    for (auto _ : state) {
        if (fast)
            kernel(a.data(), b.data(), y.data(), n);
        else
            vexa::addReference(a.data(), b.data(), y.data(), static_cast<vexa::INDEX>(n));
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.counters["elements/s"] = benchmark::Counter(double(n) * state.iterations(), benchmark::Counter::kIsRate);
}

// The input image (1, 256, 256, 3) to channel-first.
void bmTranspose(benchmark::State& state, bool fast) {
    const int64_t d[4] = {1, 256, 256, 3};
    // dstStride is indexed by source axis (image, row, column, channel) and holds that axis's step
    // in the output. Row 2, column 5, channel 1 lands at 2 * 256 + 5 + 65536 = 66053.
    const vexa::INDEX dims[4] = {1, 256, 256, 3}, dstStride[4] = {3 * 256 * 256, 256, 1, 256 * 256};
    bench::setThreads(state, state.range(0));
    if (skipWithoutAvx2(state, fast)) return;
    const auto x = values(256 * 256 * 3, 4);
    std::vector<float> y(x.size());
    // Output axis i takes source axis perm[i], giving (1, 3, 256, 256). It must describe the same
    // reordering as dstStride, or the two paths would do different work.
    const int perm[4] = {0, 3, 1, 2};
    const auto kernel = vexa::kernels::pickTranspose(perm, 4);
    for (auto _ : state) {
        if (fast)
            kernel(d, x.data(), y.data());
        else
            vexa::transposeReference(x.data(), y.data(), 4, dims, dstStride);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.counters["elements/s"] = benchmark::Counter(double(x.size()) * state.iterations(), benchmark::Counter::kIsRate);
}

// Relu shapes (C, H): the stem, the entry blocks, the middle flow, the exit; Add: the shortcut sums.
void reluShapes(benchmark::internal::Benchmark* b, bool fast) {
    // The names follow the order in which bmRelu reads its ranges: 0 is C, 1 is H, 2 is threads.
    b->ArgNames({"C", "H", "threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();
    for (const auto& s : std::vector<std::pair<int, int>>{{32, 127}, {64, 125}, {128, 125}, {256, 63}, {728, 32}, {728, 16}, {2048, 8}})
        for (const int t : bench::threadCounts(fast)) b->Args({s.first, s.second, t});
}
void addShapes(benchmark::internal::Benchmark* b, bool fast) {
    b->ArgNames({"C", "H", "threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();
    for (const auto& s : std::vector<std::pair<int, int>>{{128, 63}, {256, 32}, {728, 16}, {1024, 8}})
        for (const int t : bench::threadCounts(fast)) b->Args({s.first, s.second, t});
}
void transposeThreads(benchmark::internal::Benchmark* b, bool fast) {
    b->ArgNames({"threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();
    // The shape is fixed in bmTranspose, so the thread count is its sole argument, at range 0.
    for (const int t : bench::threadCounts(fast)) b->Args({t});
}

}  // namespace

// The flag appears twice and must agree: the captured one selects the code path, the one in the
// lambda selects the thread counts.
BENCHMARK_CAPTURE(bmRelu, fast, true)->Apply([](auto* b) { reluShapes(b, true); });
BENCHMARK_CAPTURE(bmRelu, reference, false)->Apply([](auto* b) { reluShapes(b, false); });
BENCHMARK_CAPTURE(bmAdd, fast, true)->Apply([](auto* b) { addShapes(b, true); });
BENCHMARK_CAPTURE(bmAdd, reference, false)->Apply([](auto* b) { addShapes(b, false); });
BENCHMARK_CAPTURE(bmTranspose, fast, true)->Apply([](auto* b) { transposeThreads(b, true); });
BENCHMARK_CAPTURE(bmTranspose, reference, false)->Apply([](auto* b) { transposeThreads(b, false); });

BENCHMARK_MAIN();
