// Convolution kernels on the network's own layer shapes: the reference loop against the fast path
// the dispatch picks, in floating-point operations per second (one multiply and one add per tap).
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "velmora_graph.h"
#include "kernels/dispatch"
#include "operators/Conv"
#include "threads.h"

namespace {

using vexa::kernels::convParams;

// Args: C, M, H, W, k, stride, pads (begin = end), group (0: depthwise, group = C), threads.
convParams paramsOf(const benchmark::State& s) {
    convParams p;
    p.n = 1, p.c = s.range(0), p.m = s.range(1), p.h = s.range(2), p.w = s.range(3);
    p.kH = p.kW = s.range(4);
    p.strideH = p.strideW = s.range(5);
    p.padTop = p.padLeft = s.range(6);
    p.outH = (p.h + 2 * s.range(6) - p.kH) / p.strideH + 1;
    p.outW = (p.w + 2 * s.range(6) - p.kW) / p.strideW + 1;
    p.group = s.range(7) == 0 ? p.c : s.range(7);
    p.cPerGroup = p.c / p.group, p.mPerGroup = p.m / p.group;
    p.hasBias = s.range(7) != 0;
    return p;
}

// The core's peak in the kernels' own arithmetic: a multiply, then a separate add, on full
// vectors of `lanes` floats, with nothing to load. Product chains (p = p * s, s = 1) feed as many
// sums: enough that neither the multiply's nor the add's latency limits the loop, few enough to
// stay in registers (12 of 32 zmm, 7 of 16 ymm).
typedef float floatx16 __attribute__((vector_size(64)));
typedef float floatx8 __attribute__((vector_size(32)));

template <class vec, int chains>
[[gnu::always_inline]] inline float mulAddChains(int64_t n, float s) {
    vec p[chains], a[chains];
    for (int i = 0; i < chains; ++i) p[i] = vec{} + (1.0f + i), a[i] = vec{};
    const vec vs = vec{} + s;
    for (int64_t k = 0; k < n; ++k) {
#pragma GCC unroll 12
        for (int i = 0; i < chains; ++i) {
            p[i] = p[i] * vs;
            a[i] = a[i] + p[i];
        }
    }
    vec sum = a[0];
    for (int i = 1; i < chains; ++i) sum = sum + a[i];
    return sum[0];
}

__attribute__((target("avx512f"))) float chains16(int64_t n, float s) { return mulAddChains<floatx16, 12>(n, s); }
__attribute__((target("avx2"))) float chains8(int64_t n, float s) { return mulAddChains<floatx8, 7>(n, s); }

// One run of n steps of the chains at a vector width; returns its floating-point operations, 0 when
// the processor lacks the instructions.
double runChains(int lanes, int64_t n) {
    const auto& f = vexa::kernels::cpu();
    if (lanes == 16 ? !f.avx512 : !f.avx2) return 0.0;
    volatile float one = 1.0f;  // opaque to the compiler, so the products stay in the loop
    benchmark::DoNotOptimize(lanes == 16 ? chains16(n, one) : chains8(n, one));
    return 2.0 * (lanes == 16 ? 12 : 7) * lanes * n;
}

// Operations per second of the chains on one core: the best of 40 runs of about 0.2 ms, so that a
// clock still ramping up or a moment of contention does not set it; 0 without the instructions.
double singleCorePeak(int lanes) {
    double best = 0.0;
    for (int run = 0; run < 40; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        const double flops = runChains(lanes, 1 << 12);
        const std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
        if (flops == 0.0) return 0.0;
        best = std::max(best, flops / t.count());
    }
    return best;
}

// The same chains in fused multiply-add form (a = p * s + a, one rounding), which the kernels may
// not use: the exact form needs twice the floating-point instructions for the same operations.
__attribute__((target("avx512f"))) float fused16(int64_t n, float s) {
    constexpr int chains = 12;
    __m512 p[chains], a[chains];
    for (int i = 0; i < chains; ++i) p[i] = _mm512_set1_ps(1.0f + i), a[i] = _mm512_setzero_ps();
    const __m512 vs = _mm512_set1_ps(s);
    for (int64_t k = 0; k < n; ++k) {
#pragma GCC unroll 12
        for (int i = 0; i < chains; ++i) a[i] = _mm512_fmadd_ps(p[i], vs, a[i]);
    }
    __m512 sum = a[0];
    for (int i = 1; i < chains; ++i) sum = _mm512_add_ps(sum, a[i]);
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, sum);
    return lanes[0];
}

