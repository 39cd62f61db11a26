// Fast convolution kernels against the reference loop, bit for bit, on shapes where SIMD code
// breaks and on the network's own layers.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>

#include "check.h"
#include "kernels/dispatch"
#include "operators/Conv"

namespace {

using vexa::kernels::convKernel;
using vexa::kernels::convParams;

struct convCase {
    const char* name;
    int64_t n, c, h, w, m, k, stride, padBegin, padEnd, group;
    bool bias;
};

convParams paramsOf(const convCase& t) {
    convParams p;
    p.n = t.n, p.c = t.c, p.h = t.h, p.w = t.w, p.m = t.m;
    p.kH = p.kW = t.k;
    p.strideH = p.strideW = t.stride;
    p.padTop = p.padLeft = t.padBegin;
    p.outH = (t.h + t.padBegin + t.padEnd - t.k) / t.stride + 1;
    p.outW = (t.w + t.padBegin + t.padEnd - t.k) / t.stride + 1;
    p.group = t.group, p.cPerGroup = t.c / t.group, p.mPerGroup = t.m / t.group;
    p.hasBias = t.bias;
    return p;
}

// Each kernel with the predicate that says which calls it serves.
struct convVariant {
    const char* name;
    bool (*fits)(const convParams&);
    convKernel scalar, avx2, avx512;  // avx512 may be absent
};
const convVariant kVariants[] = {
    {"gemm", vexa::kernels::gemm::fits, vexa::kernels::scalar::convGemm, vexa::kernels::avx2::convGemm, nullptr},
    {"gemm wide", vexa::kernels::gemm::fits, vexa::kernels::scalar::convGemmWide, nullptr,
     vexa::kernels::avx512::convGemm},
    {"depthwise", vexa::kernels::depthwise::fits, vexa::kernels::scalar::convDepthwise3x3,
     vexa::kernels::avx2::convDepthwise3x3, vexa::kernels::avx512::convDepthwise3x3},
};

class ConvFast : public ::testing::TestWithParam<convCase> {};

TEST_P(ConvFast, BitIdenticalToReference) {
    const convParams p = paramsOf(GetParam());
    const int64_t xCount = p.n * p.c * p.h * p.w, wCount = p.m * p.cPerGroup * p.kH * p.kW;
    const int64_t yCount = p.n * p.m * p.outH * p.outW;
    // Inputs with -0.0 and NaN sprinkled in; weights and bias plain.
    const auto x = kt::randomValues(xCount, 11, 997);
    const auto w = kt::randomValues(wCount, 12);
    // Without a bias the operator passes no bias buffer at all.
    const auto bValues = kt::randomValues(p.m, 13);
    const float* b = p.hasBias ? bValues.data() : nullptr;
    std::vector<float> want(static_cast<size_t>(yCount));
    vexa::convReference(p, x.data(), w.data(), b, want.data());

    std::ostringstream params;
    params << p;
    const auto where = [&](int64_t i) {
        std::ostringstream os;
        os << "n " << i / (p.m * p.outH * p.outW) << ", m " << i / (p.outH * p.outW) % p.m << ", oh "
           << i / p.outW % p.outH << ", ow " << i % p.outW;
        return os.str();
    };

    int served = 0;
    for (const convVariant& v : kVariants) {
        if (!v.fits(p)) continue;
        ++served;
        const std::pair<const char*, convKernel> sets[] = {
            {"scalar", v.scalar},
            {"avx2", vexa::kernels::cpu().avx2 ? v.avx2 : nullptr},
            {"avx512", vexa::kernels::cpu().avx512 ? v.avx512 : nullptr},
        };
        for (const auto& [set, kernel] : sets) {
            if (!kernel) continue;
            for (const int threads : kt::threadCounts()) {
                SCOPED_TRACE(std::string(v.name) + " " + set + ", threads " + std::to_string(threads));
                kt::setThreads(threads);
                kt::guarded y(yCount);
                kernel(p, x.data(), w.data(), b, y.data());
                EXPECT_EQ(y.guardHit(), -1) << "guard band overwritten; " << params.str();
                const std::string bad = kt::firstMismatch(y.data(), want.data(), yCount, where, params.str());
                EXPECT_TRUE(bad.empty()) << bad;
            }
        }
    }
    kt::setThreads(kt::threadCounts().back());
    // The dispatch serves exactly the calls some kernel fits, and its choice is exact as well.
    const convKernel picked = vexa::kernels::pickConv(p);
    EXPECT_EQ(picked != nullptr, served > 0) << params.str();
    if (picked) {
        kt::guarded y(yCount);
        picked(p, x.data(), w.data(), b, y.data());
        EXPECT_EQ(y.guardHit(), -1);
        const std::string bad = kt::firstMismatch(y.data(), want.data(), yCount, where, params.str());
        EXPECT_TRUE(bad.empty()) << "picked kernel: " << bad;
    }
}

void PrintTo(const convCase& c, std::ostream* os) { *os << c.name; }

std::string caseName(const ::testing::TestParamInfo<convCase>& info) { return info.param.name; }

// name, n, c, h, w, m, k, stride, padBegin, padEnd, group, bias
const convCase kCases[] = {
    // 1x1 pointwise: channels and pixels around the 6 x 16 tile and the 8-float lane.
    {"pw_1x1_c1_m1", 1, 1, 1, 1, 1, 1, 1, 0, 0, 1, true},
    {"pw_c7_m5_px15", 1, 7, 3, 5, 5, 1, 1, 0, 0, 1, true},
    {"pw_c8_m6_px16", 1, 8, 4, 4, 6, 1, 1, 0, 0, 1, true},
    {"pw_c9_m7_px17", 1, 9, 1, 17, 7, 1, 1, 0, 0, 1, true},
    {"pw_c17_m13_px33", 1, 17, 3, 11, 13, 1, 1, 0, 0, 1, false},
    {"pw_c31_m12_px31", 1, 31, 31, 1, 12, 1, 1, 0, 0, 1, true},
    {"pw_batch2_c5_m11", 2, 5, 7, 7, 11, 1, 1, 0, 0, 1, true},
    {"pw_c64_m19_px289", 1, 64, 17, 17, 19, 1, 1, 0, 0, 1, true},
    // Channel counts around the 14-row tiles: whole 14s, a whole 6-row rest, 6-row rests with a
    // padded one, the copied rows of a 1024-channel input with a padded rest.
    {"pw_c10_m18_px40", 1, 10, 5, 8, 18, 1, 1, 0, 0, 1, true},
    {"pw_c12_m28_px32", 1, 12, 4, 8, 28, 1, 1, 0, 0, 1, false},
    {"pw_c8_m20_px33", 1, 8, 3, 11, 20, 1, 1, 0, 0, 1, true},
    {"pw_c6_m25_px31", 1, 6, 1, 31, 25, 1, 1, 0, 0, 1, true},
    {"pw_c1024_m17_px9", 1, 1024, 3, 3, 17, 1, 1, 0, 0, 1, true},
    // Either side of the 64-pixel limit of the few-pixel tiles.
    {"pw_c9_m13_px64", 1, 9, 8, 8, 13, 1, 1, 0, 0, 1, true},
    {"pw_c9_m13_px65", 1, 9, 5, 13, 13, 1, 1, 0, 0, 1, true},
    // Either side of the 64 products per output that also take them, with a partial last block;
    // longer sums the same way.
    {"pw_c63_m13_px65", 1, 63, 5, 13, 13, 1, 1, 0, 0, 1, true},
    {"pw_c64_m13_px65", 1, 64, 5, 13, 13, 1, 1, 0, 0, 1, true},
    {"pw_c511_m13_px65", 1, 511, 5, 13, 13, 1, 1, 0, 0, 1, true},
    {"pw_c512_m13_px65", 1, 512, 5, 13, 13, 1, 1, 0, 0, 1, true},
    {"d3_c57_m8_s1_11x12", 1, 57, 11, 12, 8, 3, 1, 0, 0, 1, false},
    // Chunks of pixel blocks: a plain 1x1 with few weights (M x K at most 16 Ki) in quarter-size
    // chunks, each prefetching the next one's input, over several chunks with a partial last block
    // (and a batch); either side of 16 Ki with several chunks; the 6 x 64 tiles' chunks with a
    // partial last chunk.
    {"pw_chunks_batch2_c64_m20_40x41", 2, 64, 40, 41, 20, 1, 1, 0, 0, 1, true},
    {"pw_chunks_c128_m128_47x47", 1, 128, 47, 47, 128, 1, 1, 0, 0, 1, false},
    {"pw_chunks_c128_m129_47x47", 1, 128, 47, 47, 129, 1, 1, 0, 0, 1, true},
    {"pw_chunks_c512_m13_11x60", 1, 512, 11, 60, 13, 1, 1, 0, 0, 1, true},
    // Strided 1x1 shortcut, even and odd extents.
    {"sc_c3_m7_5x5", 1, 3, 5, 5, 7, 1, 2, 0, 0, 1, true},
    {"sc_c9_m6_8x8", 1, 9, 8, 8, 6, 1, 2, 0, 0, 1, true},
    {"sc_c13_m17_11x9", 2, 13, 11, 9, 17, 1, 2, 0, 0, 1, false},
    // Runs of 21 outputs, the last one ending at the input's last value: the last vector of a run
    // (8 or 16 outputs from twice as many inputs) must not read past it. Both tile families.
    {"sc_c2_m5_41x41", 1, 2, 41, 41, 5, 1, 2, 0, 0, 1, true},
    {"sc_c64_m7_41x41", 1, 64, 41, 41, 7, 1, 2, 0, 0, 1, false},
    // Dense 3x3 without padding.
    {"d3_c1_m1_3x3", 1, 1, 3, 3, 1, 3, 1, 0, 0, 1, true},
    {"d3_c3_m7_s2_9x11", 1, 3, 9, 11, 7, 3, 2, 0, 0, 1, true},
    // Stride 2 whose last tap is the input's last value: the vector pick must not read past it.
    {"d3_c2_m5_s2_9x9", 1, 2, 9, 9, 5, 3, 2, 0, 0, 1, true},
    {"d3_c5_m13_s1_10x7", 1, 5, 10, 7, 13, 3, 1, 0, 0, 1, false},
    {"d3_c32_m64_s1_20x19", 1, 32, 20, 19, 64, 3, 1, 0, 0, 1, true},
    // Runs of exactly 16 and of 15 outputs: whole vectors only, or (8-float vectors) a last vector
    // overlapping the one before.
    {"d3_c3_m5_s1_18x18", 1, 3, 18, 18, 5, 3, 1, 0, 0, 1, true},
    {"d3_c3_m5_s1_18x17", 1, 3, 18, 17, 5, 3, 1, 0, 0, 1, false},
    {"d2_c4_m5_s3_13x13", 1, 4, 13, 13, 5, 2, 3, 0, 0, 1, true},
    // Depthwise 3x3, pads 1 (and the valid and one-sided variants): widths around the lane.
    {"dw_c1_1x1", 1, 1, 1, 1, 1, 3, 1, 1, 1, 1, false},
    {"dw_c3_7x7", 1, 3, 7, 7, 3, 3, 1, 1, 1, 3, false},
    {"dw_c2_5x8", 1, 2, 5, 8, 2, 3, 1, 1, 1, 2, false},
    {"dw_c5_9x9", 1, 5, 9, 9, 5, 3, 1, 1, 1, 5, true},
    {"dw_c4_3x17", 2, 4, 3, 17, 4, 3, 1, 1, 1, 4, false},
    {"dw_c7_13x31", 1, 7, 13, 31, 7, 3, 1, 1, 1, 7, false},
    {"dw_valid_c3_6x11", 1, 3, 6, 11, 3, 3, 1, 0, 0, 3, false},
    {"dw_endpad_c3_6x10", 1, 3, 6, 10, 3, 3, 1, 0, 1, 3, false},
    // Row blocking (several output rows per pass, a remainder strip) and the column paths: an
    // 8 x 8 plane, a 16-wide row, the left edge of wider rows, two-vector blocks and the masked right edge.
    {"dw_c3_8x8", 2, 3, 8, 8, 3, 3, 1, 1, 1, 3, true},
    {"dw_c3_11x16", 1, 3, 11, 16, 3, 3, 1, 1, 1, 3, true},
    {"dw_c2_19x15", 1, 2, 19, 15, 2, 3, 1, 1, 1, 2, false},
    {"dw_c2_6x18", 1, 2, 6, 18, 2, 3, 1, 1, 1, 2, false},
    {"dw_c2_10x33", 1, 2, 10, 33, 2, 3, 1, 1, 1, 2, true},
    {"dw_c3_13x49", 2, 3, 13, 49, 3, 3, 1, 1, 1, 3, false},
    {"dw_c2_8x80", 1, 2, 8, 80, 2, 3, 1, 1, 1, 2, false},
    {"dw_valid_c2_9x40", 1, 2, 9, 40, 2, 3, 1, 0, 0, 2, true},
    {"dw_beginpad_c2_7x16", 1, 2, 7, 16, 2, 3, 1, 1, 0, 2, false},
    {"dw_beginpad_c2_9x37", 1, 2, 9, 37, 2, 3, 1, 1, 0, 2, false},
    // Calls no kernel serves: padding taps in a dense convolution, groups, depthwise stride 2.
    {"padded_3x3", 1, 4, 6, 6, 5, 3, 1, 1, 1, 1, true},
    {"grouped_1x1", 1, 4, 5, 5, 6, 1, 1, 0, 0, 2, true},
    {"dw_stride2", 1, 4, 9, 9, 4, 3, 2, 1, 1, 4, false},
    {"dw_pad2", 1, 4, 9, 9, 4, 3, 1, 2, 2, 4, false},
    // The network's own layers.
    {"net_block1_conv1", 1, 3, 256, 256, 32, 3, 2, 0, 0, 1, true},
    {"net_conv2d", 1, 64, 125, 125, 128, 1, 2, 0, 0, 1, true},
    {"net_conv2d_1", 1, 128, 63, 63, 256, 1, 2, 0, 0, 1, true},
    {"net_conv2d_2", 1, 256, 32, 32, 728, 1, 2, 0, 0, 1, true},
    {"net_conv2d_3", 1, 728, 16, 16, 1024, 1, 2, 0, 0, 1, true},
    {"net_pw_728_728_16", 1, 728, 16, 16, 728, 1, 1, 0, 0, 1, true},
    {"net_pw_1024_1536_8", 1, 1024, 8, 8, 1536, 1, 1, 0, 0, 1, true},
    {"net_dw_64_125", 1, 64, 125, 125, 64, 3, 1, 1, 1, 64, false},
    {"net_dw_128_63", 1, 128, 63, 63, 128, 3, 1, 1, 1, 128, false},
    {"net_dw_256_32", 1, 256, 32, 32, 256, 3, 1, 1, 1, 256, false},
    {"net_dw_728_16", 1, 728, 16, 16, 728, 3, 1, 1, 1, 728, false},
    {"net_dw_1536_8", 1, 1536, 8, 8, 1536, 3, 1, 1, 1, 1536, false},
};
INSTANTIATE_TEST_SUITE_P(Sweep, ConvFast, ::testing::ValuesIn(kCases), caseName);

// The remaining network layers: the reference loop alone needs seconds for them.
const convCase kLongCases[] = {
    {"net_block1_conv2", 1, 32, 127, 127, 64, 3, 1, 0, 0, 1, true},
    {"net_pw_64_128_125", 1, 64, 125, 125, 128, 1, 1, 0, 0, 1, true},
    {"net_pw_128_128_125", 1, 128, 125, 125, 128, 1, 1, 0, 0, 1, true},
    {"net_pw_128_256_63", 1, 128, 63, 63, 256, 1, 1, 0, 0, 1, true},
    {"net_pw_256_256_63", 1, 256, 63, 63, 256, 1, 1, 0, 0, 1, true},
    {"net_pw_256_728_32", 1, 256, 32, 32, 728, 1, 1, 0, 0, 1, true},
    {"net_pw_728_728_32", 1, 728, 32, 32, 728, 1, 1, 0, 0, 1, true},
    {"net_pw_728_1024_16", 1, 728, 16, 16, 1024, 1, 1, 0, 0, 1, true},
    {"net_pw_1536_2048_8", 1, 1536, 8, 8, 2048, 1, 1, 0, 0, 1, true},
};
INSTANTIATE_TEST_SUITE_P(Long, ConvFast, ::testing::ValuesIn(kLongCases), caseName);

}  // namespace

