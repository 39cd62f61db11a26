// Seeded random calls of small sizes, each axis drawn on its own: every fast kernel whose fits()
// accepts a call equals the reference loop of its arithmetic policy (exact or fused) bit for bit,
// at every dispatch level this processor has and with 1 and several threads. The draws lean towards the shapes the predicates admit, so most
// calls reach a kernel, and stray past them often enough to test the predicates' refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "fastpaths.h"
#include "kernels/lanes"

namespace {

class draws {
public:
    explicit draws(uint32_t seed) : _gen(seed) {}
    int64_t in(int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(_gen); }
    bool chance(double p) { return std::bernoulli_distribution(p)(_gen); }
    // a with probability p, else b.
    int64_t either(double p, int64_t a, int64_t b) { return chance(p) ? a : b; }
    std::mt19937& gen() { return _gen; }

private:
    std::mt19937 _gen;
};

// Values in [-2, 2] with signed zeros, infinities and NaNs among them. Every NaN is the processor's
// default NaN, the one inf * 0 and inf - inf give, so which NaN an add returns cannot tell operand
// orders apart (the reference's own order is the compiler's choice there).
std::vector<float> values(draws& d, int64_t n, double special) {
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {-0.0f, 0.0f, inf, -inf, kt::bitsToFloat(0xffc00000u), kt::bitsToFloat(0x00000001u)};
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& e : v) e = d.chance(special) ? specials[d.in(0, 5)] : dist(d.gen());
    return v;
}

// Extent of an input axis that gives an output of at least 1 with these kernel, dilation and pads.
int64_t extent(draws& d, int64_t k, int64_t dil, int64_t pads, int64_t most) {
    const int64_t least = std::max<int64_t>(1, (k - 1) * dil + 1 - pads);
    return d.in(least, std::max(least, most));
}

// One convolution: dense with few pads (the product kernels), depthwise 3 x 3 with pads of 0 or 1
// on each side (the depthwise kernels), anything (groups, pads of 2), dense with pads up to the
// kernel on each side, or grouped.
kt::convCase drawConv(draws& d) {
    kt::convCase t{"random", 1, 1, 1, 1, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, false};
    t.n = d.either(0.15, 2, 1);
    t.bias = d.chance(0.6);
    const int64_t kind = d.in(0, 13);
    int64_t* axes[2][5] = {{&t.k.h, &t.stride.h, &t.dil.h, &t.padBegin.h, &t.padEnd.h},
                           {&t.k.w, &t.stride.w, &t.dil.w, &t.padBegin.w, &t.padEnd.w}};
    if (kind < 4) {
        t.c = d.in(1, 12), t.m = d.in(1, 20), t.group = 1;
        for (auto& a : axes) {
            *a[0] = d.in(1, 3), *a[1] = d.in(1, 3), *a[2] = d.either(0.8, 1, 2);
            *a[3] = d.either(0.9, 0, 1), *a[4] = d.either(0.8, 0, 1);
        }
    } else if (kind < 8) {
        t.c = t.m = t.group = d.in(1, 6);
        for (auto& a : axes) {
            *a[0] = d.either(0.95, 3, d.in(1, 4)), *a[1] = d.either(0.9, 1, 2), *a[2] = d.either(0.95, 1, 2);
            *a[3] = d.either(0.95, d.in(0, 1), 2), *a[4] = d.either(0.95, d.in(0, 1), 2);
        }
    } else if (kind >= 10) {
        // Padded dense (kernels 1 to 7, pads up to the kernel, each side drawn alone) or grouped
        // (2 to 9 channels per group, a 1 x 1 or 3 x 3 kernel, pads 0 or 1).
        const bool grouped = kind >= 12;
        t.group = grouped ? d.in(2, 4) : 1;
        t.c = t.group * (grouped ? d.in(1, 9) : d.in(1, 8)), t.m = t.group * (grouped ? d.in(1, 8) : d.in(1, 20));
        for (auto& a : axes) {
            *a[0] = grouped ? d.either(0.8, 3, 1) : d.either(0.5, 3, d.in(1, 7)), *a[1] = d.in(1, 2);
            *a[2] = d.either(0.85, 1, 2);
            *a[3] = d.in(0, grouped ? 1 : std::min<int64_t>(*a[0], 3)), *a[4] = d.in(0, grouped ? 1 : *a[0]);
        }
        t.in.h = extent(d, t.k.h, t.dil.h, t.padBegin.h + t.padEnd.h, 19);
        t.in.w = extent(d, t.k.w, t.dil.w, t.padBegin.w + t.padEnd.w, d.either(0.7, 40, 80));
        return t;
    } else {
        t.group = d.in(1, 3);
        t.c = t.group * d.in(1, 3), t.m = t.group * d.in(1, 4);
        for (auto& a : axes)
            *a[0] = d.in(1, 3), *a[1] = d.in(1, 2), *a[2] = d.in(1, 2), *a[3] = d.in(0, 2), *a[4] = d.in(0, 2);
    }
    // Keep pads below the kernel (the operators' own rule for pooling; harmless for convolution).
    for (auto& a : axes) *a[3] = std::min(*a[3], *a[0] - 1), *a[4] = std::min(*a[4], *a[0] - 1);
    t.in.h = extent(d, t.k.h, t.dil.h, t.padBegin.h + t.padEnd.h, 19);
    t.in.w = extent(d, t.k.w, t.dil.w, t.padBegin.w + t.padEnd.w, d.either(0.7, 40, 80));
    return t;
}

