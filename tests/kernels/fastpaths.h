// Cases described axis by axis, every fast convolution and pooling kernel with the predicate that
// admits it at each dispatch level, and the check that runs all those a call admits against the
// reference loop: the case tables and the seeded property test share it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "kernels/cpu"
#include "kernels/depthwise"
#include "kernels/dispatch"
#include "kernels/gemm"
#include "kernels/pool"
#include "operators/Conv"
#include "operators/MaxPool"
#include "velmora_graph.h"

namespace kt {

using vexa::kernels::convKernel;
using vexa::kernels::convParams;
using vexa::kernels::poolKernel;
using vexa::kernels::poolParams;

// One value per spatial axis: h (axis 2), then w (axis 3).
struct hw {
    int64_t h, w;
};

// A convolution as the operator sees it: extents, and per axis the kernel, stride, dilation and
// the begin and end pads.
struct convCase {
    const char* name;
    int64_t n, c, m, group;
    hw in, k, stride, dil, padBegin, padEnd;
    bool bias;
    bool relu = false;  // a Relu folded into the convolution
};

struct poolCase {
    const char* name;
    int64_t n, c;
    hw in, k, stride, dil, padBegin, padEnd;
};

inline void PrintTo(const convCase& c, std::ostream* os) { *os << c.name; }
inline void PrintTo(const poolCase& c, std::ostream* os) { *os << c.name; }

// Output extent of one axis, as the operators compute it; 0 when the padded input is smaller than
// the dilated kernel.
inline int64_t outExtent(int64_t in, int64_t k, int64_t s, int64_t d, int64_t b, int64_t e) {
    const int64_t numerator = in + b + e - ((k - 1) * d + 1);
    return numerator < 0 ? 0 : numerator / s + 1;
}

// The network's own layers, from its generated description: one case per distinct geometry,
// named after the first node that has it. heavy: the reference loop needs seconds for it (more
// than 1e8 multiply-adds), so it runs with the long cases.
inline std::vector<convCase> networkConvCases(bool heavy) {
    std::vector<convCase> cases;
    std::vector<std::vector<vexa::INDEX>> seen;
    for (const velmora::layerInfo& l : velmora::layers) {
        const std::vector<vexa::INDEX> geometry = {l.c,       l.h,       l.w,    l.m,    l.group,  l.kH,
                                                   l.kW,      l.strideH, l.strideW, l.dilH, l.dilW, l.padTop,
                                                   l.padLeft, l.padBottom, l.padRight, l.bias};
        if (std::string(l.op) != "Conv" || std::find(seen.begin(), seen.end(), geometry) != seen.end()) continue;
        seen.push_back(geometry);
        const convCase c{l.name, 1, int64_t(l.c), int64_t(l.m), int64_t(l.group), {int64_t(l.h), int64_t(l.w)},
                         {int64_t(l.kH), int64_t(l.kW)}, {int64_t(l.strideH), int64_t(l.strideW)},
                         {int64_t(l.dilH), int64_t(l.dilW)}, {int64_t(l.padTop), int64_t(l.padLeft)},
                         {int64_t(l.padBottom), int64_t(l.padRight)}, l.bias};
        const int64_t outH = outExtent(c.in.h, c.k.h, c.stride.h, c.dil.h, c.padBegin.h, c.padEnd.h);
        const int64_t outW = outExtent(c.in.w, c.k.w, c.stride.w, c.dil.w, c.padBegin.w, c.padEnd.w);
        const double madds = double(c.m) * double(c.c / c.group) * double(c.k.h * c.k.w) * double(outH * outW);
        if ((madds > 1e8) == heavy) cases.push_back(c);
    }
    return cases;
}

inline std::vector<poolCase> networkPoolCases() {
    std::vector<poolCase> cases;
    for (const velmora::layerInfo& l : velmora::layers)
        if (std::string(l.op) == "MaxPool")
            cases.push_back({l.name, 1, int64_t(l.c), {int64_t(l.h), int64_t(l.w)}, {int64_t(l.kH), int64_t(l.kW)},
                             {int64_t(l.strideH), int64_t(l.strideW)}, {int64_t(l.dilH), int64_t(l.dilW)},
                             {int64_t(l.padTop), int64_t(l.padLeft)}, {int64_t(l.padBottom), int64_t(l.padRight)}});
    return cases;
}

inline convParams paramsOf(const convCase& t) {
    convParams p;
    p.n = t.n, p.c = t.c, p.h = t.in.h, p.w = t.in.w, p.m = t.m;
    p.kH = t.k.h, p.kW = t.k.w;
    p.strideH = t.stride.h, p.strideW = t.stride.w;
    p.dilH = t.dil.h, p.dilW = t.dil.w;
    p.padTop = t.padBegin.h, p.padLeft = t.padBegin.w;
    p.outH = outExtent(t.in.h, t.k.h, t.stride.h, t.dil.h, t.padBegin.h, t.padEnd.h);
    p.outW = outExtent(t.in.w, t.k.w, t.stride.w, t.dil.w, t.padBegin.w, t.padEnd.w);
    p.group = t.group, p.cPerGroup = t.c / t.group, p.mPerGroup = t.m / t.group;
    p.hasBias = t.bias;
    p.relu = t.relu;
    return p;
}

inline poolParams paramsOf(const poolCase& t) {
    poolParams p;
    p.n = t.n, p.c = t.c, p.h = t.in.h, p.w = t.in.w;
    p.kH = t.k.h, p.kW = t.k.w;
    p.strideH = t.stride.h, p.strideW = t.stride.w;
    p.dilH = t.dil.h, p.dilW = t.dil.w;
    p.padTop = t.padBegin.h, p.padLeft = t.padBegin.w;
    p.outH = outExtent(t.in.h, t.k.h, t.stride.h, t.dil.h, t.padBegin.h, t.padEnd.h);
    p.outW = outExtent(t.in.w, t.k.w, t.stride.w, t.dil.w, t.padBegin.w, t.padEnd.w);
    return p;
}

// A fast kernel at each dispatch level (nullptr where that level has no version of it) with the
// predicate that says which calls it serves; `fused` kernels equal the reference under
// fusedArith, the others the plain one.
template <class Params, class Kernel>
struct variant {
    const char* name;
    bool (*fits)(const Params&);
    Kernel scalar, avx2, avx512;
    bool fused = false;
};
using convVariant = variant<convParams, convKernel>;
using poolVariant = variant<poolParams, poolKernel>;

// Every fast kernel, defined in the fastpaths_*.cpp files so that the kernels are compiled once
// for the test program, side by side, and not again in every test file.
const std::vector<convVariant>& convVariants();
const std::vector<poolVariant>& poolVariants();
std::vector<convVariant> gemmVariants();
std::vector<convVariant> gemmFusedVariants();
std::vector<convVariant> gemmFused14x32Variants();
std::vector<convVariant> lanesVariants();
std::vector<convVariant> depthwiseVariants();

// The levels of a variant this processor runs, with their names.
template <class V>
std::vector<std::pair<const char*, decltype(V::scalar)>> levelsOf(const V& v) {
    std::vector<std::pair<const char*, decltype(V::scalar)>> levels;
    if (v.scalar) levels.push_back({"scalar", v.scalar});
    if (v.avx2 && vexa::kernels::cpu().avx2) levels.push_back({"avx2", v.avx2});
    if (v.avx512 && vexa::kernels::cpu().avx512) levels.push_back({"avx512", v.avx512});
    return levels;
}

inline std::string convWhere(const convParams& p, int64_t i) {
    std::ostringstream os;
    os << "n " << i / (p.m * p.outH * p.outW) << ", m " << i / (p.outH * p.outW) % p.m << ", oh "
       << i / p.outW % p.outH << ", ow " << i % p.outW;
    return os.str();
}

inline std::string poolWhere(const poolParams& p, int64_t i) {
    std::ostringstream os;
    os << "nc " << i / (p.outH * p.outW) << ", oh " << i / p.outW % p.outH << ", ow " << i % p.outW;
    return os.str();
}

// Runs kernel on a poisoned, guarded output and compares it with want bit for bit; false (and a
// test failure naming label) on the first difference.
template <class Run>
bool runAndCompare(Run&& run, int64_t yCount, const float* want, const std::function<std::string(int64_t)>& where,
                   const std::string& params, const std::string& label) {
    guarded y(yCount);
    run(y.data());
    const int64_t hit = y.guardHit();
    EXPECT_EQ(hit, -1) << label << ": guard band overwritten; " << params;
    const std::string bad = firstMismatch(y.data(), want, yCount, where, params);
    EXPECT_TRUE(bad.empty()) << label << ": " << bad;
    return hit == -1 && bad.empty();
}

// A call's results by the reference loop under each arithmetic policy.
struct references {
    std::vector<float> exact, fused;
};
// p with its residual (when there is one) bound to the output buffer y.
inline convParams boundTo(const convParams& p, const float* residual, const float* y) {
    convParams q = p;
    q.setResidual(residual, y);
    return q;
}
inline references referencesOf(const convParams& p, const float* x, const float* w, const float* bias,
                               const float* residual = nullptr) {
    references r{std::vector<float>(static_cast<size_t>(p.n * p.m * p.outH * p.outW)), {}};
    r.fused.resize(r.exact.size());
    vexa::convReference(boundTo(p, residual, r.exact.data()), x, w, bias, r.exact.data());
    vexa::convReference<vexa::kernels::fusedArith>(boundTo(p, residual, r.fused.data()), x, w, bias, r.fused.data());
    return r;
}

// Every convolution kernel whose fits() accepts p, at every level and thread count, and the
// dispatched one, against want (the reference's result) and, for the fused kernels, wantFused
// (the fused reference's; those are skipped without it), with the residual when there is one.
// Returns how many plain variants fit.
inline int checkConvKernels(const convParams& p, const float* x, const float* w, const float* b, const float* want,
                            const float* wantFused = nullptr, const float* residual = nullptr) {
    const int64_t yCount = p.n * p.m * p.outH * p.outW;
    std::ostringstream os;
    os << p;
    const std::string params = os.str();
    const auto where = [&](int64_t i) { return convWhere(p, i); };
    int served = 0;
    for (const convVariant& v : convVariants()) {
        // Admitted as a call on one thread (some kernels serve only those), then run on each count.
        setThreads(1);
        if (!v.fits(p) || (v.fused && !wantFused)) continue;
        served += !v.fused;
        for (const auto& [level, kernel] : levelsOf(v))
            for (const int threads : threadCounts()) {
                setThreads(threads);
                const std::string label = std::string(v.name) + " " + level + ", threads " + std::to_string(threads);
                if (!runAndCompare([&](float* y) { kernel(boundTo(p, residual, y), x, w, b, y); }, yCount,
                                   v.fused ? wantFused : want, where, params, label))
                    break;
            }
    }
    // The dispatch serves exactly the calls some kernel fits, and its choice is exact as well, on
    // one thread and on several.
    for (const int threads : {threadCounts().back(), 1}) {
        setThreads(threads);
        const convKernel picked = vexa::kernels::pickConv(p);
        EXPECT_EQ(picked != nullptr, served > 0) << params;
        if (picked)
            runAndCompare([&](float* y) { picked(boundTo(p, residual, y), x, w, b, y); }, yCount, want, where, params,
                          "picked, threads " + std::to_string(threads));
    }
    return served;
}

inline int checkPoolKernels(const poolParams& p, const float* x, const float* want) {
    const int64_t yCount = p.n * p.c * p.outH * p.outW;
    std::ostringstream os;
    os << p;
    const std::string params = os.str();
    const auto where = [&](int64_t i) { return poolWhere(p, i); };
    int served = 0;
    for (const poolVariant& v : poolVariants()) {
        if (!v.fits(p)) continue;
        ++served;
        for (const auto& [level, kernel] : levelsOf(v))
            for (const int threads : threadCounts()) {
                setThreads(threads);
                const std::string label = std::string(v.name) + " " + level + ", threads " + std::to_string(threads);
                if (!runAndCompare([&](float* y) { kernel(p, x, y); }, yCount, want, where, params, label)) break;
            }
    }
    setThreads(threadCounts().back());
    const poolKernel picked = vexa::kernels::pickMaxPool(p);
    EXPECT_EQ(picked != nullptr, served > 0) << params;
    if (picked) runAndCompare([&](float* y) { picked(p, x, y); }, yCount, want, where, params, "picked");
    setThreads(1);
    return served;
}

}  // namespace kt
