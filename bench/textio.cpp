// Throughput of the tensor text reader and writer on a file of the network input's size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "core/tensor"

namespace {

constexpr vexa::INDEX kValues = 1 * 256 * 256 * 3;

// An input-like file: values in [-1, 1] as the writer formats them (about 10 bytes each).
const std::string& inputFile() {
    static const std::string path = [] {
        std::string p = "/tmp/vexa-bench-input-" + std::to_string(::getpid()) + ".txt";
        vexa::tensor<float> t({1, 256, 256, 3}, "");
        std::mt19937 gen(7);
        std::uniform_real_distribution<float> dist(-1.f, 1.f);
        for (vexa::INDEX i = 0; i < kValues; ++i) t[i] = dist(gen);
        std::FILE* devnull = std::freopen("/dev/null", "w", stdout);
        (void)devnull;
        t.write(p);
        return p;
    }();
    return path;
}

long fileSize(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fclose(f);
    return size;
}

void bmRead(benchmark::State& state) {
    const std::string& path = inputFile();
    const long bytes = fileSize(path);
    vexa::tensor<float> t({1, 256, 256, 3}, "");
    for (auto _ : state) {
        bool ok = t.read(path);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["values"] = static_cast<double>(kValues);
}
BENCHMARK(bmRead)->Unit(benchmark::kMillisecond);

void bmWrite(benchmark::State& state) {
    const std::string& path = inputFile();
    const long bytes = fileSize(path);
    vexa::tensor<float> t({1, 256, 256, 3}, "");
    t.read(path);
    const std::string out = path + ".out";
    for (auto _ : state) {
        bool ok = t.write(out);
        benchmark::DoNotOptimize(ok);
    }
    std::remove(out.c_str());
    state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(bmWrite)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Progress lines of read and write would drown the report; the report goes to stderr.
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::remove(inputFile().c_str());
    return 0;
}
