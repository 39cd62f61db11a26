// MatMul: dot, matrix and batched products against a plain triple loop, every rank and extent
// check with its message, that the virtual computes do not multiply, and that the products split
// over the thread team give the bits of the one Eigen product.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kernels/parallel"
#include "operators/MatMul"
#include "tensorTestHelpers.h"

using namespace vexa;
using namespace vexa::testutil;

namespace {

// Small integers keep every product and partial sum exact, so any accumulation order agrees.
tensor<float> pattern(std::vector<INDEX> shape, int seed) {
    tensor<float> t(shape, "");
    for (INDEX i = 0; i < t.length(); ++i) t[i] = static_cast<float>(static_cast<int>((i * 7 + seed) % 11) - 5);
    return t;
}

// batches independent (rows x depth) * (depth x cols) products, row-major, one after another.
std::vector<float> naiveBatched(const float* a, const float* b, INDEX batches, INDEX rows, INDEX depth, INDEX cols) {
    std::vector<float> y(batches * rows * cols, 0.0f);
    for (INDEX n = 0; n < batches; ++n)
        for (INDEX i = 0; i < rows; ++i)
            for (INDEX j = 0; j < cols; ++j) {
                float sum = 0;
                for (INDEX k = 0; k < depth; ++k)
                    sum += a[(n * rows + i) * depth + k] * b[(n * depth + k) * cols + j];
                y[(n * rows + i) * cols + j] = sum;
            }
    return y;
}

std::string captureError(MatMul<float, float, float>& mm, tensor<float>& a, tensor<float>& b, tensor<float>* out) {
    testing::internal::CaptureStderr();
    *out = mm.compute(a, b);
    return testing::internal::GetCapturedStderr();
}

}  // namespace

TEST(MatMul, DotProductOfVectors) {
    tensor<float> a = makeTensor({3}, {1, 2, 3});
    tensor<float> b = makeTensor({3}, {4, 5, 6});
    MatMul<float, float, float> mm("mm");
    tensor<float> y = mm.compute(a, b);
    EXPECT_EQ(y.shape(), (std::vector<INDEX>{1}));
    EXPECT_EQ(valuesOf(y), (std::vector<float>{32}));
    EXPECT_EQ(y.name(), "");
}

TEST(MatMul, DotProductAddsEachRoundedProductInOrder) {
    // 2^24 + 1 + 1: each 1 is lost against 2^24 when added one at a time.
    tensor<float> a = makeTensor({3}, {16777216.0f, 1, 1});
    tensor<float> b = makeTensor({3}, {1, 1, 1});
    MatMul<float, float, float> mm("mm");
    EXPECT_EQ(mm.compute(a, b)[0], 16777216.0f);
}

struct productCase {
    std::vector<INDEX> a, b, out;
    INDEX batches, rows, depth, cols;
};

class MatMulProducts : public testing::TestWithParam<productCase> {};

TEST_P(MatMulProducts, EqualsNaiveProductPerBatch) {
    const productCase& c = GetParam();
    tensor<float> a = pattern(c.a, 1);
    tensor<float> b = pattern(c.b, 4);
    const std::vector<float> aBefore = valuesOf(a), bBefore = valuesOf(b);
    MatMul<float, float, float> mm("mm");
    tensor<float> y = mm.compute(a, b);
    ASSERT_EQ(y.shape(), c.out);
    EXPECT_EQ(y.name(), "");
    EXPECT_EQ(valuesOf(y), naiveBatched(a.elements(), b.elements(), c.batches, c.rows, c.depth, c.cols));
    EXPECT_EQ(valuesOf(a), aBefore);
    EXPECT_EQ(valuesOf(b), bBefore);
}

