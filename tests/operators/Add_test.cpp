// Add: equal shapes, broadcasting against a modular-index oracle, the two-line failure report,
// and that the caller's operands are never changed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/broadcastOracle.h"
#include "operators/Add"
#include "tensorTestHelpers.h"

using namespace vexa;
using namespace vexa::testutil;

TEST(Add, EqualShapesAddElementwiseIntoUnnamedResult) {
    tensor<float> a = makeTensor({2, 3}, {1, 2, 3, 4, 5, 6}, "a");
    tensor<float> b = makeTensor({2, 3}, {10, 20, 30, 40, 50, 60}, "b");
    Add<float, float, float> add("add");
    tensor<float> y = add.compute(a, b);
    EXPECT_EQ(y.shape(), (std::vector<INDEX>{2, 3}));
    // The result carries neither operand's name, although both operands have one here.
    EXPECT_EQ(y.name(), "");
    EXPECT_EQ(valuesOf(y), (std::vector<float>{11, 22, 33, 44, 55, 66}));
    // Together with the next check this rules out an in-place sum: the result must sit in a buffer
    // of its own, not in either operand's.
    EXPECT_NE(y.elements(), a.elements());
    EXPECT_NE(y.elements(), b.elements());
}

TEST(Add, SumIsRoundedOncePerElement) {
    // 1 + 2^-24 rounds to 1 in single precision (ties to even); 2^-24 + 2^-24 is exact.
    const float tiny = 5.9604645e-08f;
    tensor<float> a = makeTensor({2}, {1.0f, tiny});
    tensor<float> b = makeTensor({2}, {tiny, tiny});
    Add<float, float, float> add("add");
    tensor<float> y = add.compute(a, b);
    EXPECT_EQ(y[0], 1.0f);
    // Doubling a float only raises its exponent, so exact equality is a fair demand here.
    EXPECT_EQ(y[1], 2 * tiny);
}

TEST(Add, ClassifierBiasBroadcastsOverTheRow) {
    tensor<float> logits = makeTensor({1, 5}, {1, 2, 3, 4, 5});
    // Shapes align from the right, so {5} acts as {1, 5} against the logits: 1 + 0.5 = 1.5 up to 5
    // + 10 = 15.
    tensor<float> bias = makeTensor({5}, {0.5f, -1, 0, 2, 10}, "dense_bias");
    Add<float, float, float> add("add");
    tensor<float> y = add.compute(logits, bias);
    EXPECT_EQ(y.shape(), (std::vector<INDEX>{1, 5}));
    EXPECT_EQ(valuesOf(y), (std::vector<float>{1.5f, 1, 3, 6, 15}));
    EXPECT_EQ(bias.shape(), (std::vector<INDEX>{5}));
}

// The expected output shape is written by hand for each case, so the shape rule is tested apart
// from the operator's own result.
struct broadcastCase {
    std::vector<INDEX> a, b, out;
};

class AddBroadcast : public testing::TestWithParam<broadcastCase> {};