// One pooling: 3 x 3 stride 2 with pads of 0 or 1 on each side, now and then another window,
// stride, dilation or a pad of 2.
kt::poolCase drawPool(draws& d) {
    kt::poolCase t{"random", d.either(0.15, 2, 1), d.in(1, 5), {1, 1}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {0, 0}};
    int64_t* axes[2][5] = {{&t.k.h, &t.stride.h, &t.dil.h, &t.padBegin.h, &t.padEnd.h},
                           {&t.k.w, &t.stride.w, &t.dil.w, &t.padBegin.w, &t.padEnd.w}};
    for (auto& a : axes) {
        *a[0] = d.either(0.95, 3, d.in(1, 4)), *a[1] = d.either(0.92, 2, d.in(1, 3)), *a[2] = d.either(0.95, 1, 2);
        *a[3] = d.either(0.95, d.in(0, 1), 2), *a[4] = d.either(0.95, d.in(0, 1), 2);
        *a[3] = std::min(*a[3], *a[0] - 1), *a[4] = std::min(*a[4], *a[0] - 1);
    }
    t.in.h = extent(d, t.k.h, t.dil.h, t.padBegin.h + t.padEnd.h, 19);
    t.in.w = extent(d, t.k.w, t.dil.w, t.padBegin.w + t.padEnd.w, d.either(0.6, 40, 150));
    return t;
}

// Now and then (draws of their own, so that the calls drawn above stay the same) a residual for the
// call's outputs, with special values among them; empty when none is drawn.
std::vector<float> residualOf(draws& d, const kt::convParams& p) {
    if (!d.chance(0.3)) return {};
    return values(d, p.n * p.m * p.outH * p.outW, 0.03);
}

// A residual means what an Add of the convolution's output and the residual (with the call's
// Relu folded into the Add) computes: the reference with the residual equals that, bit for bit.
void expectResidualIsAnAdd(const kt::convParams& p, const float* x, const float* w, const float* bias,
                           const std::vector<float>& r, const kt::references& with) {
    kt::convParams plain = p;
    plain.relu = false;
    const kt::references without = kt::referencesOf(plain, x, w, bias);
    std::vector<float> want(without.exact.size()), wantFused(want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        const float a = without.exact[i] + r[i], b = without.fused[i] + r[i];
        want[i] = p.relu && a < 0.0f ? 0.0f : a;
        wantFused[i] = p.relu && b < 0.0f ? 0.0f : b;
    }
    std::ostringstream os;
    os << p;
    const auto where = [&](int64_t j) { return kt::convWhere(p, j); };
    EXPECT_EQ(kt::firstMismatch(with.exact.data(), want.data(), static_cast<int64_t>(want.size()), where, os.str()), "");
    EXPECT_EQ(kt::firstMismatch(with.fused.data(), wantFused.data(), static_cast<int64_t>(want.size()), where, os.str()),
              "");
}

