// Softmax: rows around the axis (a negative axis counting from the end), the exact per-row rule,
// the thrown rejections, and that the caller's tensor keeps its shape.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "operators/Softmax"
#include "tensorTestHelpers.h"

using namespace vexa;
using namespace vexa::testutil;

namespace {

// The row rule written out independently: first maximum, expf sum in order, expf again / sum.
std::vector<float> rowsSoftmax(const std::vector<float>& x, INDEX cols) {
    // Needs cols above zero and a length that is a multiple of cols: with zero, start would never
    // advance, and a partial last row would be read past its end.
    std::vector<float> y(x.size());
    for (INDEX start = 0; start < x.size(); start += cols) {
        float m = x[start];
        // A comparison with NaN is false, so a NaN after the first element never replaces m, while
        // a NaN in first place stays there.
        for (INDEX j = 1; j < cols; ++j) m = x[start + j] > m ? x[start + j] : m;
        float sum = 0;
        // Subtracting the maximum keeps each exponent at or below 0, so for finite input no term
        // exceeds 1. The terms are added from left to right because float addition depends on
        // order and the results are compared exactly.
        for (INDEX j = 0; j < cols; ++j) sum = expf(x[start + j] - m) + sum;
        for (INDEX j = 0; j < cols; ++j) y[start + j] = expf(x[start + j] - m) / sum;
    }
    return y;
}

// Only std::invalid_argument is turned into text; another exception type would escape and fail the
// calling test. The placeholder differs from each expected message, so a call that does not throw
// fails the comparison too.
std::string thrownMessage(Softmax<float, float>& sm, const tensor<float>& x) {
    try {
        sm.compute(x);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<nothing thrown>";
}

}  // namespace

// cols is the product of the extents from the axis to the end, which is the length of one
// normalised row. Shape {2, 3, 4} with axis 1 gives 3 * 4 = 12, hence two rows of twelve.
struct axisCase {
    std::vector<INDEX> shape;
    int axis;
    INDEX cols;
};

class SoftmaxAxis : public testing::TestWithParam<axisCase> {};

TEST_P(SoftmaxAxis, NormalisesEachRowOnItsOwn) {
    const axisCase& c = GetParam();
    tensor<float> x(c.shape, "scores");
    // The sine spreads the scores between -4 and 4 with mixed signs, so neighbouring rows differ
    // and a wrong row length changes the result.
    for (INDEX i = 0; i < x.length(); ++i) x[i] = std::sin(static_cast<float>(i) * 1.3f) * 4.0f;
    const std::vector<float> before = valuesOf(x);
    Softmax<float, float> sm("softmax");
    // If the axis were refused, the operator would go on with its starting axis and the later
    // failures would mislead, so the test ends here.
    ASSERT_TRUE(sm.setAttribute(attr_axis, c.axis));
    tensor<float> y = sm.compute(x);
    EXPECT_EQ(y.shape(), c.shape);
    EXPECT_EQ(y.name(), "");
    EXPECT_EQ(x.shape(), c.shape);
    EXPECT_EQ(valuesOf(x), before);
    // Exact equality holds only if the operator works in the same order of float operations as the
    // helper.
    EXPECT_EQ(valuesOf(y), rowsSoftmax(before, c.cols));
    for (INDEX start = 0; start < y.length(); start += c.cols) {
        // Summing in double adds almost no rounding of its own, so the tolerance is there for the
        // rounded float quotients.
        double sum = 0;
        for (INDEX j = 0; j < c.cols; ++j) sum += y[start + j];
        EXPECT_NEAR(sum, 1.0, 1e-6);
    }
}

INSTANTIATE_TEST_SUITE_P(Axes, SoftmaxAxis,
                         testing::Values(axisCase{{1, 5}, -1, 5},      // the network's node
                                         axisCase{{1, 5}, 1, 5},       //
                                         axisCase{{2, 3}, 1, 3},       // the starting axis
                                         axisCase{{2, 3}, -1, 3},      // counted from the end
                                         axisCase{{2, 3}, 0, 6},       // one row of six
                                         axisCase{{2, 3}, -2, 6},      //
                                         axisCase{{2, 3, 4}, 2, 4},    // six rows of four
                                         axisCase{{2, 3, 4}, -1, 4},   //
                                         axisCase{{2, 3, 4}, -2, 12},  //
                                         axisCase{{2, 3, 4}, 1, 12},   //
                                         axisCase{{7}, 0, 7}),
                         [](const testing::TestParamInfo<axisCase>& info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names and requires them to be unique, so the minus sign is spelled
                             // out. Shape {2, 3} with axis -1 becomes 2x3xaxis_minus1.
                             std::string s;
                             for (INDEX d : info.param.shape) {
                                 s += std::to_string(d);
                                 s += 'x';
                             }
                             const int a = info.param.axis;
                             s += a < 0 ? "axis_minus" : "axis";
                             s += std::to_string(a < 0 ? -a : a);
                             return s;
                         });

TEST(Softmax, NetworkOutputIsOrderedAndSumsToOne) {
    tensor<float> x = makeTensor({1, 5}, {0.5f, -1.0f, 2.0f, 1.0f, 0.0f}, "logits");
    Softmax<float, float> sm("softmax");
    sm.setAttribute(attr_axis, -1);
    tensor<float> y = sm.compute(x);
    EXPECT_EQ(y.shape(), (std::vector<INDEX>{1, 5}));
    float sum = 0;
    for (INDEX j = 0; j < 5; ++j) {
        EXPECT_GT(y[j], 0.0f);
        sum += y[j];
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    // The chain follows the inputs in rising order: -1 at index 1, 0 at 4, 0.5 at 0, 1 at 3 and 2
    // at 2.
    EXPECT_LT(y[1], y[4]);
    EXPECT_LT(y[4], y[0]);
    EXPECT_LT(y[0], y[3]);
    EXPECT_LT(y[3], y[2]);
}

// expf(1000) is infinite in float, and infinity over infinity would be NaN. With the maximum 1001
// subtracted, the terms are exp(-1) = 0.36788 and 1, and 0.36788 / 1.36788 gives 0.26894.
TEST(Softmax, LargeValuesDoNotOverflow) {
    tensor<float> x = makeTensor({1, 2}, {1000, 1001});
    Softmax<float, float> sm("softmax");
    tensor<float> y = sm.compute(x);
    EXPECT_NEAR(y[0], 0.26894f, 1e-5f);
    EXPECT_NEAR(y[1], 0.73106f, 1e-5f);
}

TEST(Softmax, EqualRowsAndSingleElementRows) {
    Softmax<float, float> sm("softmax");
    tensor<float> equal = makeTensor({2, 4}, {3, 3, 3, 3, -7, -7, -7, -7});
    // These comparisons can be exact: each term is expf(0) = 1, the sum is 4, and 1 / 4 has no
    // rounding error.
    EXPECT_EQ(valuesOf(sm.compute(equal)), std::vector<float>(8, 0.25f));
    tensor<float> single = makeTensor({3, 1}, {-5, 0, 88});
    EXPECT_EQ(valuesOf(sm.compute(single)), std::vector<float>(3, 1.0f));
}

TEST(Softmax, NaNNeverBecomesTheMaximum) {
    // A NaN after the first element is passed over by the maximum but still poisons the sum.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    tensor<float> x = makeTensor({1, 3}, {1, nan, 2});
    Softmax<float, float> sm("softmax");
    tensor<float> y = sm.compute(x);
    // The maximum moves from 1 to 2, but the NaN term makes the sum NaN, so dividing by it spoils
    // the finite elements as well.
    for (INDEX j = 0; j < 3; ++j) EXPECT_TRUE(std::isnan(y[j]));
}

TEST(Softmax, RejectionsAreThrownBeforeAnythingIsWritten) {
    struct row {
        std::vector<INDEX> shape;
        int axis;
        std::string message;
    };
    const row rows[] = {
        {{2, 3}, 2, "Reshaping failed"},   //
        {{2, 3}, 7, "Reshaping failed"},   //
        {{2, 3}, -3, "Reshaping failed"},  // still negative after adding the rank
        {{5}, -2, "Reshaping failed"},     //
        {{}, 0, "Reshaping failed"},       // rank 0
        {{}, -1, "Reshaping failed"},      //
    };
    for (const row& r : rows) {
        tensor<float> x = r.shape.empty() ? NULL_TENSOR<float>() : tensor<float>(r.shape, "");
        Softmax<float, float> sm("softmax");
        sm.setAttribute(attr_axis, r.axis);
        testing::internal::CaptureStderr();
        // For rank 2 the accepted axes run from -2 to 1. Axis -3 becomes -1 after the rank is
        // added, and axis 2 is already one past the end.
        EXPECT_EQ(thrownMessage(sm, x), r.message) << "axis " << r.axis;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        int axis = 0;
        sm.getAttribute(attr_axis, axis);
        EXPECT_EQ(axis, r.axis);  // compute judges the axis but never changes it
    }
}

// Only a tensor without elements can carry a zero extent (its reshape accepts a zero product).
TEST(Softmax, ZeroExtentsAreRejectedOnEitherSideOfTheAxis) {
    struct row {
        std::vector<INDEX> shape;
        int axis;
    };
    const row rows[] = {
        {{0, 3}, 1},  // zero rows before the axis
        {{2, 0}, 1},  // zero columns: fewer elements than rows
        {{3, 0}, -1},
    };
    for (const row& r : rows) {
        // The tensor starts without extents and gets its zero extent through reshape. What reshape
        // prints is captured and dropped, and the shape check then confirms that the setup took
        // effect.
        tensor<float> x(std::vector<INDEX>{}, "");
        std::vector<INDEX> shape = r.shape;
        testing::internal::CaptureStderr();
        x.reshape(shape);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(x.shape(), r.shape);
        Softmax<float, float> sm("softmax");
        sm.setAttribute(attr_axis, r.axis);
        // This text is longer than the one for an axis out of range, so the exact match tells the
        // two rejections apart. Axis -1 of {3, 0} counts from the end and lands on the zero
        // extent.
        EXPECT_EQ(thrownMessage(sm, x), "Reshaping failed.Check Axis");
    }
}

TEST(Softmax, AxisAttributeIsAnIntStartingAtOne) {
    Softmax<float, float> sm("softmax");
    int axis = 0;
    EXPECT_TRUE(sm.getAttribute(attr_axis, axis));
    EXPECT_EQ(axis, 1);
    EXPECT_TRUE(sm.setAttribute(attr_axis, 2));
    EXPECT_TRUE(sm.getAttribute(attr_axis, axis));
    EXPECT_EQ(axis, 2);
    // The value 5 is a marker: a getter called with the wrong type must return false and leave the
    // variable alone.
    float f = 5.0f;
    EXPECT_FALSE(sm.getAttribute(attr_axis, f));
    EXPECT_EQ(f, 5.0f);
    // A float is refused, not converted to int. The final read shows that none of the refused
    // setters disturbed the stored 2.
    EXPECT_FALSE(sm.setAttribute(attr_axis, 3.0f));
    EXPECT_FALSE(sm.setAttribute(attr_perm, std::vector<int>{1, 0}));
    EXPECT_FALSE(sm.setAttribute(attr_ceil_mode, 1));
    EXPECT_TRUE(sm.getAttribute(attr_axis, axis));
    EXPECT_EQ(axis, 2);
}
