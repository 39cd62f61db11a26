// GlobalAveragePool: means per (sample, channel) for ranks 3 to 5, pass-through of ranks 1 and 2,
// the refused rank 0, and that the caller's tensor keeps its shape.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "operators/GlobalAveragePool"
#include "tensorTestHelpers.h"

using namespace vexa;
using namespace vexa::testutil;

struct poolCase {
    std::vector<INDEX> in, out;
};

class GlobalAveragePoolShapes : public testing::TestWithParam<poolCase> {};

// Counting values 0, 1, 2, ...: row (n, m) holds k*s .. k*s + s - 1 with k = n*M + m, whose mean
// k*s + (s - 1)/2 is exact in single precision for these sizes, whatever the summation order.
TEST_P(GlobalAveragePoolShapes, MeanOfEachRowKeepingRank) {
    const poolCase& c = GetParam();
    tensor<float> x = counting(c.in, "features");
    GlobalAveragePool<float, float> gap("gap");
    tensor<float> y = gap.compute(x);
    EXPECT_EQ(y.shape(), c.out);
    EXPECT_EQ(y.name(), "");
    EXPECT_EQ(x.shape(), c.in);
    const INDEX s = x.length() / y.length();
    for (INDEX k = 0; k < y.length(); ++k)
        EXPECT_EQ(y[k], static_cast<float>(k * s) + static_cast<float>(s - 1) / 2) << "row " << k;
}

INSTANTIATE_TEST_SUITE_P(Ranks, GlobalAveragePoolShapes,
                         testing::Values(poolCase{{2, 3, 4}, {2, 3, 1}},                 //
                                         poolCase{{1, 4, 8, 8}, {1, 4, 1, 1}},           //
                                         poolCase{{2, 3, 2, 3, 4}, {2, 3, 1, 1, 1}},     // 24 values each
                                         poolCase{{1, 5, 1, 1}, {1, 5, 1, 1}},           // trailing ones
                                         poolCase{{3, 2, 7}, {3, 2, 1}}),                // odd row length
                         [](const testing::TestParamInfo<poolCase>& info) {
                             std::string s;
                             for (INDEX d : info.param.in) {
                                 if (!s.empty()) s += 'x';
                                 s += std::to_string(d);
                             }
                             return s;
                         });

TEST(GlobalAveragePool, ElementOneTwoZeroOfRankThreeExample) {
    tensor<float> x({2, 3, 4}, "x");
    for (INDEX i = 0; i < 24; ++i) x[i] = 0.5f * static_cast<float>(i % 5);
    GlobalAveragePool<float, float> gap("gap");
    tensor<float> y = gap.compute(x);
    // Input (1, 2, 0..3) are flat 20..23: values 0, 0.5, 1, 1.5 with mean 0.75.
    EXPECT_EQ(y(1, 2, 0), 0.75f);
}

// Each mean is the float sum of its row in increasing position order, divided by the row length:
// checked bit for bit on the network's shape with values whose sums depend on the order.
TEST(GlobalAveragePool, NetworkShapeSumsEachRowInOrder) {
    tensor<float> x({1, 2048, 8, 8}, "x");
    for (INDEX i = 0; i < x.length(); ++i) x[i] = std::sin(0.37f * static_cast<float>(i)) * 3.0f;
    GlobalAveragePool<float, float> gap("gap");
    tensor<float> y = gap.compute(x);
    ASSERT_EQ(y.shape(), (std::vector<INDEX>{1, 2048, 1, 1}));
    for (INDEX c = 0; c < 2048; ++c) {
        float sum = 0;
        for (INDEX p = 0; p < 64; ++p) sum += x[c * 64 + p];
        ASSERT_EQ(y[c], sum / 64.0f) << "channel " << c;
    }
}

TEST(GlobalAveragePool, RankOneAndTwoAreReturnedUnchanged) {
    for (const std::vector<INDEX>& shape : {std::vector<INDEX>{7}, std::vector<INDEX>{3, 4}}) {
        tensor<float> x = counting(shape, "flat");
        GlobalAveragePool<float, float> gap("gap");
        tensor<float> y = gap.compute(x);
        EXPECT_EQ(y.elements(), x.elements());
        EXPECT_EQ(y.name(), "flat");
        EXPECT_EQ(y.shape(), shape);
    }
}

TEST(GlobalAveragePool, RankZeroIsReportedAndGivesEmptyTensor) {
    GlobalAveragePool<float, float> gap("gap");
    testing::internal::CaptureStderr();
    tensor<float> y = gap.compute(NULL_TENSOR<float>());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: tensor of rank 0 not appropriate for GlobalAveragePool operator.\n");
    EXPECT_EQ(y.rank(), 0u);
    EXPECT_EQ(y.elements(), nullptr);
}

TEST(GlobalAveragePool, TakesNoAttribute) {
    GlobalAveragePool<float, float> gap("gap");
    int i = 3;
    EXPECT_FALSE(gap.setAttribute(attr_axis, 1));
    EXPECT_FALSE(gap.getAttribute(attr_axis, i));
    EXPECT_EQ(i, 3);
}

TEST(GlobalAveragePool, ReferenceLoopOnRawBuffers) {
    const float x[8] = {1, 3,   // (0, 0)
                        2, 2,   // (0, 1)
                        -4, 0,  // (1, 0)
                        5, 6};  // (1, 1)
    float y[5] = {9, 9, 9, 9, 9};
    globalAveragePoolReference(x, y, 2, 2, 2);
    EXPECT_EQ(std::vector<float>(y, y + 5), (std::vector<float>{2, 2, -2, 5.5f, 9}));
}
