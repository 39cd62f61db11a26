// Shared test support for the kernels: seeded inputs, poisoned and guarded output buffers, bit
// comparison with a readable first mismatch, and thread counts to run each case with.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernels/parallel"

namespace kt {

// A signalling NaN no kernel computes: an output still holding it was never written.
constexpr uint32_t kPoison = 0x7fa5a5a5u;
constexpr int64_t kGuard = 67;

inline float bitsToFloat(uint32_t u) { return std::bit_cast<float>(u); }

inline std::string hex(float v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08x", std::bit_cast<uint32_t>(v));
    return s;
}

// Output buffer of n elements followed by a guard band, all poisoned.
struct guarded {
    explicit guarded(int64_t n) : count(n), buf(static_cast<size_t>(n + kGuard), bitsToFloat(kPoison)) {}
    float* data() { return buf.data(); }
    const float* data() const { return buf.data(); }
    void poison() { std::fill(buf.begin(), buf.end(), bitsToFloat(kPoison)); }
    // Index of the first guard element that was overwritten, or -1.
    int64_t guardHit() const {
        for (int64_t i = count; i < count + kGuard; ++i)
            if (std::bit_cast<uint32_t>(buf[i]) != kPoison) return i - count;
        return -1;
    }
    int64_t count;
    std::vector<float> buf;
};

// Uniform values in [-1, 1] from a fixed seed; every `special`-th value (0: none) is -0.0 or a
// quiet NaN, alternately. All NaNs share one pattern, so NaN results compare bit for bit.
inline std::vector<float> randomValues(int64_t n, uint32_t seed, int64_t special = 0, float lo = -1.0f,
                                       float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[i] = dist(gen);
    if (special > 0)
        for (int64_t i = special / 2, k = 0; i < n; i += special, ++k)
            v[i] = k % 2 ? bitsToFloat(0x7fc00000u) : -0.0f;
    return v;
}

// Empty when got equals want bit for bit; otherwise the first mismatch with its flat index, its
// coordinates as `where` names them, both values in hex, and the context (the params).
inline std::string firstMismatch(const float* got, const float* want, int64_t n,
                                 const std::function<std::string(int64_t)>& where, const std::string& context) {
    for (int64_t i = 0; i < n; ++i)
        if (std::bit_cast<uint32_t>(got[i]) != std::bit_cast<uint32_t>(want[i])) {
            std::ostringstream os;
            os << "first mismatch at flat index " << i << " (" << where(i) << "): got " << hex(got[i]) << " ("
               << got[i] << "), reference " << hex(want[i]) << " (" << want[i] << "); " << context;
            return os.str();
        }
    return {};
}

// Thread counts each case runs with, in every build: 1, and one per core (at least 3).
inline std::vector<int> threadCounts() {
    const int n = static_cast<int>(std::thread::hardware_concurrency());
    return {1, n > 2 ? n : 3};
}

// Exactly t threads for every following kernel call.
inline void setThreads(int t) { vexa::kernels::setThreadCount(t); }

}  // namespace kt