// The reference of a call with its residual (if any), the residual checked to be an Add, and every
// kernel that fits checked against the reference; the number of plain variants that fit.
int checkWithResidual(const kt::convParams& p, const float* x, const float* w, const float* bias,
                      const std::vector<float>& r) {
    const float* residual = r.empty() ? nullptr : r.data();
    kt::convParams q = p;
    q.hasResidual = residual != nullptr;
    const kt::references ref = kt::referencesOf(q, x, w, bias, residual);
    if (residual) expectResidualIsAnAdd(q, x, w, bias, r, ref);
    return kt::checkConvKernels(q, x, w, bias, ref.exact.data(), ref.fused.data(), residual);
}

TEST(ConvProperty, EveryAdmittingKernelEqualsTheReference) {
    draws d(2024), rd(4024);
    int served = 0, reluServed = 0, residualServed = 0;
    std::map<std::string, int> byKernel;
    const int calls = 500;
    for (int i = 0; i < calls; ++i) {
        const kt::convCase t = drawConv(d);
        kt::convParams p = kt::paramsOf(t);
        p.relu = d.chance(0.3);
        SCOPED_TRACE("call " + std::to_string(i));
        const auto x = values(d, p.n * p.c * p.h * p.w, 0.03);
        auto w = values(d, p.m * p.cPerGroup * p.kH * p.kW, 0.0);
        // Now and then an infinite weight: the kernels that take padding taps as w * 0 must not.
        if (d.chance(0.1)) w[d.in(0, static_cast<int64_t>(w.size()) - 1)] = std::numeric_limits<float>::infinity();
        const auto b = values(d, p.m, 0.0);
        const float* bias = p.hasBias ? b.data() : nullptr;
        const auto r = residualOf(rd, p);
        const int fit = checkWithResidual(p, x.data(), w.data(), bias, r);
        served += fit > 0;
        residualServed += fit > 0 && !r.empty();
        for (const kt::convVariant& v : kt::convVariants()) byKernel[v.name] += v.fits(p);
        reluServed += p.relu && vexa::kernels::pickConv(p) != nullptr;
        if (HasFailure()) break;
    }
    // Most calls must reach a kernel, and the padded and grouped products some each, or the test
    // says little.
    EXPECT_GT(served, calls / 2);
    for (const auto& [name, count] : byKernel) {
        std::printf("%-26s %4d calls\n", name.c_str(), count);
        if (name.find("padded") != std::string::npos || name.find("grouped") != std::string::npos) {
            EXPECT_GT(count, 0) << name << " served no call";
        }
    }
    EXPECT_GT(reluServed, 0);
    EXPECT_GT(residualServed, 20);
}

// One depthwise convolution of the shapes compiled models bring: kernels 3, 5 or 7 (now and then
// another up to 9), strides 1 or 2 (rarely 3) and dilations (rarely) 2 on each axis on its own,
// begin and end pads drawn per side up to half the kernel (SAME_UPPER and SAME_LOWER among them),
// now and then up to the kernel's reach; rows from under one vector to several blocks of them; a
// folded Relu.
kt::convCase drawDepthwise(draws& d) {
    kt::convCase t{"random", 1, 1, 1, 1, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, false};
    t.n = d.either(0.15, 2, 1);
    t.c = t.m = t.group = d.in(1, 5);
    t.bias = d.chance(0.6);
    t.relu = d.chance(0.5);
    int64_t* axes[2][5] = {{&t.k.h, &t.stride.h, &t.dil.h, &t.padBegin.h, &t.padEnd.h},
                           {&t.k.w, &t.stride.w, &t.dil.w, &t.padBegin.w, &t.padEnd.w}};
    for (auto& a : axes) {
        const int64_t k = d.either(0.5, 3, d.either(0.8, 5 + 2 * d.in(0, 1), d.in(1, 9)));
        const int64_t dil = d.either(0.85, 1, 2), reach = (k - 1) * dil;
        *a[0] = k, *a[1] = d.either(0.97, d.in(1, 2), 3), *a[2] = dil;
        *a[3] = d.either(0.9, d.in(0, k / 2), d.in(0, reach));
        *a[4] = d.either(0.9, d.in(0, k / 2), d.in(0, reach));
    }
    t.in.h = extent(d, t.k.h, t.dil.h, t.padBegin.h + t.padEnd.h, 24);
    t.in.w = extent(d, t.k.w, t.dil.w, t.padBegin.w + t.padEnd.w, d.either(0.6, 40, 160));
    return t;
}