INSTANTIATE_TEST_SUITE_P(Shapes, MatMulProducts,
                         testing::Values(productCase{{1, 2048}, {2048, 5}, {1, 5}, 1, 1, 2048, 5},  // the classifier
                                         productCase{{2, 3}, {3, 4}, {2, 4}, 1, 2, 3, 4},          //
                                         productCase{{17, 33}, {33, 9}, {17, 9}, 1, 17, 33, 9},    // blocked path
                                         productCase{{2, 3, 4}, {2, 4, 5}, {2, 3, 5}, 2, 3, 4, 5},  //
                                         productCase{{3, 1, 7}, {3, 7, 2}, {3, 1, 2}, 3, 1, 7, 2},  //
                                         productCase{{2, 3, 4, 5}, {2, 3, 5, 6}, {2, 3, 4, 6}, 6, 4, 5, 6},
                                         productCase{{1, 2, 1, 3}, {1, 2, 3, 1}, {1, 2, 1, 1}, 2, 1, 3, 1}),
                         [](const testing::TestParamInfo<productCase>& info) {
                             std::string s = "rank";
                             s += std::to_string(info.param.a.size());
                             for (INDEX d : info.param.out) {
                                 s += '_';
                                 s += std::to_string(d);
                             }
                             return s;
                         });

TEST(MatMul, ClassifierSumsOverTheSharedAxis) {
    // (1, 4) x (4, 2): column j sums a[k] * b[k, j].
    tensor<float> a = makeTensor({1, 4}, {1, 2, 3, 4});
    tensor<float> b = makeTensor({4, 2}, {1, 10,   // k = 0
                                          2, 20,   // k = 1
                                          3, 30,   // k = 2
                                          4, 40});  // k = 3
    MatMul<float, float, float> mm("dense");
    EXPECT_EQ(valuesOf(mm.compute(a, b)), (std::vector<float>{30, 300}));
}

TEST(MatMul, ChecksAndTheirMessages) {
    struct row {
        std::vector<INDEX> a, b;
        std::string report;
    };
    const std::string rank = "Error: invalid tensor rank.\n";
    const row rows[] = {
        {{3}, {3, 1}, rank},
        {{3}, {4}, "Error: vector dimensions not appropriate for multiplication operator.\n"},
        {{2, 3}, {3, 4, 5}, rank},
        {{2, 3}, {3}, rank},
        {{2, 3}, {4, 5}, "Error: matrix dimensions not appropriate for 2D multiplication operator.\n"},
        {{2, 3, 4}, {3, 4, 5}, "Error: tensor dimensions not appropriate for 3D multiplication operator.\n"},
        {{2, 3, 4}, {2, 5, 5}, "Error: tensor dimensions not appropriate for 3D multiplication operator.\n"},
        {{2, 3, 4, 5}, {2, 1, 5, 6}, "Error: tensor dimenions not appropriate for multiplication operator.\n"},
        {{2, 3, 4, 5}, {1, 3, 5, 6}, "Error: tensor dimenions not appropriate for multiplication operator.\n"},
        {{2, 3, 4, 5}, {2, 3, 4, 6}, "Error: tensor dimenions not appropriate for multiplication operator.\n"},
        // A b of lower rank than a batched a has no slices to pair with.
        {{2, 3, 4}, {4, 5}, rank},
        {{2, 3, 4}, {4}, rank},
        {{2, 3, 4, 5}, {3, 5, 6}, rank},
        {{2, 3, 4, 5}, {5, 6}, rank},
        {{1, 2, 3, 4, 5}, {1, 2, 3, 5, 4}, rank},  // rank 5
        {{}, {}, rank},                            // the empty tensor
    };
    for (const row& r : rows) {
        tensor<float> a = r.a.empty() ? NULL_TENSOR<float>() : pattern(r.a, 0);
        tensor<float> b = r.b.empty() ? NULL_TENSOR<float>() : pattern(r.b, 0);
        MatMul<float, float, float> mm("mm");
        tensor<float> y;
        EXPECT_EQ(captureError(mm, a, b, &y), r.report)
            << testing::PrintToString(r.a) << " x " << testing::PrintToString(r.b);
        EXPECT_EQ(y.rank(), 0u);
        EXPECT_EQ(y.elements(), nullptr);
    }
}