TEST_P(AddBroadcast, MatchesModularIndexOracle) {
    const broadcastCase& c = GetParam();
    tensor<float> a = counting(c.a, 1.0f, "a");
    tensor<float> b = counting(c.b, 1000.0f, "b");
    // Copies taken before compute feed the oracle and later prove the operands unchanged; reading
    // the live tensors instead would let a stray write alter the expected values too.
    const std::vector<float> aBefore = valuesOf(a), bBefore = valuesOf(b);
    Add<float, float, float> add("add");
    tensor<float> y = add.compute(a, b);
    // This must stop the test on a mismatch, since the loop walks y by flat position while idx
    // follows c.out, and the two agree only when the shapes do.
    ASSERT_EQ(y.shape(), c.out);
    std::vector<INDEX> idx(c.out.size(), 0);
    for (INDEX flat = 0; flat < y.length(); ++flat) {
        // For {4, 1} plus {1, 5}, output index (2, 3) needs element 2 of a and element 3 of b.
        const float expected = aBefore[modularIndex(idx, c.a)] + bBefore[modularIndex(idx, c.b)];
        ASSERT_EQ(y[flat], expected) << "flat " << flat;
        // Steps idx in row-major order along with flat: the last axis grows first, and an axis
        // that reaches its extent resets and carries to the left. With out {2, 3}, (0, 2) becomes
        // (1, 0). Testing k before decrementing lets the unsigned counter reach axis 0 and stop.
        for (size_t k = idx.size(); k-- > 0;) {
            if (++idx[k] < c.out[k]) break;
            idx[k] = 0;
        }
    }
    // The caller's operands keep shape, name, values and sole ownership of their buffers.
    EXPECT_EQ(a.shape(), c.a);
    EXPECT_EQ(b.shape(), c.b);
    EXPECT_EQ(a.name(), "a");
    EXPECT_EQ(valuesOf(a), aBefore);
    EXPECT_EQ(valuesOf(b), bBefore);
    // y is still alive here, so a result sharing this buffer would show up in the count.
    EXPECT_EQ(a.refCount(), 1u);
    EXPECT_EQ(b.refCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Shapes, AddBroadcast,
                         testing::Values(broadcastCase{{2, 3}, {3}, {2, 3}},                 //
                                         broadcastCase{{3}, {2, 3}, {2, 3}},                 //
                                         broadcastCase{{4, 1}, {1, 5}, {4, 5}},              //
                                         broadcastCase{{1}, {2, 3, 4}, {2, 3, 4}},           //
                                         broadcastCase{{2, 3, 4}, {1}, {2, 3, 4}},           //
                                         broadcastCase{{8, 1, 6, 1}, {7, 1, 5}, {8, 7, 6, 5}},  //
                                         broadcastCase{{1, 3, 1, 1}, {2, 1, 4, 5}, {2, 3, 4, 5}},
                                         broadcastCase{{1, 2048, 1, 1}, {1, 2048, 8, 8}, {1, 2048, 8, 8}}),
                         [](const testing::TestParamInfo<broadcastCase>& info) {
                             // Googletest needs unique names within a suite; keeping operand order
                             // separates mirrored cases such as {2, 3} plus {3} and {3} plus {2,
                             // 3}.
                             return dimsName(info.param.a) + "_plus_" + dimsName(info.param.b);
                         });

TEST(Add, IncompatibleShapesWriteBothReportsAndLeaveOperands) {
    tensor<float> a = makeTensor({2, 3}, {1, 2, 3, 4, 5, 6}, "a");
    // The trailing extents 3 and 4 differ and neither is 1, so no broadcast exists.
    tensor<float> b = makeTensor({4}, {1, 2, 3, 4}, "b");
    Add<float, float, float> add("add");
    testing::internal::CaptureStderr();
    tensor<float> y = add.compute(a, b);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: operands could not be broadcast together with shapes (2,3) (4)\n\n"
              "Error: tensor dimenions not appropriate for Add operator.\n");
    // Failure reaches the caller as a tensor of rank 0 with no buffer, besides the text on
    // standard error.
    EXPECT_EQ(y.rank(), 0u);
    EXPECT_EQ(y.elements(), nullptr);
    EXPECT_EQ(a.shape(), (std::vector<INDEX>{2, 3}));
    EXPECT_EQ(b.shape(), (std::vector<INDEX>{4}));
    EXPECT_EQ(valuesOf(b), (std::vector<float>{1, 2, 3, 4}));
}

TEST(Add, TwoEmptyTensorsGiveAnEmptyResult) {
    Add<float, float, float> add("add");
    testing::internal::CaptureStderr();
    tensor<float> y = add.compute(NULL_TENSOR<float>(), NULL_TENSOR<float>());
    // Empty operands must not take the incompatible-shapes path, which would print its reports.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(y.length(), 0u);
}
