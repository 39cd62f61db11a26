// Conv: numeric goldens, the order and text of every check, the attribute protocol and the state
// compute leaves behind, and the reference loop against a padded-copy oracle.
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
#include "operators/Conv"
#include "bothPaths.h"
#include "tensorTestHelpers.h"

namespace {

using vexa::INDEX;
using vexa::tensor;
using namespace vexa::testutil;
using ConvF = vexa::Conv<float, float, float>;
using BaseF = vexa::baseOperator<float, float, float>;

// Runs every test of a suite on both paths: the reference loop alone and whatever dispatch picks.
class BothPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { vexa::kernels::setReferenceOnly(GetParam()); }
    void TearDown() override { vexa::kernels::setReferenceOnly(false); }
};

std::string pathName(const ::testing::TestParamInfo<bool>& info) { return info.param ? "reference" : "dispatch"; }

// ---------------------------------------------------------------------------------------------
// Numeric goldens

struct convCase {
    const char* name;
    std::vector<INDEX> xShape;
    std::vector<float> x;
    std::vector<INDEX> wShape;
    std::vector<float> w;
    std::vector<float> b;  // empty: the shared empty tensor is passed
    std::string autoPad = "";
    std::vector<int> dilations = {}, kernel = {}, pads = {}, strides = {};
    int group = 1;
    std::vector<INDEX> yShape;
    std::vector<float> y;
    bool fused = false;  // setRounding(fused)
    bool relu = false;   // setFoldedRelu(true)
    std::vector<float> residual = {};  // setResidual of y's shape, when not empty
};

void PrintTo(const convCase& c, std::ostream* os) { *os << c.name; }

const float kOnePlus = 1.0f + 1.0f / 4096.0f;  // 1 + 2^-12: its square needs 25 mantissa bits

