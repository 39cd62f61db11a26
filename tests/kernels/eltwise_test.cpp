// Relu, Add and channel-first Transpose kernels against the operators' reference loops, bit for bit.
#include <gtest/gtest.h>

#include <limits>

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
    bool avx2;
};
const elementVariant kElementVariants[] = {
    {"scalar", vexa::kernels::scalar::relu, vexa::kernels::scalar::addSameShape, false},
    {"avx2", vexa::kernels::avx2::relu, vexa::kernels::avx2::addSameShape, true},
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
    vexa::kernels::convParams p;
    p.n = p.c = p.h = p.w = p.m = p.outH = p.outW = 1;
    p.cPerGroup = p.mPerGroup = 1;
    EXPECT_EQ(vexa::kernels::pickConv(p), nullptr);
    vexa::kernels::setReferenceOnly(false);
    EXPECT_NE(vexa::kernels::pickTranspose(first, 4), nullptr);
    EXPECT_NE(vexa::kernels::pickConv(p), nullptr);
}

}  // namespace