namespace {

// Infinite and NaN weights: a padding tap may not be taken as w * 0 there (inf * 0 is NaN), so
// such channels must still skip it. Channel 0 plain, 1 has +inf at a corner, 2 -inf in the
// middle, 3 a NaN; the input is all finite.
TEST(DepthwiseFast, NonFiniteWeightsSkipPaddingTaps) {
    convCase t{"dw", 1, 4, 9, 10, 4, 3, 1, 1, 1, 4, true};
    const convParams p = paramsOf(t);
    const auto x = kt::randomValues(p.c * p.h * p.w, 21);
    auto w = kt::randomValues(p.c * 9, 22);
    w[9 + 0] = std::numeric_limits<float>::infinity();
    w[18 + 4] = -std::numeric_limits<float>::infinity();
    w[27 + 8] = kt::bitsToFloat(0x7fc00000u);
    const auto b = kt::randomValues(p.m, 23);
    const int64_t yCount = p.m * p.outH * p.outW;
    std::vector<float> want(static_cast<size_t>(yCount));
    vexa::convReference(p, x.data(), w.data(), b.data(), want.data());
    ASSERT_TRUE(std::isinf(want[p.outH * p.outW + p.outW + 1]));  // channel 1 away from the border
    for (const auto kernel : {vexa::kernels::scalar::convDepthwise3x3, vexa::kernels::avx2::convDepthwise3x3,
                              vexa::kernels::avx512::convDepthwise3x3}) {
        if (kernel == vexa::kernels::avx2::convDepthwise3x3 && !vexa::kernels::cpu().avx2) continue;
        if (kernel == vexa::kernels::avx512::convDepthwise3x3 && !vexa::kernels::cpu().avx512) continue;
        kt::guarded y(yCount);
        kernel(p, x.data(), w.data(), b.data(), y.data());
        EXPECT_EQ(y.guardHit(), -1);
        std::ostringstream params;
        params << p;
        const auto where = [&](int64_t i) {
            return "m " + std::to_string(i / (p.outH * p.outW)) + ", oh " + std::to_string(i / p.outW % p.outH) +
                   ", ow " + std::to_string(i % p.outW);
        };
        const std::string bad = kt::firstMismatch(y.data(), want.data(), yCount, where, params.str());
        EXPECT_TRUE(bad.empty()) << bad;
    }
}

// Inputs dense with infinities, NaNs, signed zeros and subnormals, so that every path of the
// kernels (row blocks, edges, lane shifts) sees them at its borders; the weights hold a subnormal
// and a negative zero. A product or sum taken in another order, or a padding tap taken as anything
// but +0, shows in the bits. The input NaNs are the processor's default NaN, the one inf * 0 and
// inf - inf give: when two NaNs of different bits meet in an add, which one comes out depends on
// the operand order the compiler picked, in the reference loop as well.
TEST(DepthwiseFast, SpecialInputValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {inf, -inf, kt::bitsToFloat(0xffc00000u), -0.0f, 0.0f,
                              kt::bitsToFloat(0x00000001u), kt::bitsToFloat(0x807fffffu), 3.0e38f, -1.5e-38f};
    const convCase cases[] = {
        {"dw", 1, 3, 9, 16, 3, 3, 1, 1, 1, 3, true},  {"dw", 1, 2, 13, 37, 2, 3, 1, 1, 1, 2, true},
        {"dw", 1, 2, 8, 8, 2, 3, 1, 1, 1, 2, true},   {"dw", 1, 2, 7, 70, 2, 3, 1, 1, 1, 2, false},
        {"dw", 1, 2, 6, 21, 2, 3, 1, 0, 0, 2, true},
    };
    for (const convCase& t : cases) {
        const convParams p = paramsOf(t);
        std::ostringstream params;
        params << p;
        SCOPED_TRACE(params.str());
        auto x = kt::randomValues(p.c * p.h * p.w, 31, 0, -4.0f, 4.0f);
        std::mt19937 gen(32);
        for (float& v : x)
            if (gen() % 4 == 0) v = specials[gen() % std::size(specials)];
        auto w = kt::randomValues(p.c * 9, 33);
        w[1] = kt::bitsToFloat(0x00400000u);
        w[5] = -0.0f;
        const auto b = kt::randomValues(p.m, 34);
        const float* bias = p.hasBias ? b.data() : nullptr;
        const int64_t yCount = p.m * p.outH * p.outW;
        std::vector<float> want(static_cast<size_t>(yCount));
        vexa::convReference(p, x.data(), w.data(), bias, want.data());
        const auto where = [&](int64_t i) {
            return "m " + std::to_string(i / (p.outH * p.outW)) + ", oh " + std::to_string(i / p.outW % p.outH) +
                   ", ow " + std::to_string(i % p.outW);
        };
        for (const auto kernel : {vexa::kernels::scalar::convDepthwise3x3, vexa::kernels::avx2::convDepthwise3x3,
                                  vexa::kernels::avx512::convDepthwise3x3}) {
            if (kernel == vexa::kernels::avx2::convDepthwise3x3 && !vexa::kernels::cpu().avx2) continue;
            if (kernel == vexa::kernels::avx512::convDepthwise3x3 && !vexa::kernels::cpu().avx512) continue;
            kt::guarded y(yCount);
            kernel(p, x.data(), w.data(), bias, y.data());
            EXPECT_EQ(y.guardHit(), -1);
            const std::string bad = kt::firstMismatch(y.data(), want.data(), yCount, where, params.str());
            EXPECT_TRUE(bad.empty()) << bad;
        }
    }
}

}  // namespace

