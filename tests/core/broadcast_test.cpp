// Broadcasting: the target shape rule, expansion of one operand, the in-place pair form, and the
// reports, checked against an oracle that indexes each operand modulo its own extents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/broadcastOracle.h"
#include "core/broadcast"
#include "operators/tensorTestHelpers.h"

using namespace vexa;
using namespace vexa::testutil;

namespace {

// Every element of `expanded` (of shape `target`) equals the source's element at the modular index.
void expectExpansion(const tensor<float>& expanded, const std::vector<float>& source,
                     const std::vector<INDEX>& sourceShape, const std::vector<INDEX>& target) {
    // The indexing below relies on the shapes agreeing. A fatal assertion leaves only this helper,
    // so the calling test still runs its remaining checks.
    ASSERT_EQ(expanded.shape(), target);
    std::vector<INDEX> idx(target.size(), 0);
    for (INDEX flat = 0; flat < expanded.length(); ++flat) {
        ASSERT_EQ(expanded[flat], source[modularIndex(idx, sourceShape)]) << "flat " << flat;
        // Steps idx like an odometer in row-major order, last axis fastest. For target {2,3} it
        // runs (0,0), (0,1), (0,2); the next step brings the last index to 3, so it is reset to 0
        // and the carry gives (1,0).
        for (size_t k = idx.size(); k-- > 0;) {
            if (++idx[k] < target[k]) break;
            idx[k] = 0;
        }
    }
}

}  // namespace

// Two operand shapes and the shape they must agree on. The order of a and b does not matter,
// because the test tries both.
struct targetCase {
    std::vector<INDEX> a, b, target;
};

class TargetShape : public testing::TestWithParam<targetCase> {};

TEST_P(TargetShape, AlignsAtTheLastAxisAndStretchesOnes) {
    const targetCase& c = GetParam();
    tensor<float> a(c.a, "a"), b(c.b, "b");
    testing::internal::CaptureStderr();
    EXPECT_EQ(getTargetShape(a, b), c.target);
    EXPECT_EQ(getTargetShape(b, a), c.target);
    // Success must be silent; the capture spans both calls, so a report from either order fails
    // here.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// Shapes are aligned at the right. For {8,1,6,1} with {7,1,5}: 1 and 5 give 5, 6 and 1 give 6, 1
// and 7 give 7, and the unmatched 8 is kept, so {8,7,6,5}. The last row has rank 5, which the
// shape rule accepts although broadcast itself reports such an expansion as unsupported.
INSTANTIATE_TEST_SUITE_P(Compatible, TargetShape,
                         testing::Values(targetCase{{2, 3}, {2, 3}, {2, 3}},             //
                                         targetCase{{8, 1, 6, 1}, {7, 1, 5}, {8, 7, 6, 5}},  //
                                         targetCase{{3}, {2, 3}, {2, 3}},                 //
                                         targetCase{{4, 1}, {1, 5}, {4, 5}},              //
                                         targetCase{{1}, {2, 3, 4}, {2, 3, 4}},           //
                                         targetCase{{5}, {1, 5}, {1, 5}},                 //
                                         targetCase{{2, 3, 4, 5, 6}, {1, 3, 4, 5, 6}, {2, 3, 4, 5, 6}}),
                         [](const testing::TestParamInfo<targetCase>& info) {
                             // The shapes form the test name, and googletest needs unique names
                             // within a suite, so the same pair of shapes cannot be listed twice.
                             return dimsName(info.param.a) + "_with_" + dimsName(info.param.b);
                         });

// One clashing axis is enough to refuse the pair: in {2,1,3} with {5,2} the 1 could stretch to 5,
// but 3 against 2 at the last axis cannot be resolved. The report lists the shapes in argument
// order and ends with a blank line.
TEST(TargetShape, IncompatibleShapesReportBothShapesAndGiveEmpty) {
    struct row {
        std::vector<INDEX> a, b;
        std::string report;
    };
    const row rows[] = {
        {{3}, {4}, "Error: operands could not be broadcast together with shapes (3) (4)\n\n"},
        {{2, 3}, {4, 3}, "Error: operands could not be broadcast together with shapes (2,3) (4,3)\n\n"},
        {{2, 3}, {4}, "Error: operands could not be broadcast together with shapes (2,3) (4)\n\n"},
        {{2, 1, 3}, {5, 2}, "Error: operands could not be broadcast together with shapes (2,1,3) (5,2)\n\n"},
    };
    for (const row& r : rows) {
        tensor<float> a(r.a, "a"), b(r.b, "b");
        testing::internal::CaptureStderr();
        const std::vector<INDEX> target = getTargetShape(a, b);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.report);
        // The empty shape is how a caller learns of the failure, besides the text on standard
        // error.
        EXPECT_TRUE(target.empty());
    }
}

