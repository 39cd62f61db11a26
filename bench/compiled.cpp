// A compiled model's warm pass in-process, through its embeddable function NAME_run on buffers
// (no file read or written): the figure bench/compiled.py sets beside ONNX Runtime's warm pass.
//   bench_compiled [Google Benchmark flags]   the warm pass (bmCompiled)
//   bench_compiled --nodes [PASSES [TOP]]     each node's median time over warm passes, the node
//                                              kinds' totals and the slowest nodes
// VEXA_BENCH_MODEL names the model (vexa_add_model's NAME); the input is fixed pseudo-random
// values in [-1, 1], the same on every run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "clock.h"
#include "frame.h"

#define VEXA_CAT2(a, b) a##b
#define VEXA_CAT(a, b) VEXA_CAT2(a, b)
#define VEXA_STR2(a) #a
#define VEXA_STR(a) VEXA_STR2(a)
#include VEXA_STR(VEXA_CAT(VEXA_BENCH_MODEL, _graph.h))

namespace graph = VEXA_CAT(VEXA_BENCH_MODEL, _graph);
#define MODEL_RUN VEXA_CAT(VEXA_BENCH_MODEL, _run)

namespace {

static_assert(std::size(graph::inputs) == 1, "the benchmark feeds one input");

size_t elements(const graph::tensorInfo& t) {
    size_t n = 1;
    for (int d = 0; d < t.rank; ++d) n *= t.shape[d];
    return n;
}

struct buffers {
    std::vector<float> input;
    std::vector<std::vector<float>> outputs;
    std::vector<float*> outputPointers;

    buffers() : input(elements(graph::inputs[0])) {
        unsigned state = 12345;
        for (float& v : input) {
            state = state * 1664525u + 1013904223u;
            v = static_cast<float>(state >> 8) / static_cast<float>(1u << 23) - 1.0f;
        }
        for (const auto& o : graph::outputs) outputs.emplace_back(elements(o));
        for (auto& o : outputs) outputPointers.push_back(o.data());
    }
    int run() {
        const float* in[] = {input.data()};
        return MODEL_RUN(in, outputPointers.data());
    }
};

buffers& theBuffers() {
    static buffers b;
    return b;
}

// Node times: each observation closes the node since the previous one.
struct nodeTimes {
    std::string name, op;
    std::vector<double> ms;
};
std::vector<nodeTimes> nodes;
bool timing = false;
double last = 0.0;

void bmCompiled(benchmark::State& state) {
    buffers& b = theBuffers();
    for (auto _ : state)
        if (b.run() != 0) state.SkipWithError("the network run failed");
    state.counters["GFLOP/s"] = benchmark::Counter(graph::flops, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(bmCompiled)->Unit(benchmark::kMillisecond)->UseRealTime();

// Warm-up as bench/model.cpp does it: the first passes fault in the heap and the weights.
bool warmUp() {
    const auto start = std::chrono::steady_clock::now();
    for (int pass = 0; pass < 3 || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500); ++pass)
        if (theBuffers().run() != 0) return false;
    return true;
}

int nodeReport(int passes, int top) {
    std::vector<double> passMs;
    for (int i = 0; i < passes; ++i) {
        timing = true;
        const double t0 = bench::nowMs();
        last = t0;
        if (theBuffers().run() != 0) return 1;
        passMs.push_back(bench::nowMs() - t0);
    }
    std::vector<std::pair<double, const nodeTimes*>> order;
    std::map<std::string, double> byOp;
    double sum = 0.0;
    for (const nodeTimes& n : nodes) {
        const double m = bench::median(n.ms);
        order.push_back({m, &n});
        byOp[n.op] += m;
        sum += m;
    }
    std::sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::printf("warm pass: median %.2f ms over %d passes (node medians sum to %.2f ms), %.2f GFLOP\n",
                bench::median(passMs), passes, sum, graph::flops / 1e9);
    for (auto& [op, ms] : byOp) std::printf("  %-18s %8.2f ms %5.1f %%\n", op.c_str(), ms, 100.0 * ms / sum);
    std::printf("slowest nodes (ms, share, GFLOP/s, node, output shape):\n");
    for (int i = 0; i < top && i < static_cast<int>(order.size()); ++i) {
        const nodeTimes& n = *order[i].second;
        const graph::nodeInfo& info = graph::nodes[&n - nodes.data()];
        std::string shape;
        for (int d = 0; d < info.rank; ++d) {
            if (d) shape += 'x';
            shape += std::to_string(info.shape[d]);
        }
        std::printf("  %7.3f %5.1f %%  %7.1f  %-10s %-40s %s\n", order[i].first, 100.0 * order[i].first / sum,
                    order[i].first > 0 ? info.flops / order[i].first / 1e6 : 0.0, n.op.c_str(), n.name.c_str(),
                    shape.c_str());
    }
    return 0;
}

}  // namespace

namespace vexa { namespace model {
void observeConstant(int, const char*, const void*, const tensor<float>&) {}
void observeConstant(int, const char*, const void*, const tensor<long>&) {}
void observeNode(int index, const char* name, const char* op, const char*, const tensor<float>&) {
    if (!timing) return;
    const double now = bench::nowMs();
    if (nodes.size() < static_cast<size_t>(index)) nodes.resize(index);
    nodeTimes& n = nodes[index - 1];
    if (n.name.empty()) n.name = name, n.op = op;
    n.ms.push_back(now - last);
    last = bench::nowMs();
}
} }

int main(int argc, char** argv) {
    vexa::model::prepareHeap(true, graph::peakBytes);
    if (!warmUp()) return 1;
    if (argc > 1 && std::strcmp(argv[1], "--nodes") == 0)
        return nodeReport(argc > 2 ? std::atoi(argv[2]) : 15, argc > 3 ? std::atoi(argv[3]) : 25);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