// The padded-row depthwise kernels on those calls: each one equals the reference of its policy
// (through checkConvKernels, at every level and thread count), serves most calls, and the table
// of either policy picks a kernel for every call it fits, equal to that policy's reference. The
// inputs hold NaNs, infinities and signed zeros (a Relu must pass NaN on), and now and then one
// weight is infinite or NaN.
TEST(DepthwiseProperty, PaddedRowsEqualTheReference) {
    namespace k = vexa::kernels;
    draws d(2026), rd(4026);
    const float inf = std::numeric_limits<float>::infinity();
    const float nonFinite[] = {inf, -inf, kt::bitsToFloat(0xffc00000u)};
    int fits = 0, nonFiniteCalls = 0, reluNaN = 0, residuals = 0;
    std::map<std::string, int> reluCalls;  // per depthwise variant, the calls with a Relu it fits
    const int calls = 400;
    for (int i = 0; i < calls; ++i) {
        const kt::convCase t = drawDepthwise(d);
        const kt::convParams p = kt::paramsOf(t);
        SCOPED_TRACE("call " + std::to_string(i));
        const auto x = values(d, p.n * p.c * p.h * p.w, 0.05);
        auto w = values(d, p.m * p.kH * p.kW, 0.02);
        if (d.chance(0.1)) {
            w[d.in(0, static_cast<int64_t>(w.size()) - 1)] = nonFinite[d.in(0, 2)];
            nonFiniteCalls += k::depthwise::fitsPadded(p);
        }
        const auto b = values(d, p.m, 0.05);
        const float* bias = p.hasBias ? b.data() : nullptr;
        const kt::references ref = kt::referencesOf(p, x.data(), w.data(), bias);
        kt::checkConvKernels(p, x.data(), w.data(), bias, ref.exact.data(), ref.fused.data());
        const auto r = residualOf(rd, p);
        if (!r.empty()) residuals += checkWithResidual(p, x.data(), w.data(), bias, r) > 0;
        for (const kt::convVariant& v : kt::convVariants())
            if (p.relu && v.fits(p)) ++reluCalls[v.name];
        if (k::depthwise::fitsPadded(p)) {
            ++fits;
            if (p.relu) reluNaN += std::any_of(ref.exact.begin(), ref.exact.end(), [](float v) { return std::isnan(v); });
            EXPECT_NE(k::pickConv(p), nullptr) << p;
            const k::convKernel fused = k::pickConv(p, k::rounding::fused);
            EXPECT_NE(fused, nullptr) << p;
            if (fused) {
                std::ostringstream os;
                os << p;
                kt::runAndCompare([&](float* y) { fused(p, x.data(), w.data(), bias, y); },
                                  static_cast<int64_t>(ref.exact.size()), ref.fused.data(),
                                  [&](int64_t j) { return kt::convWhere(p, j); }, os.str(), "picked fused");
            }
        }
        if (HasFailure()) break;
    }
    // The draws must reach the kernels, their non-finite fallback and a Relu that meets NaNs.
    EXPECT_GT(fits, calls * 3 / 4);
    EXPECT_GT(nonFiniteCalls, 10);
    EXPECT_GT(reluNaN, 10);
    EXPECT_GT(residuals, 50);
    // Every depthwise kernel meets a folded Relu (the 8 x 8 plane's one shape in the case tables).
    for (const kt::convVariant& v : kt::convVariants())
        if (std::string(v.name).rfind("depthwise", 0) == 0 && v.fits != k::depthwise::fits8x8) {
            EXPECT_GT(reluCalls[v.name], 0) << v.name;
        }
}

