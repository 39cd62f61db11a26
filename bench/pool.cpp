// Max pooling on the network's four pooling shapes: the reference loop against the fast kernel,
// in input values read per second.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kernels/dispatch"
#include "operators/MaxPool"
#include "threads.h"

namespace {

using vexa::kernels::poolParams;

// Args: C, H (= W), begin pad, end pad, threads; kernel 3x3, stride 2.
poolParams paramsOf(const benchmark::State& state) {
    // Arguments are read by position, so their order must match the names and rows set in layers;
    // batch size is fixed at 1 and height equals width.
    poolParams p;
    p.n = 1, p.c = state.range(0), p.h = p.w = state.range(1);
    p.kH = p.kW = 3, p.strideH = p.strideW = 2;
    p.padTop = p.padLeft = state.range(2);
    // The end pad has no field of its own and counts only here: H 125 with pads 1 and 1 gives (125
    // + 2 - 3) / 2 + 1 = 63, and H 32 with pads 0 and 1 gives 30 / 2 + 1 = 16.
    p.outH = p.outW = (p.h + state.range(2) + state.range(3) - 3) / 2 + 1;
    return p;
}

void bmMaxPool(benchmark::State& state, bool fast) {
    const poolParams p = paramsOf(state);
    bench::setThreads(state, state.range(4));
    // The fixed seed gives the fast, AVX2 and reference runs of one shape the same input.
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(p.n * p.c * p.h * p.w), y(p.n * p.c * p.outH * p.outW);
    for (float& e : x) e = dist(gen);
    const auto kernel = vexa::kernels::pickMaxPool(p);
    if (fast && !vexa::kernels::cpu().avx2) return state.SkipWithError("the processor has no AVX2");
    // Both checks apply to the fast run only, so the reference loop is timed on any processor.
    if (fast && !kernel) return state.SkipWithError("no fast kernel for this shape");
    for (auto _ : state) {
        if (fast)
            kernel(p, x.data(), y.data());
        else
            vexa::maxPoolReference(p, x.data(), y.data());
        // Nothing reads y, so these two calls keep the compiler from dropping the pooling work.
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    // kIsRate divides by time alone, hence the product with the iterations; C 128 and H 125 make
    // 2,000,000 values per pass.
    state.counters["values/s"] = benchmark::Counter(double(x.size()) * state.iterations(), benchmark::Counter::kIsRate);
}

void bmMaxPoolAvx2(benchmark::State& state) {
    const poolParams p = paramsOf(state);
    bench::setThreads(state, state.range(4));
    if (!vexa::kernels::cpu().avx2) return state.SkipWithError("the processor has no AVX2");
    std::mt19937 gen(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(p.n * p.c * p.h * p.w), y(p.n * p.c * p.outH * p.outW);
    for (float& e : x) e = dist(gen);
    // Naming the table pins the AVX2 kernel, where bmMaxPool leaves the choice to pickMaxPool.
    const auto kernel = vexa::kernels::pickMaxPool(p, vexa::kernels::tableOf(vexa::kernels::isa::avx2));
    for (auto _ : state) {
        kernel(p, x.data(), y.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.counters["values/s"] = benchmark::Counter(double(x.size()) * state.iterations(), benchmark::Counter::kIsRate);
}

void layers(benchmark::internal::Benchmark* b, bool fast) {
    // Wall time is what counts here, since CPU time would by default cover the calling thread
    // only.
    b->ArgNames({"C", "H", "padBegin", "padEnd", "threads"})->Unit(benchmark::kMicrosecond)->UseRealTime();
    // SAME_UPPER, kernel 3, stride 2: 125 -> 63, 63 -> 32, 32 -> 16, 16 -> 8.
    for (const auto& l : std::vector<std::vector<int64_t>>{{128, 125, 1, 1}, {256, 63, 1, 1}, {728, 32, 0, 1}, {1024, 16, 0, 1}})
        for (const int t : bench::threadCounts(fast)) {
            // The thread count goes last, as argument 4, which both benchmarks hand to setThreads.
            auto args = l;
            args.push_back(t);
            b->Args(args);
        }
}

}  // namespace

BENCHMARK_CAPTURE(bmMaxPool, fast, true)->Apply([](auto* b) { layers(b, true); });
// The AVX2 kernel on its own, as processors without AVX-512 run it.
BENCHMARK(bmMaxPoolAvx2)->Apply([](auto* b) { layers(b, true); });
BENCHMARK_CAPTURE(bmMaxPool, reference, false)->Apply([](auto* b) { layers(b, false); });

BENCHMARK_MAIN();
