// Thread counts the kernel benchmarks run with: 1, and with a threaded build also all cores.
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

#ifdef VEXA_THREADS
#include <omp.h>
#endif

namespace bench {

inline std::vector<int> threadCounts(bool fast) {
#ifdef VEXA_THREADS
    if (fast) return {1, omp_get_num_procs()};
#endif
    (void)fast;
    return {1};
}

inline bool setThreads([[maybe_unused]] benchmark::State& state, [[maybe_unused]] int64_t threads) {
#ifdef VEXA_THREADS
    omp_set_num_threads(static_cast<int>(threads));
#endif
    return true;
}

}  // namespace bench
