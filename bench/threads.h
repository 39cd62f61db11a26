// Thread counts the kernel benchmarks run with: 1, and with a threaded build also all cores and 0,
// the default (OpenMP's thread count: all cores, or OMP_NUM_THREADS).
#pragma once

#include <benchmark/benchmark.h>

#include <vector>

#include "kernels/parallel"

#ifdef VEXA_THREADS
#include <omp.h>
#endif

namespace bench {

inline std::vector<int> threadCounts(bool fast) {
#ifdef VEXA_THREADS
    if (fast) return {1, omp_get_num_procs(), 0};
#endif
    (void)fast;
    return {1};
}

inline bool setThreads([[maybe_unused]] benchmark::State& state, int64_t threads) {
    vexa::kernels::setThreadCount(static_cast<int>(threads));
    return true;
}

}  // namespace bench
