// Wall-clock helpers of the node timelines: the monotonic clock in ms, and the median of figures.
#pragma once

#include <time.h>

#include <algorithm>
#include <vector>

namespace bench {

inline double nowMs() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace bench