const convCase kConvCases[] = {
    {"Plain", {1, 1, 3, 3}, iota(9), {1, 1, 2, 2}, {1, 1, 1, 1}, {}, "", {}, {}, {}, {}, 1,
     {1, 1, 2, 2}, {12, 16, 24, 28}},
    {"Pads", {1, 1, 3, 3}, iota(9), {1, 1, 3, 3}, std::vector<float>(9, 1.0f), {}, "", {}, {}, {1, 1, 1, 1}, {}, 1,
     {1, 1, 3, 3}, {12, 21, 16, 27, 45, 33, 24, 39, 28}},
    {"StridesAndPads", {1, 1, 3, 3}, iota(9), {1, 1, 3, 3}, std::vector<float>(9, 1.0f), {}, "", {}, {},
     {1, 1, 1, 1}, {2, 2}, 1, {1, 1, 2, 2}, {12, 16, 24, 28}},
    {"Bias", {1, 1, 1, 1}, {2}, {2, 1, 1, 1}, {3, -1}, {0.5f, 0.5f}, "", {}, {}, {}, {}, 1,
     {1, 2, 1, 1}, {6.5f, -1.5f}},
    {"Depthwise", {1, 2, 1, 2}, {1, 2, 3, 4}, {2, 1, 1, 1}, {10, 100}, {}, "", {}, {}, {}, {}, 2,
     {1, 2, 1, 2}, {10, 20, 300, 400}},
    {"Groups", {1, 4, 1, 1}, {1, 2, 3, 4}, {2, 2, 1, 1}, {1, 1, 1, 1}, {}, "", {}, {}, {}, {}, 2,
     {1, 2, 1, 1}, {3, 7}},
    {"Dilation", {1, 1, 1, 5}, iota(5), {1, 1, 1, 2}, {1, 1}, {}, "", {1, 2}, {}, {}, {}, 1,
     {1, 1, 1, 3}, {4, 6, 8}},
    {"Batch", {2, 1, 1, 1}, {1, 2}, {1, 1, 1, 1}, {3}, {}, "", {}, {}, {}, {}, 1, {2, 1, 1, 1}, {3, 6}},
    // SAME_UPPER, width 5, kernel 3, stride 2: out 3, pads 1 and 1; windows start at -1, 1, 3.
    {"SameUpperOdd", {1, 1, 1, 5}, iota(5), {1, 1, 1, 3}, {1, 1, 1}, {}, "SAME_UPPER", {}, {}, {}, {1, 2}, 1,
     {1, 1, 1, 3}, {3, 9, 9}},
    // Width 4: out 2 and one pad unit; upper puts it at the end (windows at 0, 2), lower at the
    // beginning (windows at -1, 1).
    {"SameUpperEven", {1, 1, 1, 4}, iota(4), {1, 1, 1, 3}, {1, 1, 1}, {}, "SAME_UPPER", {}, {}, {}, {1, 2}, 1,
     {1, 1, 1, 2}, {6, 7}},
    {"SameLowerEven", {1, 1, 1, 4}, iota(4), {1, 1, 1, 3}, {1, 1, 1}, {}, "SAME_LOWER", {}, {}, {}, {1, 2}, 1,
     {1, 1, 1, 2}, {3, 9}},
    // pads [0, 1, 2, 3]: H begin 0, W begin 1, H end 2, W end 3; a 1x1 kernel shows where X lands.
    {"PadHalves", {1, 1, 2, 2}, {1, 2, 3, 4}, {1, 1, 1, 1}, {1}, {}, "", {}, {}, {0, 1, 2, 3}, {}, 1,
     {1, 1, 4, 6},
     {0, 1, 2, 0, 0, 0,  // row 0
      0, 3, 4, 0, 0, 0,  // row 1
      0, 0, 0, 0, 0, 0,  // row 2
      0, 0, 0, 0, 0, 0}},
    // pads [1, 2] on a 4-D X are begin pads only (H 1, W 2); the ends stay 0.
    {"BeginPadsOnly", {1, 1, 2, 2}, {1, 2, 3, 4}, {1, 1, 1, 1}, {1}, {}, "", {}, {}, {1, 2}, {}, 1, {1, 1, 3, 4},
     {0, 0, 0, 0,  // row 0
      0, 0, 1, 2,  // row 1
      0, 0, 3, 4}},
    // A one-entry strides list belongs to the last axis; H keeps stride 1.
    {"TrailingStride", {1, 1, 2, 4}, iota(8), {1, 1, 1, 1}, {1}, {}, "", {}, {}, {}, {2}, 1, {1, 1, 2, 2},
     {1, 3, 5, 7}},
    // 3-D X (N, C, L), pads [1, 0]: begin 1, end 0; out[o] = 1 * x[o - 1] + 10 * x[o].
    {"OneDimensional", {1, 1, 5}, iota(5), {1, 1, 2}, {1, 10}, {}, "", {}, {}, {1, 0}, {}, 1, {1, 1, 5},
     {10, 21, 32, 43, 54}},
    // Accumulation order. Taps in c order: (1 + 1e8) rounds to 1e8, minus 1e8 gives 0 (any other
    // order ending in + 1 gives 1).
    {"ChannelOrder", {1, 3, 1, 1}, {1, 1e8f, -1e8f}, {1, 3, 1, 1}, {1, 1, 1}, {}, "", {}, {}, {}, {}, 1,
     {1, 1, 1, 1}, {0}},
    // kh before kw: taps (0,0) (0,1) (1,0) (1,1) = 1e8, 1, -1e8, 1 give ((1e8 + 1) - 1e8) + 1 = 1;
    // kw outermost would give 2.
    {"TapOrder", {1, 1, 2, 2}, {1e8f, 1, -1e8f, 1}, {1, 1, 2, 2}, {1, 1, 1, 1}, {}, "", {}, {}, {}, {}, 1,
     {1, 1, 1, 1}, {1}},
    // The bias comes last: (1e8 - 1e8) + 1 = 1, where bias first would give (1 + 1e8) - 1e8 = 0.
    {"BiasLast", {1, 2, 1, 1}, {1e8f, -1e8f}, {1, 2, 1, 1}, {1, 1}, {1}, "", {}, {}, {}, {}, 1, {1, 1, 1, 1}, {1}},
    // Every product is rounded before it is added: -1 + round((1 + 2^-12)^2) = 2^-11, where a fused
    // multiply-add would keep the extra 2^-24.
    {"NoFusedMultiplyAdd", {1, 2, 1, 1}, {1, kOnePlus}, {1, 2, 1, 1}, {-1, kOnePlus}, {}, "", {}, {}, {}, {}, 1,
     {1, 1, 1, 1}, {1.0f / 2048.0f}},
    // The fused rounding keeps it: fma((1 + 2^-12), (1 + 2^-12), -1) = 2^-11 + 2^-24 exactly.
    {"FusedMultiplyAdd", {1, 2, 1, 1}, {1, kOnePlus}, {1, 2, 1, 1}, {-1, kOnePlus}, {}, "", {}, {}, {}, {}, 1,
     {1, 1, 1, 1}, {1.0f / 2048.0f + 1.0f / 16777216.0f}, true},
    // A folded Relu acts after the bias: 2 * x + 1 is -3, 7, 0.5, 2; -0.25 becomes 0.5, where a
    // Relu before the bias would give 1.
    {"FoldedReluAfterBias", {1, 1, 1, 4}, {-2, 3, -0.25f, 0.5f}, {1, 1, 1, 1}, {2}, {1}, "", {}, {}, {}, {}, 1,
     {1, 1, 1, 4}, {0, 7, 0.5f, 2}, false, true},
    // Both: pixel 0 as above, pixel 1 -3 + (1 + 2^-12)^2 < 0.
    {"FusedFoldedRelu", {1, 2, 1, 2}, {1, 3, kOnePlus, kOnePlus}, {1, 2, 1, 1}, {-1, kOnePlus}, {}, "", {}, {}, {},
     {}, 1, {1, 1, 1, 2}, {1.0f / 2048.0f + 1.0f / 16777216.0f, 0}, true, true},
    // A residual joins after the bias and before the Relu: 2 * x + 1 is -3, 7, 0.5, 2, plus the
    // residual -2, -1, -0.5, 2, all but the last cut to 0 (a Relu before the add would give 1,
    // -8, -1, 2).
    {"ResidualBeforeRelu", {1, 1, 1, 4}, {-2, 3, -0.25f, 0.5f}, {1, 1, 1, 1}, {2}, {1}, "", {}, {}, {}, {}, 1,
     {1, 1, 1, 4}, {0, 0, 0, 2}, false, true, {1, -8, -1, 0}},
    // Without a Relu the sums stand, each rounded once after the conv's own rounding: 1 + 2^-24
    // is 1 in float, as an Add would give it.
    {"ResidualRoundsAsAnAdd", {1, 1, 1, 2}, {1, -1}, {1, 1, 1, 1}, {1}, {}, "", {}, {}, {}, {}, 1, {1, 1, 1, 2},
     {1, -0.5f}, false, false, {1.0f / 16777216.0f, 0.5f}},
};

class ConvGolden : public CaseOnBothPaths<convCase> {};

