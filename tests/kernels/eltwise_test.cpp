// Relu, Add (alone and with its Relu folded) and channel-first Transpose kernels against the
// operators' reference loops, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include "check.h"
#include "kernels/dispatch"
#include "kernels/eltwise"
#include "operators/Add"
#include "operators/Relu"
#include "operators/Transpose"

namespace {

using lim = std::numeric_limits<float>;

// Seeded values with every special the comparisons and sums treat apart placed early, so the
// vector body and the scalar tail both meet them.
std::vector<float> specialValues(int64_t n, uint32_t seed) {
    auto v = kt::randomValues(n, seed, 0, -4.0f, 4.0f);
    const float specials[] = {kt::bitsToFloat(0x7fc00000u), -0.0f, 0.0f, lim::denorm_min(), -lim::denorm_min(),
                              -lim::min(), lim::infinity(), -lim::infinity(), -lim::max(), lim::max()};
    for (int64_t i = 0; i < n; ++i)
        if (i % 5 == 0) v[i] = specials[(i / 5 + seed) % 10];
    return v;
}

std::string flat(int64_t i) { return "i " + std::to_string(i); }

// Element counts around the 8-float lane, the 16- and 32-float unrolled bodies and the 16 Ki
// thread span, and the network's largest Relu.
const int64_t kCounts[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 79, 16383, 16384, 16385, 3 * 16384 + 5, 32 * 127 * 127};

struct elementVariant {
    const char* name;
    vexa::kernels::reluKernel relu;
    vexa::kernels::addKernel add;
    vexa::kernels::addKernel addRelu;
    bool avx2;
};
const elementVariant kElementVariants[] = {
    {"scalar", vexa::kernels::scalar::relu, vexa::kernels::scalar::addSameShape, vexa::kernels::scalar::addReluSameShape,
     false},
    {"avx2", vexa::kernels::avx2::relu, vexa::kernels::avx2::addSameShape, vexa::kernels::avx2::addReluSameShape, true},
};

TEST(ReluFast, BitIdenticalToReference) {
    ASSERT_NE(vexa::kernels::pickRelu(), nullptr);
    for (const int64_t n : kCounts) {
        const auto x = specialValues(n, 41);
        std::vector<float> want(static_cast<size_t>(n));
        vexa::reluReference(x.data(), want.data(), static_cast<vexa::INDEX>(n));
        for (const auto& v : kElementVariants) {
            if (v.avx2 && !vexa::kernels::cpu().avx2) continue;
            for (const int threads : kt::threadCounts()) {
                kt::setThreads(threads);
                kt::guarded y(n);
                v.relu(x.data(), y.data(), n);
                const std::string ctx = std::string(v.name) + ", n " + std::to_string(n) + ", threads " + std::to_string(threads);
                EXPECT_EQ(y.guardHit(), -1) << ctx;
                const std::string bad = kt::firstMismatch(y.data(), want.data(), n, flat, ctx);
                EXPECT_TRUE(bad.empty()) << bad;
            }
        }
    }
}

// The cases that tell the operand orders of max apart, checked against literal results.
TEST(ReluFast, SignsAndNaN) {
    const float x[9] = {-1.5f, 0.0f, 2.0f, -0.0f, kt::bitsToFloat(0x7fc00000u), -lim::denorm_min(), lim::denorm_min(),
                        -lim::infinity(), kt::bitsToFloat(0xffc00001u)};
    const uint32_t want[9] = {0, 0, 0x40000000u, 0x80000000u, 0x7fc00000u, 0, 1, 0, 0xffc00001u};
    for (const auto& v : kElementVariants) {
        if (v.avx2 && !vexa::kernels::cpu().avx2) continue;
        // The nine values over and over, 33 in all: every value through the 32- and 8-float vector
        // bodies and the last through the tail; then each value alone in full vectors.
        float xs[33], y[33];
        for (int i = 0; i < 33; ++i) xs[i] = x[i % 9];
        v.relu(xs, y, 33);
        for (int i = 0; i < 33; ++i) EXPECT_EQ(std::bit_cast<uint32_t>(y[i]), want[i % 9]) << v.name << " at " << i;
        float many[16], out[16];
        for (int i = 0; i < 9; ++i) {
            std::fill(many, many + 16, x[i]);
            v.relu(many, out, 16);
            EXPECT_EQ(std::bit_cast<uint32_t>(out[3]), want[i]) << v.name << " vector, value " << i;
        }
    }
}

TEST(AddFast, BitIdenticalToReference) {
    ASSERT_NE(vexa::kernels::pickAdd(), nullptr);
    for (const int64_t n : kCounts) {
        const auto a = specialValues(n, 42), b = specialValues(n, 43);
        std::vector<float> want(static_cast<size_t>(n));
        vexa::addReference(a.data(), b.data(), want.data(), static_cast<vexa::INDEX>(n));
        for (const auto& v : kElementVariants) {
            if (v.avx2 && !vexa::kernels::cpu().avx2) continue;
            for (const int threads : kt::threadCounts()) {
                kt::setThreads(threads);
                kt::guarded y(n);
                v.add(a.data(), b.data(), y.data(), n);
                const std::string ctx = std::string(v.name) + ", n " + std::to_string(n) + ", threads " + std::to_string(threads);
                EXPECT_EQ(y.guardHit(), -1) << ctx;
                const std::string bad = kt::firstMismatch(y.data(), want.data(), n, flat, ctx);
                EXPECT_TRUE(bad.empty()) << bad;
            }
        }
    }
}

// Operands whose every fifth element is a special, a's running through the table once per ten
// specials and b's once per hundred, so every pair of specials (-0.0 with -0.0, NaN with either
// sign, infinities of both signs) is summed; the rest seeded in [-4, 4], about half the sums
// negative.
std::pair<std::vector<float>, std::vector<float>> specialPairs(int64_t n, uint32_t seed) {
    auto a = kt::randomValues(n, seed, 0, -4.0f, 4.0f), b = kt::randomValues(n, seed + 1, 0, -4.0f, 4.0f);
    const float specials[] = {kt::bitsToFloat(0x7fc00000u), -0.0f, 0.0f, lim::denorm_min(), -lim::denorm_min(),
                              kt::bitsToFloat(0xffc00001u), lim::infinity(), -lim::infinity(), -lim::max(), lim::max()};
    for (int64_t i = 0; i < n; i += 5) {
        a[i] = specials[(i / 5) % 10];
        b[i] = specials[(i / 50) % 10];
    }
    return {a, b};
}

// Empty when got has want's bits, except where both operands are NaNs of different bits: which
// one a sum keeps follows the instruction's operand order, which the compiler may swap (the Add's
// own paths differ there), so there only a NaN is required.
std::string addMismatch(const float* a, const float* b, const float* got, const float* want, int64_t n,
                        const std::string& ctx) {
    for (int64_t i = 0; i < n; ++i) {
        const bool twoNaNs = std::isnan(a[i]) && std::isnan(b[i]) && std::bit_cast<uint32_t>(a[i]) != std::bit_cast<uint32_t>(b[i]);
        if (twoNaNs ? std::isnan(got[i]) : std::bit_cast<uint32_t>(got[i]) == std::bit_cast<uint32_t>(want[i])) continue;
        return kt::firstMismatch(got + i, want + i, 1, [i](int64_t) { return flat(i); }, ctx);
    }
    return {};
}

// The folded form against the two nodes it replaces: on each path against that path's Add then
// its Relu, bit for bit; and against the references' Add then Relu.
TEST(AddReluFast, BitIdenticalToAddThenRelu) {
    ASSERT_NE(vexa::kernels::pickAdd(true), nullptr);
    EXPECT_NE(vexa::kernels::pickAdd(true), vexa::kernels::pickAdd(false));
    for (const int64_t n : kCounts) {
        const auto [a, b] = specialPairs(n, 45);
        const auto un = static_cast<vexa::INDEX>(n);
        std::vector<float> sum(static_cast<size_t>(n)), want(static_cast<size_t>(n));
        vexa::addReference(a.data(), b.data(), sum.data(), un);
        vexa::reluReference(sum.data(), want.data(), un);
        kt::guarded ref(n);
        vexa::addReference(a.data(), b.data(), ref.data(), un, true);
        EXPECT_EQ(ref.guardHit(), -1);
        const std::string refBad = kt::firstMismatch(ref.data(), want.data(), n, flat, "reference, n " + std::to_string(n));
        EXPECT_TRUE(refBad.empty()) << refBad;
        for (const auto& v : kElementVariants) {
            if (v.avx2 && !vexa::kernels::cpu().avx2) continue;
            std::vector<float> pathSum(static_cast<size_t>(n)), pathWant(static_cast<size_t>(n));
            v.add(a.data(), b.data(), pathSum.data(), n);
            v.relu(pathSum.data(), pathWant.data(), n);
            for (const int threads : kt::threadCounts()) {
                kt::setThreads(threads);
                kt::guarded y(n);
                v.addRelu(a.data(), b.data(), y.data(), n);
                const std::string ctx = std::string(v.name) + ", n " + std::to_string(n) + ", threads " + std::to_string(threads);
                EXPECT_EQ(y.guardHit(), -1) << ctx;
                const std::string bad = kt::firstMismatch(y.data(), pathWant.data(), n, flat, ctx + ", its own Add then Relu");
                EXPECT_TRUE(bad.empty()) << bad;
                const std::string refOff = addMismatch(a.data(), b.data(), y.data(), want.data(), n, ctx + ", the references");
                EXPECT_TRUE(refOff.empty()) << refOff;
            }
        }
    }
}

// Literal results for the sums that tell a right fold from a wrong one: the Relu of one operand
// instead of the sum, max with its operands swapped (NaN and -0.0 become +0), a sum rounded
// more than once.
TEST(AddReluFast, SignsNaNAndOperands) {
    const float tiny = 5.9604645e-08f;  // 2^-24: 1 + tiny rounds to 1
    struct row {
        float a, b;
        uint32_t want;
    };
    const row rows[] = {
        {-0.0f, -0.0f, 0x80000000u},  // -0.0 sum kept
        {-0.0f, 0.0f, 0},
        {-1.0f, 0.5f, 0},             // not Relu(a) + b
        {0.5f, -1.0f, 0},             // not a + Relu(b)
        {-1.0f, 3.0f, 0x40000000u},   // 2, not 3
        {3.0f, -1.0f, 0x40000000u},
        {kt::bitsToFloat(0x7fc00000u), -1.0f, 0x7fc00000u},
        {-1.0f, kt::bitsToFloat(0xffc00001u), 0xffc00001u},
        {lim::infinity(), -lim::infinity(), 0xffc00000u},  // the NaN the sum makes
        {-lim::denorm_min(), 0.0f, 0},
        {lim::denorm_min(), -0.0f, 1},
        {-lim::max(), -lim::max(), 0},                      // -inf
        {lim::max(), lim::max(), 0x7f800000u},
        {1.0f, tiny, 0x3f800000u},
        {-1.0f, -tiny, 0},
    };
    constexpr int kRows = sizeof rows / sizeof rows[0];
    // The rows over and over, 41 in all: through the 16- and 8-float vector bodies and the tail.
    constexpr int kLen = 41;
    float a[kLen], b[kLen], y[kLen];
    for (int i = 0; i < kLen; ++i) {
        a[i] = rows[i % kRows].a;
        b[i] = rows[i % kRows].b;
    }
    const auto check = [&](const char* name) {
        for (int i = 0; i < kLen; ++i)
            EXPECT_EQ(std::bit_cast<uint32_t>(y[i]), rows[i % kRows].want) << name << " at " << i << ", row " << i % kRows;
    };
    vexa::addReference(a, b, y, kLen, true);
    check("reference");
    for (const auto& v : kElementVariants) {
        if (v.avx2 && !vexa::kernels::cpu().avx2) continue;
        v.addRelu(a, b, y, kLen);
        check(v.name);
    }
}

struct addReluCase {
    const char* name;
    std::vector<vexa::INDEX> a, b;
};
void PrintTo(const addReluCase& c, std::ostream* os) { *os << c.name; }

class AddReluOperator : public ::testing::TestWithParam<std::tuple<addReluCase, bool>> {
protected:
    void TearDown() override { vexa::kernels::setReferenceOnly(false); }
};

// The operator with its Relu folded against Add then Relu operators, on broadcast operands too,
// through the reference loop and the dispatched kernel.
TEST_P(AddReluOperator, BitIdenticalToAddThenRelu) {
    const auto& [c, referenceOnly] = GetParam();
    vexa::kernels::setReferenceOnly(referenceOnly);
    const auto filled = [](const std::vector<vexa::INDEX>& shape, uint32_t seed) {
        vexa::tensor<float> t(shape, "");
        const auto v = specialValues(t.length(), seed);
        std::copy(v.begin(), v.end(), t.elements());
        return t;
    };
    vexa::tensor<float> a = filled(c.a, 47), b = filled(c.b, 48);
    vexa::Add<float, float, float> add("add"), fused("fused");
    vexa::Relu<float, float> relu("relu");
    fused.setFoldedRelu(true);
    EXPECT_TRUE(fused.foldedRelu());
    EXPECT_FALSE(add.foldedRelu());
    vexa::tensor<float> sum = add.compute(a, b);
    const vexa::tensor<float> want = relu.compute(sum);
    const vexa::tensor<float> got = fused.compute(a, b);
    ASSERT_EQ(got.shape(), want.shape());
    int64_t negative = 0;
    for (vexa::INDEX i = 0; i < sum.length(); ++i) negative += sum.elements()[i] < 0.0f;
    EXPECT_GT(negative, 0);  // the Relu has work to do
    const std::string bad = kt::firstMismatch(got.elements(), want.elements(), static_cast<int64_t>(got.length()), flat,
                                              referenceOnly ? "reference" : "dispatch");
    EXPECT_TRUE(bad.empty()) << bad;
}

const addReluCase kAddReluCases[] = {
    {"same_shape_residual", {1, 64, 14, 14}, {1, 64, 14, 14}},
    {"channel_bias", {1, 3, 4, 5}, {3, 1, 1}},
    {"bias_first", {3, 1, 1}, {1, 3, 4, 5}},
    {"row", {2, 37}, {37}},
    {"scalar", {1}, {2, 3, 11}},
    {"both_broadcast", {8, 1, 6, 1}, {7, 1, 5}},
};
INSTANTIATE_TEST_SUITE_P(Shapes, AddReluOperator,
                         ::testing::Combine(::testing::ValuesIn(kAddReluCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<addReluCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_reference" : "_dispatch");
                         });

struct transposeCase {
    const char* name;
    int64_t dims[4];  // n, h, w, c of the channel-last input
};
void PrintTo(const transposeCase& c, std::ostream* os) { *os << c.name; }

class TransposeFast : public ::testing::TestWithParam<transposeCase> {};

// Against the operator's own loop, and against explicit index mapping y(b, c, h, w) = x(b, h, w, c).
TEST_P(TransposeFast, ChannelFirst) {
    const int64_t* d = GetParam().dims;
    const int64_t n = d[0] * d[1] * d[2] * d[3];
    const auto x = specialValues(n, 44);
    const vexa::INDEX dims[4] = {vexa::INDEX(d[0]), vexa::INDEX(d[1]), vexa::INDEX(d[2]), vexa::INDEX(d[3])};
    // Output (n, c, h, w) strides of input axes n, h, w, c.
    const vexa::INDEX dstStride[4] = {dims[3] * dims[1] * dims[2], dims[2], 1, dims[1] * dims[2]};
    std::vector<float> want(static_cast<size_t>(n));
    vexa::transposeReference(x.data(), want.data(), 4, dims, dstStride);
    for (int64_t b = 0; b < d[0]; ++b)
        for (int64_t h = 0; h < d[1]; ++h)
            for (int64_t w = 0; w < d[2]; ++w)
                for (int64_t c = 0; c < d[3]; ++c)
                    ASSERT_EQ(std::bit_cast<uint32_t>(want[((b * d[3] + c) * d[1] + h) * d[2] + w]),
                              std::bit_cast<uint32_t>(x[((b * d[1] + h) * d[2] + w) * d[3] + c]));
    const int perm[4] = {0, 3, 1, 2};
    ASSERT_NE(vexa::kernels::pickTranspose(perm, 4), nullptr);
    const auto where = [&](int64_t i) {
        return "n " + std::to_string(i / (d[3] * d[1] * d[2])) + ", c " + std::to_string(i / (d[1] * d[2]) % d[3]) +
               ", h " + std::to_string(i / d[2] % d[1]) + ", w " + std::to_string(i % d[2]);
    };
    for (const bool avx2 : {false, true}) {
        if (avx2 && !vexa::kernels::cpu().avx2) continue;
        for (const int threads : kt::threadCounts()) {
            kt::setThreads(threads);
            kt::guarded y(n);
            (avx2 ? vexa::kernels::avx2::toChannelFirst : vexa::kernels::scalar::toChannelFirst)(d, x.data(), y.data());
            const std::string ctx = std::string(avx2 ? "avx2" : "scalar") + ", threads " + std::to_string(threads);
            EXPECT_EQ(y.guardHit(), -1) << ctx;
            const std::string bad = kt::firstMismatch(y.data(), want.data(), n, where, ctx);
            EXPECT_TRUE(bad.empty()) << bad;
        }
    }
}

std::string transposeName(const ::testing::TestParamInfo<transposeCase>& info) { return info.param.name; }

const transposeCase kTransposeCases[] = {
    {"one_pixel", {1, 1, 1, 3}},   {"w7", {1, 2, 7, 3}},   {"w8", {1, 3, 8, 3}},
    {"w9", {1, 2, 9, 3}},          {"w17_batch2", {2, 5, 17, 3}}, {"c1", {1, 3, 17, 1}},
    {"c4", {1, 2, 9, 4}},          {"c5", {2, 3, 11, 5}},  {"net_input", {1, 256, 256, 3}},
};
INSTANTIATE_TEST_SUITE_P(Sweep, TransposeFast, ::testing::ValuesIn(kTransposeCases), transposeName);

TEST(TransposeDispatch, OnlyChannelFirst) {
    const int other[4] = {0, 2, 3, 1}, same[4] = {0, 1, 2, 3}, first[4] = {0, 3, 1, 2};
    EXPECT_EQ(vexa::kernels::pickTranspose(other, 4), nullptr);
    EXPECT_EQ(vexa::kernels::pickTranspose(same, 4), nullptr);
    EXPECT_EQ(vexa::kernels::pickTranspose(first, 3), nullptr);
    vexa::kernels::setReferenceOnly(true);
    EXPECT_EQ(vexa::kernels::pickTranspose(first, 4), nullptr);
    EXPECT_EQ(vexa::kernels::pickRelu(), nullptr);
    EXPECT_EQ(vexa::kernels::pickAdd(), nullptr);
    EXPECT_EQ(vexa::kernels::pickAdd(true), nullptr);
    vexa::kernels::convParams p;
    p.n = p.c = p.h = p.w = p.m = p.outH = p.outW = 1;
    p.cPerGroup = p.mPerGroup = 1;
    EXPECT_EQ(vexa::kernels::pickConv(p), nullptr);
    vexa::kernels::setReferenceOnly(false);
    EXPECT_NE(vexa::kernels::pickTranspose(first, 4), nullptr);
    EXPECT_NE(vexa::kernels::pickConv(p), nullptr);
}

}  // namespace
