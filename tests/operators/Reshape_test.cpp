// Reshape: 0 and -1 resolution written back into the caller's shape tensor, views and their names,
// the view report for lengths that do not agree, and the refused ambiguous shapes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "operators/Reshape"
#include "tensorTestHelpers.h"

using namespace vexa;
using namespace vexa::testutil;

namespace {

const std::string kViewReport = "Error: view can't be creted with a shape with different tensor length.\n";

// The shape operand wraps the caller's array, as the model's shape constant does.
struct shapeConstant {
    explicit shapeConstant(std::vector<long> v)
        : values(std::move(v)), t(values.data(), {values.size()}, "shape_const", true) {}
    std::vector<long> values;
    tensor<long> t;
};

}  // namespace

struct reshapeCase {
    std::vector<INDEX> in;
    std::vector<long> shape;
    std::vector<INDEX> out;
};

class ReshapeResolves : public testing::TestWithParam<reshapeCase> {};

TEST_P(ReshapeResolves, ViewHasResolvedShapeAndSharesElements) {
    const reshapeCase& c = GetParam();
    tensor<float> a = counting(c.in, "t");
    shapeConstant s(c.shape);
    Reshape<float, float, long> reshape("reshape");
    testing::internal::CaptureStderr();
    tensor<float> y = reshape.compute(a, s.t);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(y.shape(), c.out);
    EXPECT_EQ(y.elements(), a.elements());
    EXPECT_EQ(y.name(), "t_view");
    EXPECT_EQ(a.shape(), c.in);
    // The caller's shape tensor holds the resolved entries afterwards.
    EXPECT_EQ(std::vector<INDEX>(s.values.begin(), s.values.end()), c.out);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReshapeResolves,
                         testing::Values(reshapeCase{{1, 1, 1, 2048}, {0, -1}, {1, 2048}},  // the network's
                                         reshapeCase{{1, 1, 1, 2048}, {1, 2048}, {1, 2048}},  // pre-resolved
                                         reshapeCase{{2, 3, 4}, {-1, 4}, {6, 4}},            //
                                         reshapeCase{{2, 3, 4}, {0, -1}, {2, 12}},           //
                                         reshapeCase{{2, 3, 4}, {0, 0, 2, -1}, {2, 3, 2, 2}},  //
                                         reshapeCase{{2, 3}, {6}, {6}},                      //
                                         reshapeCase{{2, 3}, {-1}, {6}}));

TEST(Reshape, SameShapeGivesTheOperandItself) {
    tensor<float> a = counting({2, 3, 4}, "t");
    shapeConstant s({2, 3, 4});
    Reshape<float, float, long> reshape("reshape");
    tensor<float> y = reshape.compute(a, s.t);
    EXPECT_EQ(y.name(), "t");
    EXPECT_EQ(y.elements(), a.elements());
    EXPECT_EQ(y.flags() & STORAGE_VIEW, 0);
}

TEST(Reshape, LengthsThatDoNotAgreeGiveTheViewReport) {
    struct row {
        std::vector<INDEX> in;
        std::vector<long> shape, resolved;
    };
    const row rows[] = {
        {{10}, {3, -1}, {3, 3}},            // -1 becomes 10 / 3 = 3, and 9 differs from 10
        {{2, 3}, {4, 2}, {4, 2}},           //
        {{2, 3}, {2, 0, 3}, {2, 3, 3}},     // 0 keeps extent 3 of position 1
        {{2, 3}, {6, 0}, {6, 3}},           //
        {{2, 3}, {3, 2, 0}, {3, 2, 0}},     // a 0 past the rank stays 0
        {{2, 3}, {-2, -3}, {-2, -3}},       // negative extents multiply to 6 but are no shape
        {{2, 2}, {-1, -2, -2}, {1, -2, -2}},  // -1 becomes 4 / 4; the product wraps to 4 as unsigned
        // Extents whose product wraps around 2^64 to the element count 4.
        {{4}, {4611686018427387905L, 4}, {4611686018427387905L, 4}},
    };
    for (const row& r : rows) {
        tensor<float> a = counting(r.in);
        shapeConstant s(r.shape);
        Reshape<float, float, long> reshape("reshape");
        testing::internal::CaptureStderr();
        tensor<float> y = reshape.compute(a, s.t);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), kViewReport) << testing::PrintToString(r.shape);
        EXPECT_EQ(y.rank(), 0u);
        EXPECT_EQ(y.elements(), nullptr);
        EXPECT_EQ(s.values, r.resolved);
    }
}

TEST(Reshape, AmbiguousMinusOnesAreRefused) {
    struct row {
        std::vector<INDEX> in;
        std::vector<long> shape, resolved;
    };
    const row rows[] = {
        {{2, 3, 4}, {-1, -1}, {-1, -1}},        // two inferred extents
        {{2, 3, 4}, {0, -1, -1}, {2, -1, -1}},  //
        {{2, 3}, {-1, 3, 0}, {-1, 3, 0}},       // beside a 0 past the rank
    };
    for (const row& r : rows) {
        tensor<float> a = counting(r.in);
        shapeConstant s(r.shape);
        Reshape<float, float, long> reshape("reshape");
        testing::internal::CaptureStderr();
        tensor<float> y = reshape.compute(a, s.t);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), kViewReport);
        EXPECT_EQ(y.rank(), 0u);
        EXPECT_EQ(s.values, r.resolved);  // the zero pass has already written its entries
    }
}

TEST(Reshape, ViewWritesNothingIntoTheData) {
    tensor<float> a = counting({1, 1, 1, 4});
    shapeConstant s({0, -1});
    Reshape<float, float, long> reshape("reshape");
    tensor<float> y = reshape.compute(a, s.t);
    for (INDEX i = 0; i < 4; ++i) EXPECT_EQ(a[i], static_cast<float>(i));
    a[2] = 42;  // the view sees the operand's elements
    EXPECT_EQ(y(0, 2), 42);
}

TEST(Reshape, OtherComputesAreNotSupported) {
    Reshape<float, float, long> reshape("reshape");
    baseOperator<float, float, long>& base = reshape;
    tensor<float> a = counting({2, 2});
    testing::internal::CaptureStderr();
    tensor<float> one = base.compute(tensor<float>(a));
    tensor<long> none = NULL_TENSOR<long>();
    tensor<float> three = base.compute(a, none, none);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: operator not supported.\nError: operator not supported.\n");
    EXPECT_EQ(one.rank(), 0u);
    EXPECT_EQ(three.rank(), 0u);
}