// No expansion is needed here, so the result is another reference to the operand: the count of 2
// is a and r, and a write through r would show in a.
TEST(Broadcast, EqualShapeReturnsTheOperandSharingItsBuffer) {
    tensor<float> a = counting({2, 3}, 1, "a");
    tensor<float> r = broadcast(a, {2, 3});
    EXPECT_EQ(r.elements(), a.elements());
    EXPECT_EQ(r.name(), "a");
    EXPECT_EQ(a.refCount(), 2u);
}

// A single value takes the name along into a new buffer of 2*3*4 = 24 elements, unlike the general
// expansion, whose result is unnamed.
TEST(Broadcast, SingleValueFillsTargetAndKeepsName) {
    tensor<float> a = counting({1}, 7, "one");
    tensor<float> r = broadcast(a, {2, 3, 4});
    EXPECT_EQ(r.name(), "one");
    EXPECT_EQ(valuesOf(r), std::vector<float>(24, 7.0f));
    EXPECT_NE(r.elements(), a.elements());
}

// A source shape and the larger shape it is expanded to; the expected values come from the oracle,
// not from the table.
struct expandCase {
    std::vector<INDEX> source, target;
};

class BroadcastExpand : public testing::TestWithParam<expandCase> {};

TEST_P(BroadcastExpand, EveryElementComesFromTheModularIndex) {
    const expandCase& c = GetParam();
    tensor<float> a = counting(c.source, 1, "src");
    // Taken before the call, so that the oracle and the last check compare with the original
    // values even if the expansion wrote into its source.
    const std::vector<float> before = valuesOf(a);
    testing::internal::CaptureStderr();
    tensor<float> r = broadcast(a, c.target);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expectExpansion(r, before, c.source, c.target);
    EXPECT_EQ(r.name(), "");  // a real expansion is a new, unnamed tensor
    EXPECT_EQ(a.shape(), c.source);
    EXPECT_EQ(valuesOf(a), before);
}

// For {3,1} to {2,3,4} the source gains a leading axis and its last one stretches: source elements
// 0,0,0,0,1,1,1,1,2,2,2,2 fill the first block of 12, and the second block repeats them.
INSTANTIATE_TEST_SUITE_P(Shapes, BroadcastExpand,
                         testing::Values(expandCase{{3}, {2, 3}},              // rows repeat
                                         expandCase{{4, 1}, {4, 5}},           // column stretched
                                         expandCase{{1, 5}, {4, 5}},           // row stretched
                                         expandCase{{3, 1}, {2, 3, 4}},        // lower rank, inner one
                                         expandCase{{2, 1, 4}, {2, 3, 4}},     // middle axis
                                         expandCase{{1, 3, 1, 1}, {2, 3, 4, 5}},
                                         expandCase{{7, 1, 5}, {8, 7, 6, 5}},  // rank 3 into rank 4
                                         expandCase{{2, 3}, {1, 2, 3}}),       // only leading ones added
                         [](const testing::TestParamInfo<expandCase>& info) {
                             return dimsName(info.param.source) + "_to_" + dimsName(info.param.target);
                         });