TEST(MatMul, BatchedBOfHigherRankUsesItsLeadingExtents) {
    // a (2, 1, 2) with b (2, 2, 1, 1): only b0, b1, b2 are compared and the first 4 values used.
    tensor<float> a = makeTensor({2, 1, 2}, {1, 2, 3, 4});
    tensor<float> b = makeTensor({2, 2, 1, 1}, {1, 1, 2, 2});
    MatMul<float, float, float> mm("mm");
    tensor<float> y = mm.compute(a, b);
    EXPECT_EQ(y.shape(), (std::vector<INDEX>{2, 1, 1}));
    EXPECT_EQ(valuesOf(y), (std::vector<float>{3, 14}));  // 1 + 2, 3 * 2 + 4 * 2
}

TEST(MatMul, VirtualComputesAnswerNotSupported) {
    MatMul<float, float, float> mm("mm");
    baseOperator<float, float, float>& base = mm;
    tensor<float> a = makeTensor({1, 2}, {1, 2});
    tensor<float> b = makeTensor({2, 1}, {3, 4});
    testing::internal::CaptureStderr();
    tensor<float> two = base.compute(a, b);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: operator not supported.\n");
    EXPECT_EQ(two.rank(), 0u);
    EXPECT_EQ(base.symbol(), opMatMul);
}

namespace {

// Signs, exponents over 2^-12 .. 2^12 and full mantissas, with a few zeros of either sign: sums of
// such values round differently in almost any other order.
std::vector<float> orderSensitive(INDEX n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> exponent(-12, 12), pick(0, 39);
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) {
        const int p = pick(gen);
        x = p == 0 ? 0.0f : p == 1 ? -0.0f : std::ldexp(mantissa(gen), exponent(gen)) * (p % 2 ? -1.0f : 1.0f);
    }
    return v;
}

std::vector<uint32_t> bitsOf(const float* v, INDEX n) {
    std::vector<uint32_t> bits(static_cast<size_t>(n));
    for (INDEX i = 0; i < n; ++i) bits[i] = std::bit_cast<uint32_t>(v[i]);
    return bits;
}

// Restores the default team size after a test that sets its own.
struct threadsRestored {
    ~threadsRestored() { kernels::setThreadCount(0); }
};

struct splitCase {
    INDEX rows, depth, cols;
};

}  // namespace

// Each column block's Eigen product gives the bits of the whole one, whatever the widths of the
// blocks and the threads: shapes on each of Eigen's paths (matrix-vector for one row, blocked
// otherwise), depths around its depth blocking (1016 here), odd widths, column counts around its
// row panels, and a few outputs of either sign of zero.
TEST(MatMul, ColumnBlocksGiveTheBitsOfTheWholeProduct) {
    const splitCase cases[] = {
        {1, 512, 1000},  // the fully connected head of an image classifier
        {1, 3, 300},    {1, 100, 129},  {1, 1017, 333}, {1, 2048, 64}, {1, 130, 8003},  // matrix-vector
        {2, 3, 64},     {2, 17, 97},    {3, 48, 100},   {4, 1, 200},   {5, 100, 157},   {7, 1016, 70},
        {8, 1017, 91},  {9, 2100, 67},  {13, 47, 300},  {16, 1000, 1000},  // column panels of the L2 blocking
        {300, 100, 99},  // rows over several of Eigen's row panels
        {33, 5000, 45},  // several depth blocks
    };
    threadsRestored restore;
    constexpr INDEX q = matMulColumnQuantum<float, float>();
    for (const splitCase& c : cases) {
        const std::vector<float> a = orderSensitive(c.rows * c.depth, 1), b = orderSensitive(c.depth * c.cols, 2);
        std::vector<float> want(c.rows * c.cols);
        matMulReference(a.data(), b.data(), want.data(), c.rows, c.depth, c.cols);
        const std::vector<uint32_t> wantBits = bitsOf(want.data(), c.rows * c.cols);
        for (INDEX width : {(20 + q - 1) / q * q, 4 * q, 5 * q, 17 * q, c.cols / 3 / q * q}) {
            if (width < 20 || width > c.cols) continue;
            for (int threads : {1, 2, 5, 16}) {
                kernels::setThreadCount(threads);
                std::vector<float> y(c.rows * c.cols, 7.0f);
                batchMatMul(a.data(), b.data(), y.data(), 1, c.rows, c.depth, c.cols, width);
                EXPECT_EQ(bitsOf(y.data(), c.rows * c.cols), wantBits)
                    << c.rows << " x " << c.depth << " x " << c.cols << ", width " << width << ", " << threads
                    << " threads";
            }
        }
    }
}