// Seconds of n steps of the exact (chains16) or the fused chains: 24 operations per lane and step
// in both, 16 lanes.
constexpr double chainOpsPerStep = 24.0 * 16;
double chainSeconds(bool fused, int64_t n) {
    volatile float one = 1.0f;
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fused ? fused16(n, one) : chains16(n, one));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double cachedPeak(int lanes) {
    static const double peak16 = singleCorePeak(16), peak8 = singleCorePeak(8);
    return lanes == 16 ? peak16 : peak8;
}

void bmPeak(benchmark::State& state) {
    const int lanes = static_cast<int>(state.range(0));
    double flops = 0.0;
    for (auto _ : state) flops += runChains(lanes, 1 << 16);
    if (flops == 0.0) state.SkipWithError("the processor lacks these instructions");
    state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsRate);
}

// The exact and the fused chains in alternating slices of about 9 us. On an idle core both reach
// the same peak. When the core is shared with other work, the exact form, with twice the
// instructions, loses more (figures: docs/kernel-measurements.md). Engines that fuse do not pay that, so a
// bit-exact network's ratio to them rises with the host's load. Counters: each form's
// rate over all its slices, their ratio, and each form's best slice.
void bmExactVsFused(benchmark::State& state) {
    if (!vexa::kernels::cpu().avx512) {
        state.SkipWithError("the processor lacks AVX-512");
        return;
    }
    constexpr int64_t steps = 1 << 12;
    const double flops = chainOpsPerStep * steps;
    double exact = 0.0, fused = 0.0, bestExact = 1e9, bestFused = 1e9;  // seconds
    for (auto _ : state) {
        const double e = chainSeconds(false, steps), f = chainSeconds(true, steps);
        exact += e, fused += f;
        bestExact = std::min(bestExact, e), bestFused = std::min(bestFused, f);
    }
    const double slices = static_cast<double>(state.iterations());
    state.counters["exact FLOP/s"] = flops * slices / exact;
    state.counters["fused FLOP/s"] = flops * slices / fused;
    state.counters["exact/fused"] = fused / exact;
    state.counters["exact best"] = flops / bestExact;
    state.counters["fused best"] = flops / bestFused;
}

