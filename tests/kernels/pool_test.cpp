// The fast max pooling kernel against the reference loop, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "fastpaths.h"

namespace {

using kt::paramsOf;
using kt::poolCase;
using kt::poolParams;

// The calls the 3 x 3 stride-2 kernels are written for: each begin and end pad at most 1.
bool servable(const poolCase& t) {
    return t.k.h == 3 && t.k.w == 3 && t.stride.h == 2 && t.stride.w == 2 && t.dil.h == 1 && t.dil.w == 1 &&
           t.padBegin.h <= 1 && t.padBegin.w <= 1 && t.padEnd.h <= 1 && t.padEnd.w <= 1;
}

// Every kernel the call fits, at every level and thread count, and the dispatched one, against the
// reference on x; `fast` tells whether a kernel must serve the call. Returns the reference result.
std::vector<float> checkPool(const poolParams& p, const std::vector<float>& x, bool fast) {
    std::vector<float> want(static_cast<size_t>(p.n * p.c * p.outH * p.outW));
    vexa::maxPoolReference(p, x.data(), want.data());
    EXPECT_EQ(kt::checkPoolKernels(p, x.data(), want.data()) > 0, fast) << p;
    return want;
}

class MaxPoolFast : public ::testing::TestWithParam<poolCase> {};

// Seeded values with -0.0 and NaN sprinkled in, so NaN windows start both with and without it.
TEST_P(MaxPoolFast, BitIdenticalToReference) {
    const poolParams p = paramsOf(GetParam());
    const bool fast = servable(GetParam());
    checkPool(p, kt::randomValues(p.n * p.c * p.h * p.w, 31, 13), fast);
}

// All values negative: a window that reached a padding tap as 0 would show it.
TEST_P(MaxPoolFast, NegativeInputIgnoresPadding) {
    const poolParams p = paramsOf(GetParam());
    const bool fast = servable(GetParam());
    checkPool(p, kt::randomValues(p.n * p.c * p.h * p.w, 32, 0, -9.0f, -1.0f), fast);
}

// Values from a small set, so windows often hold equal maxima of either sign of zero (the earliest
// wins), NaN at every tap position, infinities and subnormals.
TEST_P(MaxPoolFast, TiesAndSpecials) {
    const poolParams p = paramsOf(GetParam());
    const bool fast = servable(GetParam());
    const float set[] = {0.0f, -0.0f, kt::bitsToFloat(0x7fc00000u), kt::bitsToFloat(0xffc00001u),
                         std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                         std::numeric_limits<float>::denorm_min(), -std::numeric_limits<float>::denorm_min(), 1.0f, -1.0f};
    std::mt19937 gen(33);
    std::vector<float> x(static_cast<size_t>(p.n * p.c * p.h * p.w));
    for (float& v : x) {
        const uint32_t r = gen();
        v = set[r % 16 < 6 ? r % 2 : 2 + (r >> 8) % 8];
    }
    checkPool(p, x, fast);
}


std::string caseName(const ::testing::TestParamInfo<poolCase>& info) { return info.param.name; }

// name, n, c, {h, w} of: input, kernel, stride, dilation, begin pads, end pads
const poolCase kCases[] = {
    {"p1_1x1", 1, 1, {1, 1}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"p1_2x2", 1, 1, {2, 2}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"p3_5x5", 1, 3, {5, 5}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"p2_15x15", 1, 2, {15, 15}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"p2_16x16", 1, 2, {16, 16}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"p2_17x17", 1, 2, {17, 17}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"p3_33x31", 2, 3, {33, 31}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"valid_9x13", 1, 3, {9, 13}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {0, 0}},
    {"endpad_8x12", 1, 3, {8, 12}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {1, 1}},
    {"beginonly_7x9", 1, 2, {7, 9}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {0, 0}},
    // Rows around the 16-output vector of the wide kernel: 15, 16, 17, 32, 33 outputs, loads that
    // end just inside or just past the row.
    {"w30_valid", 1, 2, {5, 31}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {0, 0}},
    {"w33_pad1", 1, 2, {6, 33}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"w34_endpad", 1, 2, {7, 34}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {1, 1}},
    {"w35_valid", 1, 2, {4, 35}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {0, 0}},
    {"w65_pad1", 2, 2, {9, 65}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"w66_endpad", 1, 3, {3, 66}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {1, 1}},
    {"w67_valid", 1, 2, {5, 67}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {0, 0}},
    {"tall_3x1", 1, 2, {3, 1}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    // Rows of up to 4 vectors keep their carries in registers: 48, 49, 64 and 65 outputs (the
    // last the row-by-row kernel again), rows whose last output's right tap lies in the row (16,
    // 48 outputs, valid), rows too short for plain loads of the inside rows (under 16 columns),
    // planes of 3 and 4 rows (no inside row, one inside row).
    {"w95_pad1", 1, 2, {7, 95}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"w97_pad1", 1, 2, {6, 97}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"w128_endpad", 2, 2, {5, 128}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {1, 1}},
    {"w127_pad1", 1, 2, {8, 127}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"w129_pad1", 1, 2, {5, 129}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"w33_valid", 1, 3, {7, 33}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {0, 0}},
    {"w97_valid", 1, 2, {5, 97}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {0, 0}},
    {"w13_endpad", 3, 2, {9, 13}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {1, 1}},
    {"w14_pad1", 1, 5, {11, 14}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"h3_w40", 2, 3, {3, 40}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"h4_w40", 1, 3, {4, 40}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {1, 1}},
    // The same for the 8-output vectors of AVX2 (up to 32 outputs): 24 and 25 outputs, a right
    // tap inside the row after the last output, inside rows just long enough for plain loads.
    {"w47_pad1", 1, 2, {9, 47}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"w49_pad1", 1, 2, {6, 49}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"w50_valid", 1, 3, {7, 50}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {0, 0}},
    {"w9_endpad", 1, 3, {9, 9}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {1, 1}},
    // Two planes per vector (at most 8 outputs, a row within 16 columns): odd plane counts (the
    // last plane alone), rows of 1 to 8 outputs in planes of 1 to 9 output rows, 16 columns with
    // and without a left pad (the latter no longer paired).
    {"pair_w15_pad1", 1, 5, {15, 15}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"pair_w16_endpad", 1, 7, {16, 16}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {1, 1}},
    {"pair_w3_tall", 2, 3, {17, 3}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"pair_w9_valid", 1, 4, {6, 9}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {0, 0}},
    {"pair_w14_begin", 3, 1, {5, 14}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {0, 0}},
    // Axes that differ, each served: pads 0 on top and 1 on the left (and the other way, and mixed
    // begin and end), through the pairs of short planes, rows of one to four vectors and long rows.
    {"pad0101_pair_w9", 1, 5, {9, 9}, {3, 3}, {2, 2}, {1, 1}, {0, 1}, {0, 1}},
    {"pad1010_pair_w14", 1, 3, {11, 14}, {3, 3}, {2, 2}, {1, 1}, {1, 0}, {1, 0}},
    {"pad0101_w33", 1, 2, {8, 33}, {3, 3}, {2, 2}, {1, 1}, {0, 1}, {0, 1}},
    {"pad1010_w40", 1, 2, {9, 40}, {3, 3}, {2, 2}, {1, 1}, {1, 0}, {1, 0}},
    {"pad1001_w97", 1, 2, {7, 97}, {3, 3}, {2, 2}, {1, 1}, {1, 0}, {0, 1}},
    {"pad0110_w130", 1, 2, {6, 130}, {3, 3}, {2, 2}, {1, 1}, {0, 1}, {1, 0}},
    {"pad0101_w61", 2, 2, {10, 61}, {3, 3}, {2, 2}, {1, 1}, {0, 1}, {0, 1}},
    // Axes that differ, not served: strides (2, 1) and (1, 2), also where the stride-1 axis has a
    // single output, a 3 x 2 window, dilation on one axis, a pad of 2 on one side.
    {"s21", 1, 2, {9, 9}, {3, 3}, {2, 1}, {1, 1}, {1, 1}, {1, 1}},
    {"s12", 1, 2, {9, 9}, {3, 3}, {1, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"s21_w3", 1, 2, {9, 3}, {3, 3}, {2, 1}, {1, 1}, {0, 0}, {0, 0}},  // one output column: a
    {"s12_h3", 1, 2, {3, 9}, {3, 3}, {1, 2}, {1, 1}, {0, 0}, {0, 0}},  // stride-2 geometry fits it
    {"k32", 1, 2, {9, 9}, {3, 2}, {2, 2}, {1, 1}, {1, 1}, {1, 1}},
    {"dil21", 1, 2, {11, 9}, {3, 3}, {2, 2}, {2, 1}, {0, 0}, {0, 0}},
    {"pad_end2_w", 1, 2, {9, 9}, {3, 3}, {2, 2}, {1, 1}, {1, 0}, {1, 2}},
    // Not served: another kernel or stride, pads of 2.
    {"k2s2", 1, 2, {8, 8}, {2, 2}, {2, 2}, {1, 1}, {0, 0}, {0, 0}},
    {"k3s1", 1, 2, {8, 8}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}},
    {"pad2", 1, 2, {9, 9}, {3, 3}, {2, 2}, {1, 1}, {2, 2}, {2, 2}},
};
INSTANTIATE_TEST_SUITE_P(Sweep, MaxPoolFast, ::testing::ValuesIn(kCases), caseName);
// The network's own pooling layers, from its generated description (automatic padding resolved).
INSTANTIATE_TEST_SUITE_P(Layers, MaxPoolFast, ::testing::ValuesIn(kt::networkPoolCases()), caseName);

// Hand-made windows (pads 1: window (oh, ow) covers rows 2oh-1 .. 2oh+1, columns 2ow-1 .. 2ow+1):
// a NaN as a window's first input tap propagates, a NaN met later is passed over.
TEST(MaxPoolFastNaN, FirstInputTapRule) {
    const float nan = kt::bitsToFloat(0x7fc00000u);
    const poolParams p = paramsOf({"nan", 1, 1, {5, 20}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}});
    std::vector<float> x(p.h * p.w);
    for (int64_t i = 0; i < p.h * p.w; ++i) x[i] = static_cast<float>(i % 7) - 3.0f;
    x[0 * 20 + 0] = nan;   // first input tap of window (0, 0)
    x[1 * 20 + 1] = nan;   // first of (1, 1); a later tap of (0, 1)
    x[1 * 20 + 3] = nan;   // first of (1, 2); a later tap of (0, 2)
    x[4 * 20 + 19] = nan;  // a later tap of (2, 9), whose window starts at (3, 17)
    x[2 * 20 + 10] = -0.0f;
    const auto want = checkPool(p, x, true);
    const auto at = [&](int64_t oh, int64_t ow) { return want[oh * p.outW + ow]; };
    EXPECT_TRUE(std::isnan(at(0, 0)) && std::isnan(at(1, 1)) && std::isnan(at(1, 2)));
    EXPECT_FALSE(std::isnan(at(0, 1)) || std::isnan(at(0, 2)) || std::isnan(at(2, 9)));
}

}  // namespace

namespace {

// The network's poolings, with SAME_UPPER geometry computed as the MaxPool operator does.
TEST(MaxPoolDispatch, ServesEveryPoolingOfTheNetwork) {
    for (const auto& [c, in] : std::vector<std::pair<int64_t, int64_t>>{{128, 125}, {256, 63}, {728, 32}, {1024, 16}}) {
        const vexa::spatial::sameAxis a = vexa::spatial::samePadding(in, 3, 1, 2, true);
        poolParams p;
        p.n = 1, p.c = c, p.h = p.w = in, p.outH = p.outW = a.out;
        p.kH = p.kW = 3, p.strideH = p.strideW = 2, p.padTop = p.padLeft = a.begin;
        EXPECT_EQ(a.out, (in + 1) / 2);
        EXPECT_NE(vexa::kernels::pickMaxPool(p), nullptr) << p;
    }
}

}  // namespace