namespace {

// The network's convolutions, with params made as the Conv operator makes them from the node
// attributes: every one of them must get a fast kernel.
TEST(ConvDispatch, ServesEveryConvolutionOfTheNetwork) {
    struct layer {
        const char* name;
        vexa::INDEX c, h, m, k;
        const char* autoPad;
        int group;
        std::vector<int> pads, strides;
        bool bias;
    };
    const std::vector<layer> layers = {
        {"block1_conv1", 3, 256, 32, 3, "VALID", 1, {}, {2, 2}, true},
        {"block1_conv2", 32, 127, 64, 3, "VALID", 1, {}, {1, 1}, true},
        {"conv2d", 64, 125, 128, 1, "NOTSET", 1, {0, 0, 0, 0}, {2, 2}, true},
        {"conv2d_3", 728, 16, 1024, 1, "NOTSET", 1, {0, 0, 0, 0}, {2, 2}, true},
        {"block2_sepconv10", 64, 125, 64, 3, "NOTSET", 64, {1, 1, 1, 1}, {1, 1}, false},
        {"block14_sepconv20", 1536, 8, 1536, 3, "NOTSET", 1536, {1, 1, 1, 1}, {1, 1}, false},
        {"block2_sepconv11", 64, 125, 128, 1, "NOTSET", 1, {}, {1, 1}, true},
        {"block5_sepconv11", 728, 16, 728, 1, "NOTSET", 1, {}, {1, 1}, true},
        {"block14_sepconv21", 1536, 8, 2048, 1, "NOTSET", 1, {}, {1, 1}, true},
    };
    for (const layer& l : layers) {
        const std::vector<vexa::INDEX> xShape = {1, l.c, l.h, l.h};
        const std::vector<vexa::INDEX> wShape = {l.m, l.c / vexa::INDEX(l.group), l.k, l.k};
        const std::vector<int> kernel = {int(l.k), int(l.k)};
        const convParams p =
            vexa::makeConvParams(xShape, wShape, l.bias, l.autoPad, {1, 1}, l.group, kernel, l.pads, l.strides);
        EXPECT_NE(vexa::kernels::pickConv(p), nullptr) << l.name << ": " << p;
    }
}

}  // namespace