// The fixture above would see a change of order: an in-order sum differs from Eigen's product, and
// so does a split at a width off the multiples of the quantum.
TEST(MatMul, OrderSensitiveValuesTellSummationOrdersApart) {
    const INDEX rows = 9, depth = 2100, cols = 67;
    const std::vector<float> a = orderSensitive(rows * depth, 1), b = orderSensitive(depth * cols, 2);
    std::vector<float> eigen(rows * cols);
    matMulReference(a.data(), b.data(), eigen.data(), rows, depth, cols);
    INDEX differing = 0;
    for (INDEX i = 0; i < rows; ++i)
        for (INDEX j = 0; j < cols; ++j) {
            float sum = 0;
            for (INDEX k = 0; k < depth; ++k) sum = a[i * depth + k] * b[k * cols + j] + sum;
            differing += std::bit_cast<uint32_t>(sum) != std::bit_cast<uint32_t>(eigen[i * cols + j]);
        }
    EXPECT_GT(differing, rows * cols / 4);
    std::vector<float> offQuantum(rows * cols);
    batchMatMul(a.data(), b.data(), offQuantum.data(), 1, rows, depth, cols,
                matMulColumnQuantum<float, float>() * 3 + 1);
    EXPECT_NE(bitsOf(offQuantum.data(), rows * cols), bitsOf(eigen.data(), rows * cols));
}

struct threadedCase {
    std::vector<INDEX> a, b;
};

// The operator on its team, every rank it multiplies in slices, against the references' bits.
TEST(MatMul, EveryThreadCountGivesTheReferenceBits) {
    const threadedCase cases[] = {
        {{1, 512}, {512, 1000}},
        {{6, 300}, {300, 130}},
        {{2, 5, 300}, {2, 300, 200}},
        {{20, 4, 64}, {20, 64, 50}},  // more slices than blocks
        {{2, 3, 7, 129}, {2, 3, 129, 97}},
        {{1, 2, 1, 600}, {1, 2, 600, 333}},
    };
    threadsRestored restore;
    for (const threadedCase& c : cases) {
        tensor<float> a(c.a, ""), b(c.b, "");
        a.copyValues(orderSensitive(a.length(), 3));
        b.copyValues(orderSensitive(b.length(), 4));
        kernels::setReferenceOnly(true);
        MatMul<float, float, float> mm("mm");
        tensor<float> want = mm.compute(a, b);
        kernels::setReferenceOnly(false);
        for (int threads : {1, 3, 16}) {
            kernels::setThreadCount(threads);
            tensor<float> y = mm.compute(a, b);
            ASSERT_EQ(y.shape(), want.shape());
            EXPECT_EQ(bitsOf(y.elements(), y.length()), bitsOf(want.elements(), want.length()))
                << testing::PrintToString(c.a) << " x " << testing::PrintToString(c.b) << ", " << threads << " threads";
        }
    }
}