// Sums long enough for the product kernels to split them in blocks of taps (over 2048 taps on 1
// to 2 pixel blocks, with a ragged last block), and layers of many small groups: the calls the
// draws above never reach.
kt::convCase drawLongOrGrouped(draws& d) {
    kt::convCase t{"random", 1, 1, 1, 1, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, false};
    t.n = d.either(0.15, 2, 1);
    t.bias = d.chance(0.6);
    const bool grouped = d.chance(0.4);
    const int64_t k = d.either(0.7, 3, 1);
    t.k = {k, k};
    t.padBegin = t.padEnd = {k == 3 ? d.in(0, 1) : 0, k == 3 ? d.in(0, 1) : 0};
    if (grouped) {
        t.group = d.in(8, 40);
        t.c = t.group * d.in(1, 4), t.m = t.group * d.in(1, 4);
        if (t.c == t.group && t.m == t.group) t.m *= 2;
    } else {
        // 1100 to 6300 taps, fewer output pixels than two or three tiles.
        t.c = k == 3 ? d.in(122, 700) : d.in(1100, 6300), t.m = d.in(1, 30);
    }
    t.stride = {d.either(0.8, 1, 2), 1};
    t.in.h = extent(d, k, 1, t.padBegin.h + t.padEnd.h, grouped ? 12 : 9);
    t.in.w = extent(d, k, 1, t.padBegin.w + t.padEnd.w, grouped ? 20 : 14);
    return t;
}

TEST(ConvProperty, LongSumsAndManyGroupsEqualTheReference) {
    draws d(2026), rd(4027);
    int served = 0, manyGroups = 0, residuals = 0;
    std::map<int64_t, int> split, ragged;
    const int calls = 60;
    for (int i = 0; i < calls; ++i) {
        const kt::convCase t = drawLongOrGrouped(d);
        kt::convParams p = kt::paramsOf(t);
        p.relu = d.chance(0.5);
        SCOPED_TRACE("call " + std::to_string(i));
        // Special values only now and then, and rare: a long sum that meets one is NaN or infinite
        // wherever it was split.
        const auto x = values(d, p.n * p.c * p.h * p.w, d.chance(0.2) ? 0.0002 : 0.0);
        auto w = values(d, p.m * p.cPerGroup * p.kH * p.kW, 0.0);
        if (d.chance(0.1)) w[d.in(0, static_cast<int64_t>(w.size()) - 1)] = std::numeric_limits<float>::infinity();
        const auto b = values(d, p.m, 0.0);
        const float* bias = p.hasBias ? b.data() : nullptr;
        const auto r = residualOf(rd, p);
        served += checkWithResidual(p, x.data(), w.data(), bias, r) > 0;
        residuals += !r.empty();
        // Split sums on each tile width, some with a shorter last block.
        for (const int64_t cols : {16, 32, 64}) {
            const vexa::kernels::gemm::panelBlocking blocks(p, cols);
            split[cols] += blocks.nKB > 1;
            ragged[cols] += blocks.nKB > 1 && p.cPerGroup * p.kH * p.kW % blocks.kBlock != 0;
        }
        manyGroups += p.group >= 8;
        if (HasFailure()) break;
    }
    EXPECT_EQ(served, calls);
    for (const int64_t cols : {16, 32, 64}) {
        EXPECT_GT(split[cols], 0) << "no split sum on tiles " << cols << " wide";
        EXPECT_GT(ragged[cols], 0) << "no ragged last block on tiles " << cols << " wide";
    }
    EXPECT_GT(manyGroups, 0);
    EXPECT_GT(residuals, 5);
}

