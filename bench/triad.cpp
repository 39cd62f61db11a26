// The machine's memory bandwidth, STREAM's triad a[i] = b[i] + s * c[i], for the throughput of
// velmora-classify to be read against: each network pass writes and reads back some 162 MB of
// node outputs, so with every core busy the memory may set the ceiling.
//   bench_triad [THREADS...]    (default: 1 and every CPU of the affinity mask)
// Prints, per thread count, the best of several rounds in GB/s counted as STREAM counts (24 bytes
// per element: two reads and one write; the write's read for ownership is not counted).
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kElementsPerThread = std::size_t(8) << 20;  // 3 x 64 MiB per thread: far past any cache
constexpr int kRounds = 8;

struct arrays {
    std::unique_ptr<double[]> a, b, c;
};

double triad(int threads) {
    std::vector<arrays> data(threads);
    std::vector<std::thread> team;
    std::atomic<int> ready{0}, go{-1}, finished{0};
    std::vector<double> best(threads, 0);
    double bestRate = 0;
    for (int t = 0; t < threads; ++t)
        team.emplace_back([&, t] {
            arrays& d = data[t];  // each thread touches its own arrays first: they are local to it
            d.a.reset(new double[kElementsPerThread]);
            d.b.reset(new double[kElementsPerThread]);
            d.c.reset(new double[kElementsPerThread]);
            for (std::size_t i = 0; i < kElementsPerThread; ++i) d.a[i] = 0, d.b[i] = 1, d.c[i] = 2;
            for (int round = 0; round < kRounds; ++round) {
                ready.fetch_add(1);
                while (go.load() < round) std::this_thread::yield();
                double* a = d.a.get();
                const double* b = d.b.get();
                const double* c = d.c.get();
                const double s = 3.0 + round;
                for (std::size_t i = 0; i < kElementsPerThread; ++i) a[i] = b[i] + s * c[i];
                finished.fetch_add(1);
            }
        });
    for (int round = 0; round < kRounds; ++round) {
        while (ready.load() < threads * (round + 1)) std::this_thread::yield();
        const auto t0 = std::chrono::steady_clock::now();
        go.store(round);
        while (finished.load() < threads * (round + 1)) std::this_thread::yield();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        bestRate = std::max(bestRate, 24.0 * kElementsPerThread * threads / seconds / 1e9);
    }
    for (std::thread& t : team) t.join();
    // The results are read, so the loops are not optimised away.
    double check = 0;
    for (const arrays& d : data) check += d.a[kElementsPerThread / 2];
    if (check != threads * (1 + 2.0 * (3 + kRounds - 1))) std::fprintf(stderr, "triad: wrong result\n");
    return bestRate;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) {
        cpu_set_t cpus;
        const int all = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
        counts = {1, all};
    }
    for (int n : counts)
        if (n > 0) std::printf("triad memory bandwidth, %d thread%s: %.1f GB/s\n", n, n == 1 ? "" : "s", triad(n));
    return 0;
}
