// Thread counts the kernel benchmarks run with: 1 and all cores (the thread team is in every build).
#pragma once

#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "kernels/parallel"

namespace bench {

inline std::vector<int> threadCounts(bool fast) {
    if (fast) return {1, static_cast<int>(std::thread::hardware_concurrency())};
    return {1};
}

inline bool setThreads([[maybe_unused]] benchmark::State& state, int64_t threads) {
    vexa::kernels::setThreadCount(static_cast<int>(threads));
    return true;
}

}  // namespace bench