// The same chains on every core at once, each thread its own slice of about 20 ms, started
// together: the most arithmetic the whole machine does in the same seconds, with nothing to load
// and nothing to synchronise. A network pass on all cores can only come close to it; the reports
// set the passes and their targets beside it. Arg: 0 the exact form, 1 the fused one.
void bmAllCores(benchmark::State& state) {
    if (!vexa::kernels::cpu().avx512) {
        state.SkipWithError("the processor lacks AVX-512");
        return;
    }
    const bool fused = state.range(0) != 0;
    const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    constexpr int64_t steps = int64_t(1) << 22;
    double flops = 0.0;
    for (auto _ : state) {
        std::atomic<bool> go{false};
        std::vector<std::thread> team;
        for (int t = 0; t < threads; ++t)
            team.emplace_back([&] {
                go.wait(false);
                chainSeconds(fused, steps);
            });
        const auto t0 = std::chrono::steady_clock::now();  // the team exists: its start-up is not timed
        go = true;
        go.notify_all();
        for (auto& t : team) t.join();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        flops += chainOpsPerStep * steps * threads;
    }
    state.counters["FLOP/s"] = benchmark::Counter(flops, benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
    state.counters["velmora FLOP"] = velmora::flops;  // one image's arithmetic, for the reports' ceilings
}

// Paths: the reference loop, the kernel the dispatch picks, and the AVX2 kernel on its own (on a
// processor with AVX-512 the dispatch picks the wider convolution product).
enum class path { reference, fast, avx2, fused };

vexa::kernels::convKernel avx2Kernel(const convParams& p) {
    return vexa::kernels::pickConv(p, vexa::kernels::tableOf(vexa::kernels::isa::avx2));
}

void bmConv(benchmark::State& state, path which) {
    const bool fast = which != path::reference;
    const convParams p = paramsOf(state);
    if (!bench::setThreads(state, state.range(8))) return;
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(p.n * p.c * p.h * p.w), w(p.m * p.cPerGroup * p.kH * p.kW), b(p.m),
        y(p.n * p.m * p.outH * p.outW);
    for (auto* v : {&x, &w, &b})
        for (float& e : *v) e = dist(gen);
    const auto kernel = which == path::avx2    ? avx2Kernel(p)
                        : which == path::fused ? vexa::kernels::pickConv(p, vexa::kernels::rounding::fused)
                                               : vexa::kernels::pickConv(p);
    if (fast && !kernel) {
        state.SkipWithError("no fast kernel for this shape on this processor");
        return;
    }
    if (fast && !vexa::kernels::cpu().avx2) {
        state.SkipWithError("the processor has no AVX2");
        return;
    }
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (fast)
            kernel(p, x.data(), w.data(), b.data(), y.data());
        else
            vexa::convReference(p, x.data(), w.data(), b.data(), y.data());
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - t0;
    const double flops = 2.0 * p.n * p.m * p.outH * p.outW * p.cPerGroup * p.kH * p.kW;
    state.counters["FLOP/s"] = benchmark::Counter(flops * state.iterations(), benchmark::Counter::kIsRate);
    // Share of the single-core peak of the vector width the kernel uses (1-thread runs only).
    const int lanes = which == path::avx2 || !vexa::kernels::cpu().avx512 ? 8 : 16;
    if (fast && state.range(8) == 1 && cachedPeak(lanes) > 0.0)
        state.counters["%peak"] = 100.0 * flops * state.iterations() / elapsed.count() / cachedPeak(lanes);
}

// A 1 x 1 layer as a network pass finds it: its input was just written by the depthwise 3 x 3
// convolution before it, on the team's threads (each channel in the cache of the thread that
// computed it), and its weights come from memory (each call takes the next of enough copies to
// fill 96 MiB, at most 64). Only the 1 x 1 call is timed. Against bmConv on the same shape, the
// difference is what the pass's memory state costs the layer.
void bmPointwiseInPass(benchmark::State& state) {
    const convParams p = paramsOf(state);
    if (!bench::setThreads(state, state.range(8))) return;
    convParams dw = p;
    dw.m = p.c, dw.kH = dw.kW = 3, dw.padTop = dw.padLeft = 1, dw.group = p.c, dw.cPerGroup = 1, dw.mPerGroup = 1;
    dw.hasBias = false;
    const auto kernel = vexa::kernels::pickConv(p), depthwise = vexa::kernels::pickConv(dw);
    if (!kernel || !depthwise || !vexa::kernels::cpu().avx2) {
        state.SkipWithError("no fast kernel for this shape on this processor");
        return;
    }
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    const int64_t weights = p.m * p.c;
    const int64_t copies = std::clamp<int64_t>((int64_t(96) << 20) / (weights * 4), 2, 64);
    std::vector<float> xin(p.c * p.h * p.w), wd(p.c * 9), x(xin.size()), w(copies * weights), b(p.m),
        y(p.m * p.outH * p.outW);
    for (auto* v : {&xin, &wd, &w, &b})
        for (float& e : *v) e = dist(gen);
    int64_t next = 0;
    for (auto _ : state) {
        depthwise(dw, xin.data(), wd.data(), nullptr, x.data());
        const auto t0 = std::chrono::steady_clock::now();
        kernel(p, x.data(), w.data() + next * weights, b.data(), y.data());
        const std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
        state.SetIterationTime(t.count());
        next = (next + 1) % copies;
    }
    const double flops = 2.0 * p.m * p.outH * p.outW * p.c;
    state.counters["FLOP/s"] = benchmark::Counter(flops * state.iterations(), benchmark::Counter::kIsRate);
}

// The network's plain 1 x 1 layers (stride 1, one group): C, M, H, W and the thread counts.
void pointwiseLayers(benchmark::internal::Benchmark* b) {
    b->ArgNames({"C", "M", "H", "W", "k", "s", "pad", "group", "threads"})->Unit(benchmark::kMillisecond)->UseManualTime();
    std::vector<std::vector<int64_t>> seen;
    for (const velmora::layerInfo& l : velmora::layers) {
        if (std::string(l.op) != "Conv" || l.kH != 1 || l.strideH != 1 || l.group != 1) continue;
        const std::vector<int64_t> shape = {int64_t(l.c), int64_t(l.m), int64_t(l.h), int64_t(l.w), 1, 1, 0, 1};
        if (std::find(seen.begin(), seen.end(), shape) != seen.end()) continue;
        seen.push_back(shape);
        for (const int t : bench::threadCounts(true)) {
            auto args = shape;
            args.push_back(t);
            b->Args(args);
        }
    }
}

// The network's convolution shapes, from its generated description, each distinct one once:
// C, M, H, W, k, stride, pad (the same on every side here), group.
std::vector<std::vector<int64_t>> networkLayers() {
    std::vector<std::vector<int64_t>> shapes;
    for (const velmora::layerInfo& l : velmora::layers) {
        if (std::string(l.op) != "Conv") continue;
        const std::vector<int64_t> shape = {int64_t(l.c),  int64_t(l.m),       int64_t(l.h),      int64_t(l.w),
                                            int64_t(l.kH), int64_t(l.strideH), int64_t(l.padTop), int64_t(l.group)};
        if (std::find(shapes.begin(), shapes.end(), shape) == shapes.end()) shapes.push_back(shape);
    }
    return shapes;
}

// Padded and grouped shapes of the compiler's zoo: ResNet-18's 7 x 7 stem, padded 3 x 3 layers and
// strided 1 x 1 shortcuts at 224 x 224, RegNetX-400MF's grouped 3 x 3 layers (16 channels per group).
std::vector<std::vector<int64_t>> zooLayers() {
    return {{3, 64, 224, 224, 7, 2, 3, 1},   {64, 64, 56, 56, 3, 1, 1, 1},    {64, 128, 56, 56, 3, 2, 1, 1},
            {128, 128, 28, 28, 3, 1, 1, 1},  {128, 256, 28, 28, 3, 2, 1, 1},  {256, 256, 14, 14, 3, 1, 1, 1},
            {256, 512, 14, 14, 3, 2, 1, 1},  {512, 512, 7, 7, 3, 1, 1, 1},    {64, 128, 56, 56, 1, 2, 0, 1},
            {128, 256, 28, 28, 1, 2, 0, 1},  {256, 512, 14, 14, 1, 2, 0, 1},  {32, 32, 56, 56, 3, 1, 1, 2},
            {64, 64, 28, 28, 3, 1, 1, 4},    {160, 160, 14, 14, 3, 1, 1, 10}, {400, 400, 7, 7, 3, 1, 1, 25}};
}


// Depthwise shapes of MNASNet-like compiled models, which the network does not have: kernels 3, 5
// and 7, strides 1 and 2 (same arguments).
std::vector<std::vector<int64_t>> compiledDepthwiseLayers() {
    return {{48, 48, 112, 112, 3, 2, 1, 48},  {40, 40, 56, 56, 5, 2, 2, 40},    {72, 72, 56, 56, 5, 2, 2, 72},
            {120, 120, 28, 28, 5, 1, 2, 120}, {240, 240, 28, 28, 5, 2, 2, 240}, {480, 480, 14, 14, 5, 1, 2, 480},
            {96, 96, 28, 28, 7, 1, 3, 96}};
}

// One row per shape of the list and thread count.
void layers(benchmark::internal::Benchmark* b, bool fast, const std::vector<std::vector<int64_t>>& shapes) {
    b->ArgNames({"C", "M", "H", "W", "k", "s", "pad", "group", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
    for (const auto& l : shapes)
        for (const int t : bench::threadCounts(fast)) {
            auto args = l;
            args.push_back(t);
            b->Args(args);
        }
}

}  // namespace

BENCHMARK(bmPeak)->ArgName("lanes")->Arg(16)->Arg(8)->UseRealTime();
BENCHMARK(bmExactVsFused)->Iterations(20000)->UseRealTime();
BENCHMARK(bmAllCores)->ArgName("fused")->Arg(0)->Arg(1)->Iterations(10)->UseManualTime();
BENCHMARK_CAPTURE(bmConv, fast, path::fast)->Apply([](auto* b) { layers(b, true, networkLayers()); });
BENCHMARK(bmPointwiseInPass)->Apply(pointwiseLayers);
BENCHMARK_CAPTURE(bmConv, avx2, path::avx2)->Apply([](auto* b) { layers(b, false, networkLayers()); });
// One pass each: the reference loop needs up to a second per layer.
BENCHMARK_CAPTURE(bmConv, reference, path::reference)->Apply([](auto* b) { layers(b, false, networkLayers()); })->Iterations(1);
BENCHMARK_CAPTURE(bmConv, zoo_fast, path::fast)->Apply([](auto* b) { layers(b, true, zooLayers()); });
BENCHMARK_CAPTURE(bmConv, zoo_fused, path::fused)->Apply([](auto* b) { layers(b, true, zooLayers()); });
BENCHMARK_CAPTURE(bmConv, zoo_reference, path::reference)->Apply([](auto* b) { layers(b, false, zooLayers()); })->Iterations(1);
BENCHMARK_CAPTURE(bmConv, compiled_fast, path::fast)->Apply([](auto* b) { layers(b, true, compiledDepthwiseLayers()); });
BENCHMARK_CAPTURE(bmConv, compiled_reference, path::reference)
    ->Apply([](auto* b) { layers(b, false, compiledDepthwiseLayers()); })
    ->Iterations(1);

BENCHMARK_MAIN();
