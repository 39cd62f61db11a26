// MatMul: dot, matrix and batched products against a plain triple loop, every rank and extent
// check with its message, and that the virtual computes do not multiply.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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
