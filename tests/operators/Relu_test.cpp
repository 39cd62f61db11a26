// Relu: the sign rule for zero, NaN and subnormals, naming, and that the operand is only read.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "operators/Relu"
#include "tensorTestHelpers.h"

using namespace vexa;
using namespace vexa::testutil;

TEST(Relu, KeepsSignOfZeroAndNaNAndClearsEveryNegative) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float minSub = std::numeric_limits<float>::denorm_min();
    const float inf = std::numeric_limits<float>::infinity();
    struct row {
        float in, out;
    };
    const row rows[] = {
        {-1.5f, 0.0f}, {0.0f, 0.0f},   {2.0f, 2.0f},       {-0.0f, -0.0f},  // -0.0 is not below zero
        {nan, nan},    {-minSub, 0.0f}, {minSub, minSub},   {-inf, 0.0f},
        {inf, inf},    {-3.0e38f, 0.0f}, {3.0e38f, 3.0e38f},
    };
    std::vector<float> in;
    for (const row& r : rows) in.push_back(r.in);
    tensor<float> x = makeTensor({in.size()}, in);
    Relu<float, float> relu("relu");
    tensor<float> y = relu.compute(x);
    // Stops here on a wrong length, because the loop below would otherwise index y past its end.
    ASSERT_EQ(y.length(), in.size());
    // Bit patterns are compared because float equality would accept 0.0 where -0.0 is expected and
    // would reject NaN even against itself.
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(std::bit_cast<uint32_t>(y[i]), std::bit_cast<uint32_t>(rows[i].out))
            << "input " << rows[i].in << " at " << i;
}

TEST(Relu, ResultHasInputNameAndShapeAndOwnBuffer) {
    tensor<float> x = makeTensor({2, 3}, {-1, 2, -3, 4, -5, 6}, "conv1_out");
    Relu<float, float> relu("relu_node");
    tensor<float> y = relu.compute(x);
    EXPECT_EQ(y.name(), "conv1_out");
    EXPECT_EQ(y.shape(), (std::vector<INDEX>{2, 3}));
    EXPECT_EQ(valuesOf(y), (std::vector<float>{0, 2, 0, 4, 0, 6}));
    EXPECT_NE(y.elements(), x.elements());
    EXPECT_EQ(valuesOf(x), (std::vector<float>{-1, 2, -3, 4, -5, 6}));
    // A count still at 1 while y and relu are alive shows that neither of them kept a share of x's
    // storage.
    EXPECT_EQ(x.refCount(), 1u);
}

TEST(Relu, ComputesAgainWithTheSameResult) {
    tensor<float> x = makeTensor({4}, {-2, -1, 1, 2});
    Relu<float, float> relu("r");
    // One operator object serves both calls, so anything the first call left behind in it would
    // show up as a difference.
    EXPECT_EQ(valuesOf(relu.compute(x)), valuesOf(relu.compute(x)));
}

TEST(Relu, EmptyTensorGivesEmptyResultSilently) {
    tensor<float> x = NULL_TENSOR<float>();
    Relu<float, float> relu("r");
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    tensor<float> y = relu.compute(x);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(y.rank(), 0u);
    EXPECT_EQ(y.length(), 0u);
    EXPECT_EQ(y.elements(), nullptr);
}

// The count passed is 4, although x holds five values and y has room for six. A loop that ran one
// step too far would turn -3 into 0 at y[4], so the two trailing 9s prove that it stops on time.
TEST(Relu, ReferenceLoopWritesExactlyNElements) {
    const float x[5] = {-1, 1, -2, 2, -3};
    float y[6] = {9, 9, 9, 9, 9, 9};
    reluReference(x, y, 4);
    EXPECT_EQ(std::vector<float>(y, y + 6), (std::vector<float>{0, 1, 0, 2, 9, 9}));
}
