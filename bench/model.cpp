// The whole network in-process on the sample input: the 132 nodes and the writing of the result,
// without reading the input file (read once before timing) and without process start.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "embed.h"
#include "frame.h"
#include "velmora_graph.h"

namespace {

vexa::tensor<float>& sampleInput() {
    static vexa::tensor<float> input = [] {
        vexa::tensor<float> t({1, 256, 256, 3}, "");
        if (!t.read(VEXA_SAMPLE_INPUT)) std::exit(1);
        return t;
    }();
    return input;
}

void bmNetwork(benchmark::State& state) {
    vexa::tensor<float>& input = sampleInput();
    for (auto _ : state) {
        const int status = velmora_network(input);
        if (status != 0) state.SkipWithError("the network run failed");
    }
    state.counters["GFLOP/s"] = benchmark::Counter(velmora::flops, benchmark::Counter::kIsIterationInvariantRate);
}
// Warmed up by main (pages in the weights and the heap, as any process after its first run would
// have them): the library's MinWarmUpTime does not run in every version.
BENCHMARK(bmNetwork)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pass as the batch classifier runs it, into a buffer instead of a file: with every output
// kept to the end (0) and with each output released after its last use (1).
void bmNetworkOutputs(benchmark::State& state) {
    vexa::tensor<float>& input = sampleInput();
    float probabilities[5];
    float* const into[] = {probabilities};
    vexa::model::copyResults sink(into, 1);
    for (auto _ : state) {
        vexa::model::runState run(sink, velmora::nodeCount);
        run.releaseOutputs(state.range(0) != 0);
        if (velmora_network(input, run) != 0) state.SkipWithError("the network run failed");
    }
    state.counters["GFLOP/s"] = benchmark::Counter(velmora::flops, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(bmNetworkOutputs)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    vexa::model::prepareHeap(true, velmora::outputBytes);
    // The run writes "dense.out" into a scratch directory, and its progress lines are not the report.
    char dir[] = "/tmp/vexa-bench-XXXXXX";
    if (!::mkdtemp(dir) || ::chdir(dir) != 0) return 1;
    std::ostream report(std::cout.rdbuf());
    std::ofstream devnull("/dev/null");
    std::cout.rdbuf(devnull.rdbuf());
    // Warm-up passes here as well: the library's own (MinWarmUpTime) does not run with Google
    // Benchmark 1.7.1, and the first pass, which faults in the node outputs, takes many times a
    // warm one on a virtual machine whose fresh pages are slow to fault.
    const auto start = std::chrono::steady_clock::now();
    bool ok = true;
    for (int pass = 0; ok && (pass < 3 || std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)); ++pass)
        ok = velmora_network(sampleInput()) == 0;
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&std::cerr);
    if (ok) benchmark::RunSpecifiedBenchmarks(&reporter);
    std::cout.rdbuf(report.rdbuf());
    ::unlink("dense.out");
    ::rmdir(dir);
    return ok ? 0 : 1;
}
