// MaxPool: numeric goldens (padding, NaN, ceil mode, SAME), the order and text of every check, the
// attribute protocol and the state compute leaves behind, and the reference loop against an oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "kernels/dispatch"
#include "operators/MaxPool"
#include "bothPaths.h"
#include "tensorTestHelpers.h"

namespace {

using vexa::INDEX;
using vexa::tensor;
using namespace vexa::testutil;
using PoolF = vexa::MaxPool<float, float>;
using BaseF = vexa::baseOperator<float, float, float>;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kLowest = std::numeric_limits<float>::lowest();

// Element-wise equality in which a NaN matches only a NaN.
void expectSameValues(const tensor<float>& t, const std::vector<float>& expected) {
    ASSERT_EQ(t.length(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const float got = t.elements()[i];
        if (std::isnan(expected[i]))
            EXPECT_TRUE(std::isnan(got)) << "element " << i << " is " << got << ", expected NaN";
        else
            EXPECT_EQ(got, expected[i]) << "element " << i;
    }
}

// ---------------------------------------------------------------------------------------------
// Numeric goldens

struct poolCase {
    const char* name;
    std::vector<INDEX> xShape;
    std::vector<float> x;
    std::vector<int> kernel;
    std::vector<int> strides = {}, dilations = {}, pads = {};
    std::string autoPad = "";
    int ceilMode = 0, storageOrder = 0;
    std::vector<INDEX> yShape;
    std::vector<float> y;
    std::string out;  // expected standard output (warnings)
};

void PrintTo(const poolCase& c, std::ostream* os) { *os << c.name; }

const std::string kDeprecated = "Warn: p1: auto_pad attribute is deprecated, it'll be ignored.\n";

const poolCase kPoolCases[] = {
    {"Plain", {1, 1, 4, 4}, iota(16), {2, 2}, {2, 2}, {}, {}, "", 0, 0, {1, 1, 2, 2}, {6, 8, 14, 16}, ""},
    {"Floor", {1, 1, 5, 5}, iota(25), {2, 2}, {2, 2}, {}, {}, "", 0, 0, {1, 1, 2, 2}, {7, 9, 17, 19}, ""},
    // o = (5 - 2) / 2 + 1 = 2.5 on both axes: rounded up, with one warning per axis in axis order.
    {"Ceil", {1, 1, 5, 5}, iota(25), {2, 2}, {2, 2}, {}, {}, "", 1, 0, {1, 1, 3, 3},
     {7, 9, 10,  // row 0
      17, 19, 20,  // row 1
      22, 24, 25},
     "Warn: p1: ceil_mode is causing application of partial kernel at the end of axis 2.\n"
     "Warn: p1: ceil_mode is causing application of partial kernel at the end of axis 3.\n"},
    {"CeilExact", {1, 1, 4, 4}, iota(16), {2, 2}, {2, 2}, {}, {}, "", 1, 0, {1, 1, 2, 2}, {6, 8, 14, 16}, ""},
    // Padding taps are skipped: each window is the maximum of its taps inside X, the same at every
    // border. X(i, j) = -(3i + j + 1); window (oh, ow) covers rows oh-1..oh and columns ow-1..ow.
    {"NegativeBorders", {1, 1, 3, 3}, iota(9, -1, -1), {2, 2}, {1, 1}, {}, {1, 1, 1, 1}, "", 0, 0, {1, 1, 4, 4},
     {-1, -1, -2, -3,  // row 0: only input row 0
      -1, -1, -2, -3,  // row 1
      -4, -4, -5, -6,  // row 2
      -7, -7, -8, -9},
     ""},
    {"NaNFirst", {1, 1, 1, 2}, {kNaN, 1}, {1, 2}, {}, {}, {}, "", 0, 0, {1, 1, 1, 1}, {kNaN}, ""},
    {"NaNLater", {1, 1, 1, 2}, {1, kNaN}, {1, 2}, {}, {}, {}, "", 0, 0, {1, 1, 1, 1}, {1}, ""},
    // A padding tap before it does not count: the NaN is still the first input tap of window 0.
    {"NaNAfterPadding", {1, 1, 1, 2}, {kNaN, 1}, {1, 2}, {}, {}, {0, 1, 0, 0}, "", 0, 0, {1, 1, 1, 2},
     {kNaN, kNaN}, ""},
    {"NegativeZeroFirst", {1, 1, 1, 2}, {-0.0f, 0.0f}, {1, 2}, {}, {}, {}, "", 0, 0, {1, 1, 1, 1}, {-0.0f}, ""},
    {"Dilation", {1, 1, 1, 5}, {1, 5, 2, 4, 3}, {1, 2}, {}, {1, 2}, {}, "", 0, 0, {1, 1, 1, 3}, {2, 5, 3}, ""},
    {"Batch", {2, 1, 1, 2}, {1, 2, 3, 4}, {1, 2}, {}, {}, {}, "", 0, 0, {2, 1, 1, 1}, {2, 4}, ""},
    {"Channels", {1, 2, 2, 2}, {1, 2, 3, 4, 8, 7, 6, 5}, {2, 2}, {}, {}, {}, "", 0, 0, {1, 2, 1, 1}, {4, 8}, ""},
    // SAME_UPPER, width 5, kernel 3, stride 2: out 3, pads 1 and 1; windows at -1, 1, 3.
    {"SameUpperOdd", {1, 1, 1, 5}, iota(5, -1, -1), {1, 3}, {1, 2}, {}, {}, "SAME_UPPER", 0, 0, {1, 1, 1, 3},
     {-1, -2, -4}, kDeprecated},
    // Width 4: out 2 and one pad unit, at the end (upper: windows at 0, 2) or the beginning
    // (lower: windows at -1, 1).
    {"SameUpperEven", {1, 1, 1, 4}, iota(4), {1, 3}, {1, 2}, {}, {}, "SAME_UPPER", 0, 0, {1, 1, 1, 2}, {3, 4},
     kDeprecated},
    {"SameLowerEven", {1, 1, 1, 4}, iota(4), {1, 3}, {1, 2}, {}, {}, "SAME_LOWER", 0, 0, {1, 1, 1, 2}, {2, 4},
     kDeprecated},
    // A window wider than X: SAME replaces the negative explicit size (out 2, pads 1 and 1).
    {"SameKernelWiderThanInput", {1, 1, 1, 2}, {1, 2}, {1, 3}, {}, {}, {}, "SAME_UPPER", 0, 0, {1, 1, 1, 2},
     {2, 2}, kDeprecated},
    // VALID changes nothing for MaxPool: the explicit pads stay in force.
    {"ValidKeepsPads", {1, 1, 2, 2}, {1, 2, 3, 4}, {2, 2}, {}, {}, {1, 1, 1, 1}, "VALID", 0, 0, {1, 1, 3, 3},
     {1, 2, 2, 3, 4, 4, 3, 4, 4}, kDeprecated},
    {"UnknownAutoPadIsOnlyWarned", {1, 1, 4, 4}, iota(16), {2, 2}, {2, 2}, {}, {}, "same_upper", 0, 0,
     {1, 1, 2, 2}, {6, 8, 14, 16}, kDeprecated},
    {"StorageOrderIgnored", {1, 1, 4, 4}, iota(16), {2, 2}, {2, 2}, {}, {}, "", 0, 1, {1, 1, 2, 2},
     {6, 8, 14, 16}, "Warn: p1: non zero storage_order (column major) is not supported, it'll be ignored.\n"},
    // One-entry lists belong to the last axis; H keeps kernel 1 and stride 1.
    {"TrailingKernel", {1, 1, 2, 4}, iota(8), {2}, {2}, {}, {}, "", 0, 0, {1, 1, 2, 2}, {2, 4, 6, 8}, ""},
    // 3-D X (N, C, L), pads [0, 1]: begin 0, end 1; out (5 + 1 - 2) / 2 + 1 = 3.
    {"OneDimensional", {1, 2, 5}, {1, 5, 2, 4, 3, -1, -5, -2, -4, -3}, {2}, {2}, {}, {0, 1}, "", 0, 0, {1, 2, 3},
     {5, 4, 3, -1, -2, -3}, ""},
    // Windows without a tap inside X give lowest(). Dilation 3 with pads 1 and 1 on width 2: the
    // single window's taps are at -1 and 2.
    {"DilatedWindowMissesInput", {1, 1, 1, 2}, {5, 6}, {1, 2}, {}, {1, 3}, {0, 1, 0, 1}, "", 0, 0, {1, 1, 1, 1},
     {kLowest}, ""},
    // Ceil mode: o = (1 + 2 - 2) / 3 + 1 = 4/3 rounds up to 2; the second window starts at 3 - 1 = 2.
    {"CeilWindowMissesInput", {1, 1, 1, 1}, {5}, {1, 2}, {1, 3}, {}, {0, 1, 0, 1}, "", 1, 0, {1, 1, 1, 2},
     {5, kLowest}, "Warn: p1: ceil_mode is causing application of partial kernel at the end of axis 3.\n"},
};

class MaxPoolGolden : public CaseOnBothPaths<poolCase> {};

TEST_P(MaxPoolGolden, MatchesHandComputedValues) {
    const poolCase& c = std::get<0>(GetParam());
    PoolF op("p1");
    EXPECT_TRUE(op.setAttribute(vexa::attr_kernel_shape, c.kernel));
    setIfGiven(op, vexa::attr_strides, c.strides);
    setIfGiven(op, vexa::attr_dilations, c.dilations);
    setIfGiven(op, vexa::attr_pads, c.pads);
    setIfGiven(op, vexa::attr_auto_pad, c.autoPad);
    EXPECT_TRUE(op.setAttribute(vexa::attr_ceil_mode, c.ceilMode));
    EXPECT_TRUE(op.setAttribute(vexa::attr_storage_order, c.storageOrder));

    tensor<float> x = makeTensor(c.xShape, c.x, "pool_in");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    tensor<float> y = op.compute(x);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);

    EXPECT_EQ(y.name(), "pool_in");
    EXPECT_EQ(y.shape(), c.yShape);
    expectSameValues(y, c.y);
    if (std::string(c.name) == "NegativeZeroFirst") {
        EXPECT_TRUE(std::signbit(y.elements()[0]));  // -0.0 is the first tap and +0.0 is not greater
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MaxPoolGolden, ::testing::Combine(::testing::ValuesIn(kPoolCases), ::testing::Bool()),
                         caseAndPathName<poolCase>);

// ---------------------------------------------------------------------------------------------
// Checks: order, text, stream and result

struct poolErrorCase {
    const char* name;
    std::vector<INDEX> xShape;
    std::function<void(PoolF&)> configure;
    std::string err, out;
};

void PrintTo(const poolErrorCase& c, std::ostream* os) { *os << c.name; }

void setKernel(PoolF& op, std::vector<int> k) { op.setAttribute(vexa::attr_kernel_shape, k); }

// Each case that can carries a fault of a later check too, so the case also shows which check wins.
const poolErrorCase kPoolErrors[] = {
    {"RankTwo", {1, 4}, [](PoolF& op) { setKernel(op, {2}); },
     "Error: p1: input with rank less than 3 is not supported.\n", ""},
    {"RankOne", {4}, [](PoolF& op) { setKernel(op, {2}); },
     "Error: p1: input with rank less than 3 is not supported.\n", ""},
    {"KernelMissing", {1, 1, 4, 4}, [](PoolF& op) { op.setAttribute(vexa::attr_dilations, std::vector<int>{0}); },
     "Error: p1: kernel shape is not given.\n", ""},
    {"KernelRankAboveX", {1, 1, 4, 4},
     [](PoolF& op) {
         setKernel(op, {1, 1, 1, 1, 1});
         op.setAttribute(vexa::attr_dilations, std::vector<int>{0});
     },
     "Error: p1: invalid kernel rank (higher than input tensor).\n", ""},
    {"KernelReachesChannels", {1, 1, 4, 4},
     [](PoolF& op) {
         setKernel(op, {1, 1, 1});
         op.setAttribute(vexa::attr_dilations, std::vector<int>{0});
     },
     "Error: p1: kernel shape has more entries than X has spatial axes.\n", ""},
    {"KernelReachesChannelsOneDimensional", {1, 1, 4}, [](PoolF& op) { setKernel(op, {1, 1}); },
     "Error: p1: kernel shape has more entries than X has spatial axes.\n", ""},
    {"KernelZero", {1, 1, 4, 4},
     [](PoolF& op) {
         setKernel(op, {2, 0});
         op.setAttribute(vexa::attr_dilations, std::vector<int>{0, 1});
     },
     "Error: p1: atribute kernel_shape has zero/negative elements.\n", ""},
    {"KernelNegative", {1, 1, 4, 4}, [](PoolF& op) { setKernel(op, {-2, 2}); },
     "Error: p1: atribute kernel_shape has zero/negative elements.\n", ""},
    {"DilationZero", {1, 1, 4, 4},
     [](PoolF& op) {
         setKernel(op, {2, 2});
         op.setAttribute(vexa::attr_dilations, std::vector<int>{1, 0});
         op.setAttribute(vexa::attr_pads, std::vector<int>{-1, 0});
     },
     "Error: p1: atribute dilation has zero/negative elements.\n", ""},
    {"PadsNegative", {1, 1, 4, 4},
     [](PoolF& op) {
         setKernel(op, {2, 2});
         op.setAttribute(vexa::attr_pads, std::vector<int>{0, 0, -1, 0});
         op.setAttribute(vexa::attr_strides, std::vector<int>{0});
     },
     "Error: p1: atribute pads has negative elements.\n", ""},
    // The warnings come after the attribute errors, so none is written here.
    {"StridesZero", {1, 1, 4, 4},
     [](PoolF& op) {
         setKernel(op, {2, 2});
         op.setAttribute(vexa::attr_strides, std::vector<int>{1, 0});
         op.setAttribute(vexa::attr_auto_pad, std::string("VALID"));
         op.setAttribute(vexa::attr_storage_order, 1);
     },
     "Error: p1: atribute strides has zero/negative elements.\n", ""},
    {"BeginPadNotSmallerThanKernel", {1, 1, 4, 4},
     [](PoolF& op) {
         setKernel(op, {2, 2});
         op.setAttribute(vexa::attr_pads, std::vector<int>{2, 0, 0, 0});
     },
     "Error: p1: begin pad 2 is not smaller than kernel 2 on axis 2.\n", ""},
    {"EndPadNotSmallerThanKernel", {1, 1, 4, 4},
     [](PoolF& op) {
         setKernel(op, {2, 2});
         op.setAttribute(vexa::attr_pads, std::vector<int>{0, 0, 0, 3});
     },
     "Error: p1: end pad 3 is not smaller than kernel 2 on axis 3.\n", ""},
    // Begin-only pads [1, 1] against a 1x1 kernel; the warnings of the earlier steps are written.
    {"PadAfterWarnings", {1, 1, 4, 4},
     [](PoolF& op) {
         setKernel(op, {1, 1});
         op.setAttribute(vexa::attr_pads, std::vector<int>{1, 1});
         op.setAttribute(vexa::attr_auto_pad, std::string("VALID"));
         op.setAttribute(vexa::attr_storage_order, 2);
     },
     "Error: p1: begin pad 1 is not smaller than kernel 1 on axis 2.\n",
     "Warn: p1: auto_pad attribute is deprecated, it'll be ignored.\n"
     "Warn: p1: non zero storage_order (column major) is not supported, it'll be ignored.\n"},
    // Explicit pads are held to the kernel even under SAME, which then replaces them.
    {"PadUnderSame", {1, 1, 4, 4},
     [](PoolF& op) {
         setKernel(op, {2, 2});
         op.setAttribute(vexa::attr_pads, std::vector<int>{0, 2, 0, 0});
         op.setAttribute(vexa::attr_auto_pad, std::string("SAME_UPPER"));
     },
     "Error: p1: begin pad 2 is not smaller than kernel 2 on axis 3.\n",
     "Warn: p1: auto_pad attribute is deprecated, it'll be ignored.\n"},
    {"NegativeOutputHeight", {1, 1, 2, 5}, [](PoolF& op) { setKernel(op, {3, 3}); },
     "Error: p1: padded input is smaller than the dilated kernel on axis 2.\n", ""},
    // Kernel 2 at dilation 3 spans 4 on width 3. Axis 2 is fine and warns first under ceil mode.
    {"NegativeOutputDilatedWidth", {1, 1, 5, 3},
     [](PoolF& op) {
         setKernel(op, {2, 2});
         op.setAttribute(vexa::attr_dilations, std::vector<int>{1, 3});
         op.setAttribute(vexa::attr_strides, std::vector<int>{2, 1});
         op.setAttribute(vexa::attr_ceil_mode, 1);
     },
     "Error: p1: padded input is smaller than the dilated kernel on axis 3.\n",
     "Warn: p1: ceil_mode is causing application of partial kernel at the end of axis 2.\n"},
    {"NegativeOutputOneDimensional", {1, 1, 2}, [](PoolF& op) { setKernel(op, {3}); },
     "Error: p1: padded input is smaller than the dilated kernel on axis 2.\n", ""},
};

class MaxPoolErrors : public ::testing::TestWithParam<poolErrorCase> {};

TEST_P(MaxPoolErrors, ReportsOnTheRightStreamAndReturnsTheEmptyTensor) {
    const poolErrorCase& c = GetParam();
    PoolF op("p1");
    c.configure(op);
    tensor<float> x(c.xShape, "x", vexa::INIT_ONE);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    tensor<float> y = op.compute(x);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_TRUE(isNull(y));
}

INSTANTIATE_TEST_SUITE_P(Checks, MaxPoolErrors, ::testing::ValuesIn(kPoolErrors),
                         [](const ::testing::TestParamInfo<poolErrorCase>& info) { return info.param.name; });

TEST(MaxPoolChecks, InputWithoutShapeGivesTheEmptyTensorSilently) {
    PoolF op("p1");  // no kernel either: the shape test comes first
    tensor<float> none = vexa::NULL_TENSOR<float>();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(isNull(op.compute(none)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(MaxPoolChecks, InputWithoutElementBufferIsRefused) {
    PoolF op("p1", 0, 0, {2, 2});
    tensor<float> x(static_cast<float*>(nullptr), {1, 1, 4, 4}, "x", true);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(isNull(op.compute(x)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: p1: X has no elements.\n");
}

TEST(MaxPoolChecks, RankAboveFourReturnsXItself) {
    PoolF op("p1");  // no kernel: a later check, never reached
    tensor<float> x({1, 1, 2, 2, 2}, "five", vexa::INIT_ONE);
    testing::internal::CaptureStderr();
    tensor<float> y = op.compute(x);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: p1: input with rank more than 4 is not supported.\n");
    EXPECT_EQ(y.elements(), x.elements());
    EXPECT_EQ(y.name(), "five");
    EXPECT_EQ(y.shape(), x.shape());
}

TEST(MaxPoolState, PadsFormatWarningEmptiesThePadsForGood) {
    PoolF op("p1");
    op.setAttribute(vexa::attr_kernel_shape, std::vector<int>{2, 2});
    op.setAttribute(vexa::attr_pads, std::vector<int>{1, 1, 1});
    tensor<float> x = makeTensor({1, 1, 3, 3}, iota(9), "X");
    testing::internal::CaptureStdout();
    tensor<float> first = op.compute(x);
    tensor<float> second = op.compute(x);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Warn: p1: incorrect pads format. pads are ignored.\n");
    expectSameValues(first, {5, 6, 8, 9});  // no padding: (3 - 2) / 1 + 1 = 2 per axis
    expectSameValues(second, {5, 6, 8, 9});
    std::vector<int> pads = {7};
    ASSERT_TRUE(op.getAttribute(vexa::attr_pads, pads));
    EXPECT_TRUE(pads.empty());
}

// ---------------------------------------------------------------------------------------------
// Construction and the attribute protocol

TEST(MaxPoolAttributes, ConstructorStoresEveryParameter) {
    PoolF op("pool", 1, 2, {3, 3}, {1, 2}, {1, 1, 0, 0}, {2, 2}, "SAME_LOWER");
    const BaseF& base = op;
    EXPECT_EQ(base.symbol(), vexa::opMaxPool);
    EXPECT_EQ(static_cast<int>(base.symbol()), 72);
    EXPECT_EQ(base.name(), "pool");
    int ceil = 0, order = 0;
    std::string autoPad;
    std::vector<int> kernel, dilations, pads, strides;
    EXPECT_TRUE(op.getAttribute(vexa::attr_ceil_mode, ceil));
    EXPECT_TRUE(op.getAttribute(vexa::attr_storage_order, order));
    EXPECT_TRUE(op.getAttribute(vexa::attr_kernel_shape, kernel));
    EXPECT_TRUE(op.getAttribute(vexa::attr_dilations, dilations));
    EXPECT_TRUE(op.getAttribute(vexa::attr_pads, pads));
    EXPECT_TRUE(op.getAttribute(vexa::attr_strides, strides));
    EXPECT_TRUE(op.getAttribute(vexa::attr_auto_pad, autoPad));
    EXPECT_EQ(ceil, 1);
    EXPECT_EQ(order, 2);
    EXPECT_EQ(kernel, (std::vector<int>{3, 3}));
    EXPECT_EQ(dilations, (std::vector<int>{1, 2}));
    EXPECT_EQ(pads, (std::vector<int>{1, 1, 0, 0}));
    EXPECT_EQ(strides, (std::vector<int>{2, 2}));
    EXPECT_EQ(autoPad, "SAME_LOWER");
}

TEST(MaxPoolAttributes, DefaultsAreZeroEmptyListsAndNotset) {
    PoolF op("");
    EXPECT_EQ(op.name(), "");
    int ceil = 9, order = 9;
    std::string autoPad;
    std::vector<int> kernel = {9}, dilations = {9}, pads = {9}, strides = {9};
    op.getAttribute(vexa::attr_ceil_mode, ceil);
    op.getAttribute(vexa::attr_storage_order, order);
    op.getAttribute(vexa::attr_auto_pad, autoPad);
    op.getAttribute(vexa::attr_kernel_shape, kernel);
    op.getAttribute(vexa::attr_dilations, dilations);
    op.getAttribute(vexa::attr_pads, pads);
    op.getAttribute(vexa::attr_strides, strides);
    EXPECT_EQ(ceil, 0);
    EXPECT_EQ(order, 0);
    EXPECT_EQ(autoPad, "NOTSET");
    EXPECT_TRUE(kernel.empty() && dilations.empty() && pads.empty() && strides.empty());
}

// Through the base, as a caller holding any operator would: the pair (identifier, type) decides.
TEST(MaxPoolAttributes, AcceptsOnlyItsIdentifiersUnderTheirValueTypes) {
    PoolF pool("p1");
    BaseF& op = pool;
    EXPECT_TRUE(op.setAttribute(vexa::attr_ceil_mode, 1));
    EXPECT_TRUE(op.setAttribute(vexa::attr_storage_order, 3));
    EXPECT_TRUE(op.setAttribute(vexa::attr_auto_pad, std::string("VALID")));
    const vexa::OPATTR lists[] = {vexa::attr_dilations, vexa::attr_kernel_shape, vexa::attr_pads, vexa::attr_strides};
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(op.setAttribute(lists[i], std::vector<int>{static_cast<int>(i) + 1}));

    int ceil = 0, order = 0;
    std::string autoPad;
    EXPECT_TRUE(op.getAttribute(vexa::attr_ceil_mode, ceil));
    EXPECT_TRUE(op.getAttribute(vexa::attr_storage_order, order));
    EXPECT_TRUE(op.getAttribute(vexa::attr_auto_pad, autoPad));
    EXPECT_EQ(ceil, 1);
    EXPECT_EQ(order, 3);
    EXPECT_EQ(autoPad, "VALID");
    for (size_t i = 0; i < 4; ++i) {
        std::vector<int> v;
        EXPECT_TRUE(op.getAttribute(lists[i], v));
        EXPECT_EQ(v, std::vector<int>{static_cast<int>(i) + 1});
    }

    // Identifiers MaxPool does not hold, and its own identifiers under another value type.
    EXPECT_FALSE(op.setAttribute(vexa::attr_group, 2));
    EXPECT_FALSE(op.setAttribute(vexa::attr_axis, 1));
    EXPECT_FALSE(op.setAttribute(vexa::attr_perm, std::vector<int>{0}));
    EXPECT_FALSE(op.setAttribute(vexa::attr_kernel_shape, 3));
    EXPECT_FALSE(op.setAttribute(vexa::attr_ceil_mode, 1.0f));
    EXPECT_FALSE(op.setAttribute(vexa::attr_ceil_mode, std::string("1")));
    EXPECT_FALSE(op.setAttribute(vexa::attr_pads, std::vector<float>{0}));
    EXPECT_FALSE(op.setAttribute(vexa::attr_auto_pad, std::vector<std::string>{"VALID"}));
    EXPECT_FALSE(op.setAttribute(vexa::attr_strides, tensor<long>()));
    EXPECT_FALSE(op.setAttribute(vexa::attr_strides, tensor<double>()));

    int untouched = 11;
    float f = 1.5f;
    std::vector<float> vf = {1.5f};
    std::vector<int> vi = {11};
    EXPECT_FALSE(op.getAttribute(vexa::attr_group, untouched));
    EXPECT_FALSE(op.getAttribute(vexa::attr_ceil_mode, f));
    EXPECT_FALSE(op.getAttribute(vexa::attr_pads, vf));
    EXPECT_FALSE(op.getAttribute(vexa::attr_perm, vi));
    EXPECT_EQ(untouched, 11);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(vf, std::vector<float>{1.5f});
    EXPECT_EQ(vi, std::vector<int>{11});
    EXPECT_TRUE(op.getAttribute(vexa::attr_ceil_mode, ceil));
    EXPECT_EQ(ceil, 1);
}

TEST(MaxPoolAttributes, OnlyTheOneInputComputeByReferenceIsProvided) {
    PoolF pool("p1", 0, 0, {1, 2});
    BaseF& op = pool;
    tensor<float> x = makeTensor({1, 1, 1, 2}, {3, 7}, "X");
    tensor<float> (BaseF::*byReference)(tensor<float>&) = &BaseF::compute;

    testing::internal::CaptureStderr();
    EXPECT_TRUE(isNull(op.compute(tensor<float>(x))));
    EXPECT_TRUE(isNull(op.compute(x, x)));
    EXPECT_TRUE(isNull(op.compute(x, x, x)));
    tensor<float> y = (op.*byReference)(x);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: operator not supported.\nError: operator not supported.\nError: operator not supported.\n");
    expectSameValues(y, {7});
}

// ---------------------------------------------------------------------------------------------
// The reference loop against an oracle

// Simpler than the code: pads an explicit copy of X with -infinity and takes std::max over every
// tap of the window. For finite inputs that is the maximum over the taps inside X.
struct oracleCase {
    int64_t n, c, h, w, kH, kW, sH, sW, dH, dW, padT, padL, padB, padR;
    int ceilMode;
    const char* autoPad;  // SAME cases list the pads SAME computes
};

void PrintTo(const oracleCase& q, std::ostream* os) {
    *os << "c " << q.c << " h " << q.h << " w " << q.w << " k " << q.kH << "x" << q.kW << " s " << q.sH << "x" << q.sW
        << " d " << q.dH << "x" << q.dW << " pads " << q.padT << "," << q.padL << "," << q.padB << "," << q.padR
        << " ceil " << q.ceilMode << " " << q.autoPad;
}

int64_t oracleExtent(int64_t in, int64_t padSum, int64_t k, int64_t d, int64_t s, int ceilMode) {
    const int64_t span = in + padSum - (k - 1) * d - 1;
    return (ceilMode ? (span + s - 1) / s : span / s) + 1;
}

std::vector<float> oraclePool(const oracleCase& q, int64_t outH, int64_t outW, const std::vector<float>& x) {
    const float inf = std::numeric_limits<float>::infinity();
    // Wide enough for windows that ceil mode lets run past the end padding.
    const int64_t hp = q.padT + q.h + q.padB + q.kH * q.dH + q.sH, wp = q.padL + q.w + q.padR + q.kW * q.dW + q.sW;
    std::vector<float> y;
    for (int64_t plane = 0; plane < q.n * q.c; ++plane) {
        std::vector<float> xp(static_cast<size_t>(hp * wp), -inf);
        for (int64_t i = 0; i < q.h; ++i)
            for (int64_t j = 0; j < q.w; ++j)
                xp[static_cast<size_t>((i + q.padT) * wp + j + q.padL)] = x[static_cast<size_t>((plane * q.h + i) * q.w + j)];
        for (int64_t oh = 0; oh < outH; ++oh)
            for (int64_t ow = 0; ow < outW; ++ow) {
                float m = -inf;
                for (int64_t kh = 0; kh < q.kH; ++kh)
                    for (int64_t kw = 0; kw < q.kW; ++kw)
                        m = std::max(m, xp[static_cast<size_t>((oh * q.sH + kh * q.dH) * wp + ow * q.sW + kw * q.dW)]);
                y.push_back(m == -inf ? std::numeric_limits<float>::lowest() : m);
            }
    }
    return y;
}

const oracleCase kOracleCases[] = {
    {1, 7, 9, 9, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 0, "NOTSET"},
    {2, 3, 11, 13, 3, 2, 1, 2, 1, 1, 2, 0, 1, 1, 0, "NOTSET"},    // asymmetric pads, primes
    {1, 4, 10, 9, 3, 3, 2, 2, 2, 1, 1, 2, 2, 0, 1, "NOTSET"},     // dilation and ceil mode
    // Ceil mode on H: span 5 + 2 - 2 = 5 gives ceil(5 / 3) + 1 = 3 rows, the last starting at
    // 6 - 1 = 5, past the input: that row is lowest().
    {1, 5, 5, 12, 2, 3, 3, 3, 1, 3, 1, 1, 1, 1, 1, "NOTSET"},
    {1, 17, 1, 23, 1, 3, 1, 1, 1, 1, 0, 2, 0, 2, 0, "NOTSET"},    // a single row
    {1, 16, 125, 125, 3, 3, 2, 2, 1, 1, 1, 1, 1, 1, 0, "SAME_UPPER"},  // the network: 125 -> 63
    {1, 8, 32, 32, 3, 3, 2, 2, 1, 1, 0, 0, 1, 1, 0, "SAME_UPPER"},     // 32 -> 16: one pad at the end
    {1, 3, 8, 8, 3, 3, 2, 2, 1, 1, 1, 1, 0, 0, 0, "SAME_LOWER"},
};

class MaxPoolOracle : public CaseOnBothPaths<oracleCase> {};

TEST_P(MaxPoolOracle, OperatorMatchesThePaddedOracle) {
    const oracleCase& q = std::get<0>(GetParam());
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> dist(-4.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(q.n * q.c * q.h * q.w));
    for (float& v : x) v = dist(rng);

    PoolF op("p1");
    op.setAttribute(vexa::attr_kernel_shape, std::vector<int>{int(q.kH), int(q.kW)});
    op.setAttribute(vexa::attr_strides, std::vector<int>{int(q.sH), int(q.sW)});
    op.setAttribute(vexa::attr_dilations, std::vector<int>{int(q.dH), int(q.dW)});
    op.setAttribute(vexa::attr_ceil_mode, q.ceilMode);
    const bool same = std::string(q.autoPad) != "NOTSET";
    if (same)
        op.setAttribute(vexa::attr_auto_pad, std::string(q.autoPad));
    else
        op.setAttribute(vexa::attr_pads, std::vector<int>{int(q.padT), int(q.padL), int(q.padB), int(q.padR)});
    tensor<float> xt = makeTensor({INDEX(q.n), INDEX(q.c), INDEX(q.h), INDEX(q.w)}, x, "X");

    testing::internal::CaptureStdout();
    tensor<float> y = op.compute(xt);
    const std::string out = testing::internal::GetCapturedStdout();
    if (same) {
        EXPECT_EQ(out, kDeprecated);  // one warning, and SAME sizes are whole: no ceil warning
    }

    const int64_t outH = same ? (q.h + q.sH - 1) / q.sH : oracleExtent(q.h, q.padT + q.padB, q.kH, q.dH, q.sH, q.ceilMode);
    const int64_t outW = same ? (q.w + q.sW - 1) / q.sW : oracleExtent(q.w, q.padL + q.padR, q.kW, q.dW, q.sW, q.ceilMode);
    ASSERT_EQ(y.shape(), (std::vector<INDEX>{INDEX(q.n), INDEX(q.c), INDEX(outH), INDEX(outW)}));
    const std::vector<float> expected = oraclePool(q, outH, outW, x);
    if (q.ceilMode && q.h == 5) {
        EXPECT_EQ(expected.back(), kLowest);  // the sweep does hold a window that misses X
    }
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(y.elements()[i], expected[i]) << "flat index " << i;
}

INSTANTIATE_TEST_SUITE_P(Sweep, MaxPoolOracle, ::testing::Combine(::testing::ValuesIn(kOracleCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<oracleCase, bool>>& info) {
                             std::string name = "case";
                             name += std::to_string(info.index / 2);
                             name += std::get<1>(info.param) ? "_reference" : "_dispatch";
                             return name;
                         });

// Others call the loop on their own buffers: it writes every output and nothing past the end.
TEST(MaxPoolReferenceBuffers, WritesEveryOutputAndNothingBeyond) {
    vexa::kernels::poolParams p;
    p.n = 2, p.c = 3, p.h = 7, p.w = 6, p.outH = 4, p.outW = 3, p.kH = 3, p.kW = 3;
    p.strideH = 2, p.strideW = 2, p.padTop = 1, p.padLeft = 0;
    std::vector<float> x = iota(static_cast<size_t>(p.n * p.c * p.h * p.w));
    const size_t count = static_cast<size_t>(p.n * p.c * p.outH * p.outW), guard = 64;
    std::vector<float> y(count + guard, kNaN);
    vexa::maxPoolReference(p, x.data(), y.data());
    for (size_t i = 0; i < count; ++i) ASSERT_FALSE(std::isnan(y[i])) << "unwritten output " << i << " of " << p;
    for (size_t i = count; i < y.size(); ++i) ASSERT_TRUE(std::isnan(y[i])) << "guard element " << i - count;
    // X increases along rows and columns, so each window's maximum is its last tap inside X:
    // output (0, 0, 0, 0) covers rows -1..1 and columns 0..2, the largest being x(1, 2) = 6 + 2 + 1.
    EXPECT_EQ(y[0], 9.0f);
}

}  // namespace