TEST_P(ConvGolden, MatchesHandComputedValues) {
    const convCase& c = std::get<0>(GetParam());
    ConvF op("conv");
    setIfGiven(op, vexa::attr_auto_pad, c.autoPad);
    setIfGiven(op, vexa::attr_dilations, c.dilations);
    setIfGiven(op, vexa::attr_kernel_shape, c.kernel);
    setIfGiven(op, vexa::attr_pads, c.pads);
    setIfGiven(op, vexa::attr_strides, c.strides);
    EXPECT_TRUE(op.setAttribute(vexa::attr_group, c.group));
    if (c.fused) op.setRounding(vexa::kernels::rounding::fused);
    op.setFoldedRelu(c.relu);

    tensor<float> x = makeTensor(c.xShape, c.x, "input_x");
    tensor<float> w = makeTensor(c.wShape, c.w, "weights");
    tensor<float> b = c.b.empty() ? vexa::NULL_TENSOR<float>() : makeTensor({c.b.size()}, c.b, "bias");

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    tensor<float> y = c.residual.empty() ? op.compute(x, w, b)
                                         : op.compute(x, w, b, makeTensor(c.yShape, c.residual, "residual"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    EXPECT_EQ(y.name(), "input_x");
    EXPECT_EQ(y.shape(), c.yShape);
    EXPECT_EQ(valuesOf(y), c.y);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvGolden, ::testing::Combine(::testing::ValuesIn(kConvCases), ::testing::Bool()),
                         caseAndPathName<convCase>);

// ---------------------------------------------------------------------------------------------
// Checks: order, text, stream and result

struct convErrorCase {
    const char* name;
    std::vector<INDEX> xShape, wShape;
    size_t biasLength;  // 0: the shared empty tensor
    std::function<void(ConvF&)> configure;
    std::string err, out;
};

void PrintTo(const convErrorCase& c, std::ostream* os) { *os << c.name; }

const std::string kAutoPadMessage =
    "auto_pad must be either \"NOTSET\", \"SAME_UPPER\", \"SAME_LOWER\" or \"VALID\".\n";

// Each case that can carries a fault of a later check too, so the case also shows which check wins.
const convErrorCase kConvErrors[] = {
    {"RankTwo", {1, 4}, {1, 4}, 0, [](ConvF& op) { op.setAttribute(vexa::attr_auto_pad, std::string("bad")); },
     "Error: c1: input with rank less than 3 is not supported.\n", ""},
    {"RankOne", {4}, {4}, 0, [](ConvF&) {}, "Error: c1: input with rank less than 3 is not supported.\n", ""},
    {"RanksDiffer", {1, 1, 3, 3}, {1, 1, 3}, 0, [](ConvF&) {},
     "Error: c1: X and W must have the same rank. X rank 4, W rank 3.\n", ""},
    {"WRankOne", {1, 1, 3}, {3}, 0, [](ConvF&) {}, "Error: c1: X and W must have the same rank. X rank 3, W rank 1.\n",
     ""},
    {"KernelLargerThanW", {1, 1, 5, 5}, {1, 1, 3, 3}, 0,
     [](ConvF& op) {
         op.setAttribute(vexa::attr_kernel_shape, std::vector<int>{5, 5});
         op.setAttribute(vexa::attr_dilations, std::vector<int>{0, 0});
         op.setAttribute(vexa::attr_strides, std::vector<int>{0, 0});
     },
     "Error: c1: kernel shape is not compatible with W shape. kernel shape: 5, 5,  W shape: 1, 1, 3, 3, \n", ""},
    {"KernelNegative", {1, 1, 5, 5}, {1, 1, 3, 3}, 0,
     [](ConvF& op) { op.setAttribute(vexa::attr_kernel_shape, std::vector<int>{-1, 2}); },
     "Error: c1: kernel shape is not compatible with W shape. kernel shape: -1, 2,  W shape: 1, 1, 3, 3, \n", ""},
    {"KernelRankAboveX", {1, 1, 5, 5}, {1, 1, 3, 3}, 0,
     [](ConvF& op) {
         op.setAttribute(vexa::attr_kernel_shape, std::vector<int>{1, 1, 1, 1, 1});
         op.setAttribute(vexa::attr_dilations, std::vector<int>{0});
     },
     "Error: c1: invalid kernel rank (higher than input tensor).\n", ""},
    {"KernelRankAboveW", {1, 1, 5, 5}, {1, 1, 3, 3}, 0,
     [](ConvF& op) {
         op.setAttribute(vexa::attr_kernel_shape, std::vector<int>{1, 1, 1});
         op.setAttribute(vexa::attr_dilations, std::vector<int>{0});
     },
     "Error: c1: kernel shape has more entries than W has spatial axes.\n", ""},
    {"KernelZero", {1, 1, 5, 5}, {1, 1, 3, 3}, 0,
     [](ConvF& op) {
         op.setAttribute(vexa::attr_kernel_shape, std::vector<int>{0, 1});
         op.setAttribute(vexa::attr_dilations, std::vector<int>{0, 1});
     },
     "Error: c1: atribute kernel_shape has zero/negative elements.\n", ""},
    {"DilationZero", {1, 1, 5, 5}, {1, 1, 3, 3}, 0,
     [](ConvF& op) {
         op.setAttribute(vexa::attr_dilations, std::vector<int>{1, 0});
         op.setAttribute(vexa::attr_auto_pad, std::string("same_upper"));
     },
     "Error: c1: atribute dilation has zero/negative elements.\n", ""},
    {"AutoPadLowerCase", {1, 1, 5, 5}, {1, 1, 3, 3}, 0,
     [](ConvF& op) {
         op.setAttribute(vexa::attr_auto_pad, std::string("same_upper"));
         op.setAttribute(vexa::attr_pads, std::vector<int>{-1, 0, 0, 0});
     },
     "Error: c1: " + kAutoPadMessage + "\n", ""},
    {"PadsNegative", {1, 1, 5, 5}, {1, 1, 3, 3}, 0,
     [](ConvF& op) {
         op.setAttribute(vexa::attr_pads, std::vector<int>{0, -1});
         op.setAttribute(vexa::attr_strides, std::vector<int>{0, 1});
     },
     "Error: c1: atribute pads has negative elements.\n", ""},
    {"StridesZero", {1, 1, 5, 5}, {1, 1, 3, 3}, 0,
     [](ConvF& op) {
         op.setAttribute(vexa::attr_strides, std::vector<int>{1, 0});
         op.setAttribute(vexa::attr_pads, std::vector<int>{1, 1, 1});  // its warning would come later
         op.setAttribute(vexa::attr_group, 2);
     },
     "Error: c1: atribute strides has zero/negative elements.\n", ""},
    {"GroupAgainstChannels", {1, 4, 5, 5}, {8, 3, 3, 3}, 0, [](ConvF&) {},
     "Error: c1: inconsistent value of group with second dimension of X and W. X_shape[1] != W_shape[1] * group.\n"
     "\t4 != 3 * 1\n",
     ""},
    {"GroupZero", {1, 1, 5, 5}, {1, 1, 3, 3}, 0, [](ConvF& op) { op.setAttribute(vexa::attr_group, 0); },
     "Error: c1: inconsistent value of group with second dimension of X and W. X_shape[1] != W_shape[1] * group.\n"
     "\t1 != 1 * 0\n",
     ""},
    {"GroupNegative", {1, 1, 5, 5}, {1, 1, 3, 3}, 0, [](ConvF& op) { op.setAttribute(vexa::attr_group, -1); },
     "Error: c1: inconsistent value of group with second dimension of X and W. X_shape[1] != W_shape[1] * group.\n"
     "\t1 != 1 * -1\n",
     ""},
    {"GroupDividesFilters", {1, 8, 5, 5}, {6, 2, 3, 3}, 3, [](ConvF& op) { op.setAttribute(vexa::attr_group, 4); },
     "Error: c1: inconsistent value of group and first dimension of W. W_shape[0] is not divisible by group.\n"
     "\t6 % 4 != 0.\n",
     ""},
    // The short bias is refused before the output size, which is negative here too.
    {"BiasShort", {1, 1, 2, 2}, {2, 1, 3, 3}, 1, [](ConvF&) {},
     "Error: c1: B has 1 elements, fewer than the 2 output channels of W.\n", ""},
    {"NegativeOutputHeight", {1, 1, 2, 5}, {1, 1, 3, 3}, 0, [](ConvF&) {},
     "Error: c1: padded input is smaller than the dilated kernel on axis 2.\n", ""},
    // Width 5 with kernel 3 at dilation 3 spans 7; pads 1 and 0 still leave it one short.
    {"NegativeOutputDilatedWidth", {1, 1, 5, 5}, {1, 1, 1, 3}, 0,
     [](ConvF& op) {
         op.setAttribute(vexa::attr_dilations, std::vector<int>{1, 3});
         op.setAttribute(vexa::attr_pads, std::vector<int>{0, 1, 0, 0});
     },
     "Error: c1: padded input is smaller than the dilated kernel on axis 3.\n", ""},
    {"NegativeOutputOneDimensional", {1, 1, 2}, {1, 1, 3}, 0, [](ConvF&) {},
     "Error: c1: padded input is smaller than the dilated kernel on axis 2.\n", ""},
    // Warnings (standard output) come before the group checks (standard error).
    {"ValidWithPadsThenGroup", {1, 4, 5, 5}, {8, 3, 3, 3}, 0,
     [](ConvF& op) {
         op.setAttribute(vexa::attr_auto_pad, std::string("VALID"));
         op.setAttribute(vexa::attr_pads, std::vector<int>{1, 1, 1, 1});
     },
     "Error: c1: inconsistent value of group with second dimension of X and W. X_shape[1] != W_shape[1] * group.\n"
     "\t4 != 3 * 1\n",
     "Warn: c1: auto_pad and pads attribute can't be used together. attribute pads will be ignored.\n"},
    {"PadsFormatThenGroup", {1, 4, 5, 5}, {8, 3, 3, 3}, 0,
     [](ConvF& op) { op.setAttribute(vexa::attr_pads, std::vector<int>{1, 1, 1}); },
     "Error: c1: inconsistent value of group with second dimension of X and W. X_shape[1] != W_shape[1] * group.\n"
     "\t4 != 3 * 1\n",
     "Warn: c1: incorrect pads format. pads are ignored.\n"},
};

class ConvErrors : public ::testing::TestWithParam<convErrorCase> {};

TEST_P(ConvErrors, ReportsOnTheRightStreamAndReturnsTheEmptyTensor) {
    const convErrorCase& c = GetParam();
    ConvF op("c1");
    c.configure(op);
    tensor<float> x(c.xShape, "x", vexa::INIT_ONE);
    tensor<float> w(c.wShape, "w", vexa::INIT_ONE);
    tensor<float> b = c.biasLength ? tensor<float>({c.biasLength}, "b", vexa::INIT_ONE) : vexa::NULL_TENSOR<float>();

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    tensor<float> y = op.compute(x, w, b);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_TRUE(isNull(y));
}

INSTANTIATE_TEST_SUITE_P(Checks, ConvErrors, ::testing::ValuesIn(kConvErrors),
                         [](const ::testing::TestParamInfo<convErrorCase>& info) { return info.param.name; });

// A residual must have the output's shape: no broadcasting, and nothing read past its end.
TEST(ConvChecks, ResidualOfAnotherShapeIsRefused) {
    ConvF op("c1");
    tensor<float> x({1, 1, 5, 5}, "x", vexa::INIT_ONE);
    tensor<float> w({1, 1, 3, 3}, "w", vexa::INIT_ONE);
    for (const std::vector<INDEX>& shape : {std::vector<INDEX>{1, 1, 3, 4}, std::vector<INDEX>{1, 1, 1, 3}}) {
        testing::internal::CaptureStderr();
        tensor<float> y = op.compute(x, w, vexa::NULL_TENSOR<float>(), tensor<float>(shape, "r", vexa::INIT_ONE));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Error: c1: residual shape does not match the output shape."), std::string::npos) << err;
        EXPECT_NE(err.find("output shape: 1, 1, 3, 3,"), std::string::npos) << err;
        EXPECT_TRUE(isNull(y));
    }
}

TEST(ConvChecks, OperandsWithoutShapeGiveTheEmptyTensorSilently) {
    ConvF op("c1");
    tensor<float> w({1, 1, 1, 1}, "w", vexa::INIT_ONE);
    tensor<float> none = vexa::NULL_TENSOR<float>();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_TRUE(isNull(op.compute(none, w, none)));
    EXPECT_TRUE(isNull(op.compute(w, none, none)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    std::vector<int> kernel;
    op.getAttribute(vexa::attr_kernel_shape, kernel);
    EXPECT_TRUE(kernel.empty());
}

TEST(ConvChecks, OperandWithoutElementBufferIsRefused) {
    ConvF op("c1");
    tensor<float> x(static_cast<float*>(nullptr), {1, 1, 3, 3}, "x", true);
    tensor<float> w({1, 1, 2, 2}, "w", vexa::INIT_ONE);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(isNull(op.compute(x, w, vexa::NULL_TENSOR<float>())));
    EXPECT_TRUE(isNull(op.compute(w, x, vexa::NULL_TENSOR<float>())));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: c1: X or W has no elements.\nError: c1: X or W has no elements.\n");
}

TEST(ConvChecks, RankAboveFourReturnsXItself) {
    ConvF op("c1");
    tensor<float> x({1, 1, 2, 2, 2}, "five", vexa::INIT_ONE);
    tensor<float> w({1, 1, 1, 1, 1}, "w", vexa::INIT_ONE);
    op.setAttribute(vexa::attr_auto_pad, std::string("bad"));  // a later check: never reached
    testing::internal::CaptureStderr();
    tensor<float> y = op.compute(x, w, vexa::NULL_TENSOR<float>());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: c1: input with rank more than 4 is not supported.\n");
    EXPECT_EQ(y.elements(), x.elements());
    EXPECT_EQ(y.name(), "five");
    EXPECT_EQ(y.shape(), x.shape());
}

// ---------------------------------------------------------------------------------------------
// State that compute leaves in the operator

TEST(ConvState, DefaultKernelIsStoredAndUsedByLaterComputes) {
    ConvF op("c1");
    tensor<float> x = makeTensor({1, 1, 3, 3}, iota(9), "X");
    tensor<float> w2 = makeTensor({1, 1, 2, 2}, {1, 1, 1, 1}, "w");
    EXPECT_EQ(valuesOf(op.compute(x, w2, vexa::NULL_TENSOR<float>())), (std::vector<float>{12, 16, 24, 28}));
    std::vector<int> kernel;
    ASSERT_TRUE(op.getAttribute(vexa::attr_kernel_shape, kernel));
    EXPECT_EQ(kernel, (std::vector<int>{2, 2}));

    // A 3x3 W no longer sets the kernel: its first four elements are read as a dense 2x2 filter
    // [1, 2; 3, 4], so out(i, j) = 10 x(i, j) + 2 + 9 + 16 with x(i, j) = 3i + j + 1.
    tensor<float> w3 = makeTensor({1, 1, 3, 3}, iota(9), "w");
    tensor<float> y = op.compute(x, w3, vexa::NULL_TENSOR<float>());
    EXPECT_EQ(y.shape(), (std::vector<INDEX>{1, 1, 2, 2}));
    EXPECT_EQ(valuesOf(y), (std::vector<float>{37, 47, 67, 77}));
}

TEST(ConvState, DefaultKernelIsStoredEvenWhenALaterCheckFails) {
    ConvF op("c1");
    tensor<float> x({1, 4, 5, 5}, "x", vexa::INIT_ONE);
    tensor<float> w({8, 3, 3, 2}, "w", vexa::INIT_ONE);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(isNull(op.compute(x, w, vexa::NULL_TENSOR<float>())));
    testing::internal::GetCapturedStderr();
    std::vector<int> kernel;
    op.getAttribute(vexa::attr_kernel_shape, kernel);
    EXPECT_EQ(kernel, (std::vector<int>{3, 2}));
}

struct padsWarningCase {
    const char* name;
    std::string autoPad;
    std::vector<int> pads;
    std::string warning;
};

void PrintTo(const padsWarningCase& c, std::ostream* os) { *os << c.name; }

const padsWarningCase kPadsWarnings[] = {
    {"ValidWithPads", "VALID", {1, 1, 1, 1},
     "Warn: c1: auto_pad and pads attribute can't be used together. attribute pads will be ignored.\n"},
    {"ThreePadsOnFourAxes", "NOTSET", {1, 1, 1}, "Warn: c1: incorrect pads format. pads are ignored.\n"},
    {"FivePadsOnFourAxes", "NOTSET", {1, 1, 1, 1, 1}, "Warn: c1: incorrect pads format. pads are ignored.\n"},
};

class ConvPadsWarning : public ::testing::TestWithParam<padsWarningCase> {};

TEST_P(ConvPadsWarning, WarnsOnceThenComputesWithoutPadsForGood) {
    const padsWarningCase& c = GetParam();
    ConvF op("c1");
    op.setAttribute(vexa::attr_auto_pad, c.autoPad);
    op.setAttribute(vexa::attr_pads, c.pads);
    tensor<float> x = makeTensor({1, 1, 3, 3}, iota(9), "X");
    tensor<float> w = makeTensor({1, 1, 2, 2}, {1, 1, 1, 1}, "w");

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    tensor<float> first = op.compute(x, w, vexa::NULL_TENSOR<float>());
    tensor<float> second = op.compute(x, w, vexa::NULL_TENSOR<float>());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.warning);  // the second compute has no pads to warn about

    EXPECT_EQ(valuesOf(first), (std::vector<float>{12, 16, 24, 28}));
    EXPECT_EQ(valuesOf(second), valuesOf(first));
    std::vector<int> pads = {7};
    ASSERT_TRUE(op.getAttribute(vexa::attr_pads, pads));
    EXPECT_TRUE(pads.empty());
}

INSTANTIATE_TEST_SUITE_P(Warnings, ConvPadsWarning, ::testing::ValuesIn(kPadsWarnings),
                         [](const ::testing::TestParamInfo<padsWarningCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Construction and the attribute protocol

TEST(ConvAttributes, ConstructorStoresEveryParameter) {
    ConvF op("node", "VALID", {2, 2}, 3, {3, 1}, {1, 0, 1, 0}, {2, 1});
    const BaseF& base = op;
    EXPECT_EQ(base.symbol(), vexa::opConv);
    EXPECT_EQ(static_cast<int>(base.symbol()), 25);
    EXPECT_EQ(base.name(), "node");
    std::string autoPad;
    int group = 0;
    std::vector<int> dilations, kernel, pads, strides;
    EXPECT_TRUE(op.getAttribute(vexa::attr_auto_pad, autoPad));
    EXPECT_TRUE(op.getAttribute(vexa::attr_group, group));
    EXPECT_TRUE(op.getAttribute(vexa::attr_dilations, dilations));
    EXPECT_TRUE(op.getAttribute(vexa::attr_kernel_shape, kernel));
    EXPECT_TRUE(op.getAttribute(vexa::attr_pads, pads));
    EXPECT_TRUE(op.getAttribute(vexa::attr_strides, strides));
    EXPECT_EQ(autoPad, "VALID");
    EXPECT_EQ(group, 3);
    EXPECT_EQ(dilations, (std::vector<int>{2, 2}));
    EXPECT_EQ(kernel, (std::vector<int>{3, 1}));
    EXPECT_EQ(pads, (std::vector<int>{1, 0, 1, 0}));
    EXPECT_EQ(strides, (std::vector<int>{2, 1}));
}

TEST(ConvAttributes, DefaultsAreNotsetEmptyListsAndGroupOne) {
    ConvF op("");
    EXPECT_EQ(op.name(), "");
    std::string autoPad;
    int group = 0;
    std::vector<int> dilations = {9}, kernel = {9}, pads = {9}, strides = {9};
    op.getAttribute(vexa::attr_auto_pad, autoPad);
    op.getAttribute(vexa::attr_group, group);
    op.getAttribute(vexa::attr_dilations, dilations);
    op.getAttribute(vexa::attr_kernel_shape, kernel);
    op.getAttribute(vexa::attr_pads, pads);
    op.getAttribute(vexa::attr_strides, strides);
    EXPECT_EQ(autoPad, "NOTSET");
    EXPECT_EQ(group, 1);
    EXPECT_TRUE(dilations.empty() && kernel.empty() && pads.empty() && strides.empty());
}

// Through the base, as a caller holding any operator would: the pair (identifier, type) decides.
TEST(ConvAttributes, AcceptsOnlyItsIdentifiersUnderTheirValueTypes) {
    ConvF conv("c1");
    BaseF& op = conv;

    EXPECT_TRUE(op.setAttribute(vexa::attr_group, 4));
    EXPECT_TRUE(op.setAttribute(vexa::attr_auto_pad, std::string("SAME_LOWER")));
    const vexa::OPATTR lists[] = {vexa::attr_dilations, vexa::attr_kernel_shape, vexa::attr_pads, vexa::attr_strides};
    for (size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(lists[i]);
        EXPECT_TRUE(op.setAttribute(lists[i], std::vector<int>{static_cast<int>(i) + 1, 7}));
    }
    int group = 0;
    std::string autoPad;
    EXPECT_TRUE(op.getAttribute(vexa::attr_group, group));
    EXPECT_TRUE(op.getAttribute(vexa::attr_auto_pad, autoPad));
    EXPECT_EQ(group, 4);
    EXPECT_EQ(autoPad, "SAME_LOWER");
    for (size_t i = 0; i < 4; ++i) {
        std::vector<int> v;
        EXPECT_TRUE(op.getAttribute(lists[i], v));
        EXPECT_EQ(v, (std::vector<int>{static_cast<int>(i) + 1, 7}));
    }

    // Identifiers of other operators, and Conv's own identifiers under another value type.
    EXPECT_FALSE(op.setAttribute(vexa::attr_axis, 1));
    EXPECT_FALSE(op.setAttribute(vexa::attr_ceil_mode, 1));
    EXPECT_FALSE(op.setAttribute(vexa::attr_storage_order, 1));
    EXPECT_FALSE(op.setAttribute(vexa::attr_perm, std::vector<int>{0}));
    EXPECT_FALSE(op.setAttribute(vexa::attr_kernel_shape, 3));
    EXPECT_FALSE(op.setAttribute(vexa::attr_group, 2.0f));
    EXPECT_FALSE(op.setAttribute(vexa::attr_group, std::string("2")));
    EXPECT_FALSE(op.setAttribute(vexa::attr_pads, std::vector<float>{0, 0}));
    EXPECT_FALSE(op.setAttribute(vexa::attr_auto_pad, std::vector<std::string>{"VALID"}));
    EXPECT_FALSE(op.setAttribute(vexa::attr_strides, tensor<long>()));
    EXPECT_FALSE(op.setAttribute(vexa::attr_strides, tensor<double>()));

    int untouched = 11;
    float f = 1.5f;
    std::vector<float> vf = {1.5f};
    std::vector<int> vi = {11};
    std::string s = "keep";
    EXPECT_FALSE(op.getAttribute(vexa::attr_axis, untouched));
    EXPECT_FALSE(op.getAttribute(vexa::attr_group, f));
    EXPECT_FALSE(op.getAttribute(vexa::attr_pads, vf));
    EXPECT_FALSE(op.getAttribute(vexa::attr_perm, vi));
    EXPECT_FALSE(op.getAttribute(vexa::attr_pads, s));
    EXPECT_EQ(untouched, 11);
    EXPECT_EQ(f, 1.5f);
    EXPECT_EQ(vf, std::vector<float>{1.5f});
    EXPECT_EQ(vi, std::vector<int>{11});
    EXPECT_EQ(s, "keep");
    // The rejected setters changed nothing.
    EXPECT_TRUE(op.getAttribute(vexa::attr_group, group));
    EXPECT_EQ(group, 4);
}

TEST(ConvAttributes, SetterStoresValuesWithoutTestingThem) {
    ConvF op("c1");
    EXPECT_TRUE(op.setAttribute(vexa::attr_strides, std::vector<int>{0, -3}));
    EXPECT_TRUE(op.setAttribute(vexa::attr_auto_pad, std::string("nonsense")));
    EXPECT_TRUE(op.setAttribute(vexa::attr_group, -2));
    std::vector<int> strides;
    op.getAttribute(vexa::attr_strides, strides);
    EXPECT_EQ(strides, (std::vector<int>{0, -3}));
}

TEST(ConvAttributes, OnlyTheThreeInputComputeIsProvided) {
    ConvF conv("c1");
    BaseF& op = conv;
    tensor<float> x = makeTensor({1, 1, 2, 2}, {1, 2, 3, 4}, "X");
    tensor<float> w = makeTensor({1, 1, 1, 1}, {2}, "w");
    tensor<float> (BaseF::*byReference)(tensor<float>&) = &BaseF::compute;

    testing::internal::CaptureStderr();
    EXPECT_TRUE(isNull(op.compute(tensor<float>(x))));
    EXPECT_TRUE(isNull((op.*byReference)(x)));
    EXPECT_TRUE(isNull(op.compute(x, w)));
    tensor<float> y = op.compute(x, w, vexa::NULL_TENSOR<float>());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: operator not supported.\nError: operator not supported.\nError: operator not supported.\n");
    EXPECT_EQ(valuesOf(y), (std::vector<float>{2, 4, 6, 8}));
}

// ---------------------------------------------------------------------------------------------
// The reference loop on raw buffers

// Simpler than the code: builds an explicitly zero-padded copy of X and sums every tap of it in the
// same c, kh, kw order, each product rounded before the add or (fused) std::fma per tap. A padding
// tap adds w * 0, which leaves a finite sum unchanged (a sign of zero aside, which == ignores).
struct oracleCase {
    int64_t n, c, h, w, m, group, kH, kW, sH, sW, dH, dW, padT, padL, padB, padR;
    bool bias;
    const char* autoPad = "NOTSET";  // SAME cases list the pads SAME computes
};

std::vector<float> paddedOracle(const oracleCase& q, int64_t outH, int64_t outW, const std::vector<float>& x,
                                const std::vector<float>& w, const std::vector<float>& b, bool fused, bool relu) {
    const int64_t hp = q.h + q.padT + q.padB, wp = q.w + q.padL + q.padR;
    std::vector<float> xp(static_cast<size_t>(q.n * q.c * hp * wp), 0.0f);
    for (int64_t n = 0; n < q.n; ++n)
        for (int64_t c = 0; c < q.c; ++c)
            for (int64_t i = 0; i < q.h; ++i)
                for (int64_t j = 0; j < q.w; ++j)
                    xp[static_cast<size_t>(((n * q.c + c) * hp + i + q.padT) * wp + j + q.padL)] =
                        x[static_cast<size_t>(((n * q.c + c) * q.h + i) * q.w + j)];
    const int64_t cg = q.c / q.group, mg = q.m / q.group;
    std::vector<float> y;
    for (int64_t n = 0; n < q.n; ++n)
        for (int64_t m = 0; m < q.m; ++m)
            for (int64_t oh = 0; oh < outH; ++oh)
                for (int64_t ow = 0; ow < outW; ++ow) {
                    float sum = 0.0f;
                    for (int64_t c = 0; c < cg; ++c)
                        for (int64_t kh = 0; kh < q.kH; ++kh)
                            for (int64_t kw = 0; kw < q.kW; ++kw) {
                                const float wv = w[static_cast<size_t>(((m * cg + c) * q.kH + kh) * q.kW + kw)];
                                const float xv = xp[static_cast<size_t>(
                                    ((n * q.c + (m / mg) * cg + c) * hp + oh * q.sH + kh * q.dH) * wp + ow * q.sW +
                                    kw * q.dW)];
                                if (fused) {
                                    sum = std::fma(wv, xv, sum);
                                } else {
                                    const float product = wv * xv;
                                    sum = sum + product;
                                }
                            }
                    if (q.bias) sum = sum + b[static_cast<size_t>(m)];
                    y.push_back(relu ? std::max(sum, 0.0f) : sum);
                }
    return y;
}

const oracleCase kOracleCases[] = {
    {1, 3, 9, 9, 4, 1, 3, 3, 2, 2, 1, 1, 0, 0, 0, 0, true},     // stem: dense 3x3, stride 2, no pads
    {1, 8, 7, 7, 8, 8, 3, 3, 1, 1, 1, 1, 1, 1, 1, 1, false},    // depthwise 3x3, pads 1
    {1, 8, 5, 5, 16, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, true},    // pointwise with bias
    {1, 4, 9, 9, 6, 1, 1, 1, 2, 2, 1, 1, 0, 0, 0, 0, false},    // shortcut 1x1, stride 2
    {2, 6, 6, 5, 4, 2, 2, 3, 1, 2, 2, 1, 2, 0, 1, 3, true},     // groups, dilation, uneven pads
    {1, 3, 11, 13, 5, 1, 5, 4, 3, 2, 1, 2, 4, 3, 0, 2, false},  // large kernel, primes
    {3, 2, 1, 17, 2, 2, 1, 3, 1, 1, 1, 1, 0, 2, 0, 2, true},    // a single row
    // SAME, stride 2: H 9 -> 5 with pads 1 and 1; W 8 -> 4 with one pad, at the end (upper) or
    // the beginning (lower).
    {1, 3, 9, 8, 4, 1, 3, 3, 2, 2, 1, 1, 1, 0, 1, 1, true, "SAME_UPPER"},
    {1, 3, 9, 8, 4, 1, 3, 3, 2, 2, 1, 1, 1, 1, 1, 0, true, "SAME_LOWER"},
    {1, 4, 7, 7, 4, 4, 3, 3, 1, 1, 2, 2, 2, 2, 2, 2, false, "SAME_UPPER"},  // dilated depthwise
};

class ConvReference : public BothPaths {};

// Each case under both roundings, with and without a folded Relu, on the same operands.
TEST_P(ConvReference, OperatorMatchesThePaddedOracle) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
    for (const oracleCase& q : kOracleCases) {
        const int64_t outH = (q.h + q.padT + q.padB - (q.kH - 1) * q.dH - 1) / q.sH + 1;
        const int64_t outW = (q.w + q.padL + q.padR - (q.kW - 1) * q.dW - 1) / q.sW + 1;
        std::vector<float> x(static_cast<size_t>(q.n * q.c * q.h * q.w)), w(static_cast<size_t>(q.m * (q.c / q.group) * q.kH * q.kW)),
            b(static_cast<size_t>(q.m));
        for (float& v : x) v = dist(rng);
        for (float& v : w) v = dist(rng);
        for (float& v : b) v = dist(rng);

        for (const bool fused : {false, true}) {
            for (const bool relu : {false, true}) {
                ConvF op("c1");
                if (fused) op.setRounding(vexa::kernels::rounding::fused);
                op.setFoldedRelu(relu);
                op.setAttribute(vexa::attr_group, static_cast<int>(q.group));
                op.setAttribute(vexa::attr_strides, std::vector<int>{int(q.sH), int(q.sW)});
                op.setAttribute(vexa::attr_dilations, std::vector<int>{int(q.dH), int(q.dW)});
                if (std::string(q.autoPad) != "NOTSET")
                    op.setAttribute(vexa::attr_auto_pad, std::string(q.autoPad));
                else
                    op.setAttribute(vexa::attr_pads,
                                    std::vector<int>{int(q.padT), int(q.padL), int(q.padB), int(q.padR)});
                tensor<float> xt = makeTensor({INDEX(q.n), INDEX(q.c), INDEX(q.h), INDEX(q.w)}, x, "X");
                tensor<float> wt = makeTensor({INDEX(q.m), INDEX(q.c / q.group), INDEX(q.kH), INDEX(q.kW)}, w, "w");
                tensor<float> bt = q.bias ? makeTensor({INDEX(q.m)}, b, "b") : vexa::NULL_TENSOR<float>();
                tensor<float> y = op.compute(xt, wt, bt);

                ASSERT_EQ(y.shape(), (std::vector<INDEX>{INDEX(q.n), INDEX(q.m), INDEX(outH), INDEX(outW)}));
                const std::vector<float> expected = paddedOracle(q, outH, outW, x, w, b, fused, relu);
                const std::vector<float> got = valuesOf(y);
                for (size_t i = 0; i < expected.size(); ++i)
                    ASSERT_EQ(got[i], expected[i])
                        << "flat index " << i << " of case c " << q.c << " h " << q.h << " w " << q.w << " m " << q.m
                        << " group " << q.group << " " << q.autoPad << (fused ? " fused" : " exact")
                        << (relu ? " relu" : "");
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, ConvReference, ::testing::Bool(), pathName);

// Others call the loop on their own buffers: it writes every output and nothing past the end.
TEST(ConvReferenceBuffers, WritesEveryOutputAndNothingBeyond) {
    vexa::kernels::convParams p;
    p.n = 2, p.c = 4, p.h = 5, p.w = 6, p.m = 6, p.kH = 3, p.kW = 2, p.strideH = 2, p.strideW = 1;
    p.dilH = 1, p.dilW = 2, p.padTop = 1, p.padLeft = 2, p.group = 2, p.cPerGroup = 2, p.mPerGroup = 3;
    p.outH = 3, p.outW = 6, p.hasBias = true;
    std::vector<float> x(static_cast<size_t>(p.n * p.c * p.h * p.w), 1.0f);
    std::vector<float> w(static_cast<size_t>(p.m * p.cPerGroup * p.kH * p.kW), 1.0f);
    std::vector<float> bias(static_cast<size_t>(p.m), 0.25f);
    const size_t count = static_cast<size_t>(p.n * p.m * p.outH * p.outW), guard = 64;
    std::vector<float> y(count + guard, std::numeric_limits<float>::quiet_NaN());
    vexa::convReference(p, x.data(), w.data(), bias.data(), y.data());
    for (size_t i = 0; i < count; ++i) {
        // All inputs and weights are 1: each output counts its taps inside the input, plus 0.25.
        ASSERT_FALSE(std::isnan(y[i])) << "unwritten output " << i << " of " << p;
        ASSERT_EQ(y[i] - 0.25f, std::floor(y[i])) << "output " << i << " of " << p;
    }
    for (size_t i = count; i < y.size(); ++i) ASSERT_TRUE(std::isnan(y[i])) << "guard element " << i - count;
    // Output (0, 0, 0, 0): rows -1..1 clip to 0..1, columns -2, 0 clip to 0: 2 rows x 1 column x 2 channels.
    EXPECT_EQ(y[0], 4.25f);
}

}  // namespace