// The target {3} has too few axes, and {4,3} asks 2 to become 4. In {2,2,6} the last extent is a
// multiple of 3, but only an extent of 1 may stretch, so a check by divisibility would wrongly
// accept it.
TEST(Broadcast, RefusesLowerRankAndMismatchedExtentsSilently) {
    tensor<float> a = counting({2, 3}, 1);
    testing::internal::CaptureStderr();
    tensor<float> lower = broadcast(a, {3});
    tensor<float> mismatch = broadcast(a, {4, 3});
    tensor<float> notOne = broadcast(a, {2, 2, 6});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Pointers are used because a braced list of the tensors themselves would copy them. All three
    // refusals must look alike: no axes and no buffer.
    for (const tensor<float>* t : {&lower, &mismatch, &notOne}) {
        EXPECT_EQ(t->rank(), 0u);
        EXPECT_EQ(t->elements(), nullptr);
    }
}

// A caller cannot detect this failure from the shape, since the result has the full target shape
// and 2*3*4*5*6 = 720 elements. The element values are left unchecked.
TEST(Broadcast, RankFiveExpansionIsUnsupportedButShaped) {
    tensor<float> a = counting({1, 3, 4, 5, 6}, 1);
    testing::internal::CaptureStderr();
    tensor<float> r = broadcast(a, {2, 3, 4, 5, 6});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Unsupported!\n");
    EXPECT_EQ(r.shape(), (std::vector<INDEX>{2, 3, 4, 5, 6}));
    EXPECT_EQ(r.length(), 720u);
}

TEST(BinaryBroadcastReShape, ReplacesLocalOperandsOnly) {
    tensor<float> a = counting({4, 1}, 1, "a");
    tensor<float> b = counting({1, 5}, 100, "b");
    const std::vector<float> aBefore = valuesOf(a), bBefore = valuesOf(b);
    // These copies share the buffers of a and b, raising each count to 2. The call replaces them
    // in place, which must bring both counts back to 1.
    tensor<float> la = a, lb = b;
    const std::vector<INDEX> target = binaryBroadcastReShape(la, lb);
    EXPECT_EQ(target, (std::vector<INDEX>{4, 5}));
    expectExpansion(la, aBefore, {4, 1}, {4, 5});
    expectExpansion(lb, bBefore, {1, 5}, {4, 5});
    // The callers' values keep their shapes, values and buffers; the old references were released.
    EXPECT_EQ(a.shape(), (std::vector<INDEX>{4, 1}));
    EXPECT_EQ(b.shape(), (std::vector<INDEX>{1, 5}));
    EXPECT_EQ(valuesOf(a), aBefore);
    EXPECT_EQ(a.refCount(), 1u);
    EXPECT_EQ(b.refCount(), 1u);
}

TEST(BinaryBroadcastReShape, IncompatibleLeavesOperandsAndReportsOnce) {
    tensor<float> a = counting({3}, 1, "a");
    tensor<float> b = counting({4}, 1, "b");
    // Kept to show that a refused pair leaves the operand on its own buffer, not on a reallocated
    // one with the same shape.
    float* aBuf = a.elements();
    testing::internal::CaptureStderr();
    const std::vector<INDEX> target = binaryBroadcastReShape(a, b);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: operands could not be broadcast together with shapes (3) (4)\n\n");
    EXPECT_TRUE(target.empty());
    EXPECT_EQ(a.shape(), (std::vector<INDEX>{3}));
    EXPECT_EQ(b.shape(), (std::vector<INDEX>{4}));
    EXPECT_EQ(a.elements(), aBuf);
}

// Operands that already match must pass through without allocation or copying, so both buffer
// addresses stay the same.
TEST(BinaryBroadcastReShape, EqualShapesShareBuffers) {
    tensor<float> a = counting({2, 2}, 1), b = counting({2, 2}, 5);
    float* aBuf = a.elements();
    float* bBuf = b.elements();
    binaryBroadcastReShape(a, b);
    EXPECT_EQ(a.elements(), aBuf);
    EXPECT_EQ(b.elements(), bBuf);
}