// Few output pixels, whole groups of 16 output channels and sums of 512 taps or more (the calls
// the products with channels in the lanes take), each axis drawn on its own: kernels 1 to 3,
// strides and dilations 1 or 2, begin and end pads 0 to 2, 1 to 5 groups, now and then two
// images, a Relu, or an infinite weight (a padded call must then give the skipping loop's bits).
kt::convCase drawLanes(draws& d) {
    kt::convCase t{"random", 1, 1, 1, 1, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, false};
    t.n = d.either(0.15, 2, 1);
    t.bias = d.chance(0.6);
    t.relu = d.chance(0.3);
    int64_t* axes[2][5] = {{&t.k.h, &t.stride.h, &t.dil.h, &t.padBegin.h, &t.padEnd.h},
                           {&t.k.w, &t.stride.w, &t.dil.w, &t.padBegin.w, &t.padEnd.w}};
    for (auto& a : axes) {
        *a[0] = d.either(0.6, 3, d.in(1, 2)), *a[1] = d.either(0.7, 1, 2), *a[2] = d.either(0.85, 1, 2);
        *a[3] = d.either(0.7, *a[0] / 2, d.in(0, 2)), *a[4] = d.either(0.7, *a[0] / 2, d.in(0, 2));
    }
    const int64_t taps = t.k.h * t.k.w;
    t.c = (512 + taps - 1) / taps + d.in(0, 60);
    t.m = 16 * d.in(1, 5);
    t.in.h = extent(d, t.k.h, t.dil.h, t.padBegin.h + t.padEnd.h, 14);
    t.in.w = extent(d, t.k.w, t.dil.w, t.padBegin.w + t.padEnd.w, 14);
    return t;
}

TEST(ConvProperty, ChannelLanesEqualTheReference) {
    namespace k = vexa::kernels;
    draws d(2027), rd(4028);
    int lanes = 0, padded = 0, infinite = 0, residuals = 0;
    const int calls = 60;
    for (int i = 0; i < calls; ++i) {
        const kt::convParams p = kt::paramsOf(drawLanes(d));
        SCOPED_TRACE("call " + std::to_string(i));
        const auto x = values(d, p.n * p.c * p.h * p.w, d.chance(0.3) ? 0.002 : 0.0);
        auto w = values(d, p.m * p.c * p.kH * p.kW, 0.0);
        const bool inf = d.chance(0.15);
        if (inf) w[d.in(0, static_cast<int64_t>(w.size()) - 1)] = std::numeric_limits<float>::infinity();
        const auto b = values(d, p.m, 0.0);
        const float* bias = p.hasBias ? b.data() : nullptr;
        const auto r = residualOf(rd, p);
        checkWithResidual(p, x.data(), w.data(), bias, r);
        if (k::lanes::fits(p)) {
            ++lanes;
            residuals += !r.empty();
            padded += k::gemm::readsPadding(p);
            infinite += inf && k::gemm::readsPadding(p);
        }
        if (HasFailure()) break;
    }
    EXPECT_GT(lanes, calls * 2 / 3);
    EXPECT_GT(padded, 10);
    EXPECT_GT(infinite, 2);
    EXPECT_GT(residuals, 5);
}

TEST(MaxPoolProperty, EveryAdmittingKernelEqualsTheReference) {
    draws d(2025);
    const float inf = std::numeric_limits<float>::infinity();
    // Ties of either sign of zero, NaNs of two patterns (the first input tap's wins), infinities.
    const float set[] = {0.0f, -0.0f, 1.0f, -1.0f, inf, -inf, kt::bitsToFloat(0x7fc00000u), kt::bitsToFloat(0xffc00001u)};
    int served = 0;
    const int calls = 500;
    for (int i = 0; i < calls; ++i) {
        const kt::poolCase t = drawPool(d);
        const kt::poolParams p = kt::paramsOf(t);
        SCOPED_TRACE("call " + std::to_string(i));
        std::vector<float> x = values(d, p.n * p.c * p.h * p.w, 0.0);
        const bool ties = d.chance(0.5);
        for (float& v : x)
            if (ties ? d.chance(0.6) : d.chance(0.05)) v = set[d.in(0, 7)];
        // All negative now and then: a padding tap taken as 0 would show.
        if (d.chance(0.2))
            for (float& v : x) v = -std::fabs(v) - 1.0f;
        std::vector<float> want(static_cast<size_t>(p.n * p.c * p.outH * p.outW));
        vexa::maxPoolReference(p, x.data(), want.data());
        served += kt::checkPoolKernels(p, x.data(), want.data()) > 0;
        if (HasFailure()) break;
    }
    EXPECT_GT(served, calls / 2);
}

}  // namespace
