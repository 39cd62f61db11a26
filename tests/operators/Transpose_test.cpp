// Transpose: permutations checked by explicit index mapping, the stored default perm, rank 0 and 1
// sharing, the silent length check, refused entries, and ranks above 4.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "operators/Transpose"
#include "tensorTestHelpers.h"

using namespace vexa;
using namespace vexa::testutil;

namespace {

// Row-major position, built from the outermost axis inwards. Index {1, 2} in shape {2, 3} gives 0
// * 2 + 1 = 1, then 1 * 3 + 2 = 5. idx needs at least as many entries as shape.
INDEX flatOf(const std::vector<INDEX>& idx, const std::vector<INDEX>& shape) {
    INDEX flat = 0;
    for (size_t k = 0; k < shape.size(); ++k) flat = flat * shape[k] + idx[k];
    return flat;
}

// Builds a test name such as 2x3_perm10. The perm digits are joined without a separator, which
// stays unambiguous for axes below 10, and a negative entry would put a minus sign into the name,
// which GoogleTest does not allow.
std::string permName(const std::vector<int>& perm, const std::vector<INDEX>& shape) {
    std::string s;
    for (INDEX d : shape) {
        if (!s.empty()) s += 'x';
        s += std::to_string(d);
    }
    s += "_perm";
    for (int p : perm) s += std::to_string(p);
    return s;
}

}  // namespace

// perm[i] is the input axis that becomes output axis i, so shape {2, 3, 4} with perm {2, 0, 1}
// gives output shape {4, 2, 3}.
struct permCase {
    std::vector<INDEX> shape;
    std::vector<int> perm;
};

class TransposeMapping : public testing::TestWithParam<permCase> {};

// Output element (v0, v1, ...) must be input element u with u[perm[i]] = v[i].
TEST_P(TransposeMapping, OutputIndexTakesInputAxisPermI) {
    const permCase& c = GetParam();
    tensor<float> a = counting(c.shape, "in");
    Transpose<float, float> tr("transpose");
    ASSERT_TRUE(tr.setAttribute(attr_perm, c.perm));
    tensor<float> y = tr.compute(a);
    const size_t r = c.shape.size();
    std::vector<INDEX> outShape(r);
    for (size_t i = 0; i < r; ++i) outShape[i] = c.shape[static_cast<size_t>(c.perm[i])];
    // The walk below relies on outShape matching y, so a wrong shape has to end the test first.
    ASSERT_EQ(y.shape(), outShape);
    EXPECT_EQ(y.name(), "in");
    // v counts through the output indices in row-major order, in step with flat; u is the matching
    // input index, rebuilt for each element.
    std::vector<INDEX> v(r, 0), u(r);
    for (INDEX flat = 0; flat < y.length(); ++flat) {
        // With shape {2, 3, 4} and perm {2, 0, 1}, output index (1, 0, 2) at flat 8 gives u = (0,
        // 2, 1), which is input flat 0 * 12 + 2 * 4 + 1 = 9.
        for (size_t i = 0; i < r; ++i) u[static_cast<size_t>(c.perm[i])] = v[i];
        ASSERT_EQ(y[flat], a[flatOf(u, c.shape)]) << "output flat " << flat;
        // Advances v like an odometer: the last axis moves fastest, and an axis that reaches its
        // extent returns to 0 and carries to the one before it. In {4, 2, 3}, (0, 0, 2) is
        // followed by (0, 1, 0). Testing k before the decrement lets the unsigned counter stop at
        // 0.
        for (size_t k = r; k-- > 0;) {
            if (++v[k] < outShape[k]) break;
            v[k] = 0;
        }
    }
    EXPECT_EQ(valuesOf(a), valuesOf(counting(c.shape)));  // the operand is only read
}

INSTANTIATE_TEST_SUITE_P(Perms, TransposeMapping,
                         testing::Values(permCase{{1, 256, 256, 3}, {0, 3, 1, 2}},  // the network's input
                                         permCase{{1, 2048, 1, 1}, {0, 2, 3, 1}},   // before the classifier
                                         permCase{{2, 3}, {1, 0}},                  //
                                         permCase{{2, 3}, {0, 1}},                  // identity copies
                                         permCase{{2, 3, 4}, {2, 0, 1}},            //
                                         permCase{{2, 3, 4}, {1, 2, 0}},            //
                                         permCase{{2, 3, 4, 5}, {3, 2, 1, 0}},      //
                                         permCase{{2, 3, 4, 5, 6}, {4, 0, 3, 1, 2}},  // rank 5
                                         permCase{{2, 1, 3, 1, 2, 2}, {5, 3, 1, 0, 2, 4}}),
                         [](const testing::TestParamInfo<permCase>& info) {
                             return permName(info.param.perm, info.param.shape);
                         });

TEST(Transpose, ChannelLastToChannelFirstSmallExample) {
    // (1, 2, 2, 3): h, w, c with value 100h + 10w + c.
    tensor<float> a({1, 2, 2, 3}, "image");
    // The digits of each value name its source position, so a misplaced element can be read off
    // directly. a(0, 1, 0, 2) holds 102 and must become the third value of channel 2, at row 1 and
    // column 0 of that plane.
    for (INDEX h = 0; h < 2; ++h)
        for (INDEX w = 0; w < 2; ++w)
            for (INDEX c = 0; c < 3; ++c) a(0, h, w, c) = static_cast<float>(100 * h + 10 * w + c);
    Transpose<float, float> tr("t");
    tr.setAttribute(attr_perm, std::vector<int>{0, 3, 1, 2});
    tensor<float> y = tr.compute(a);
    EXPECT_EQ(y.shape(), (std::vector<INDEX>{1, 3, 2, 2}));
    EXPECT_EQ(valuesOf(y), (std::vector<float>{0, 10, 100, 110,     // channel 0
                                               1, 11, 101, 111,     // channel 1
                                               2, 12, 102, 112}));  // channel 2
}

TEST(Transpose, PooledFeaturesKeepTheirFlatOrder) {
    tensor<float> a = counting({1, 2048, 1, 1});
    Transpose<float, float> tr("t");
    tr.setAttribute(attr_perm, std::vector<int>{0, 2, 3, 1});
    tensor<float> y = tr.compute(a);
    EXPECT_EQ(y.shape(), (std::vector<INDEX>{1, 1, 1, 2048}));
    // Only one axis is longer than 1, so moving it cannot reorder the elements. The operator still
    // copies into a new buffer here, unlike the rank 1 case, which shares.
    EXPECT_EQ(valuesOf(y), valuesOf(a));
    EXPECT_NE(y.elements(), a.elements());
}

TEST(Transpose, EmptyPermBecomesReversedAxesAndIsKept) {
    tensor<float> a = counting({2, 3});
    Transpose<float, float> tr("t");
    // No perm has been set, so this call works out {1, 0} from the rank and writes it back into
    // the attribute read below.
    tensor<float> y = tr.compute(a);
    EXPECT_EQ(y.shape(), (std::vector<INDEX>{3, 2}));
    EXPECT_EQ(valuesOf(y), (std::vector<float>{0, 3,    // row 0: a(0, 0), a(1, 0)
                                               1, 4,    // row 1
                                               2, 5}));  // row 2
    std::vector<int> perm;
    ASSERT_TRUE(tr.getAttribute(attr_perm, perm));
    EXPECT_EQ(perm, (std::vector<int>{1, 0}));
    // The stored perm now applies to later calls: a rank-3 operand no longer fits it.
    tensor<float> b = counting({2, 3, 4});
    testing::internal::CaptureStderr();
    // Two stored entries against rank 3 take the silent length check. One operator left on its
    // default perm therefore cannot serve operands of different ranks.
    EXPECT_EQ(tr.compute(b).rank(), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Transpose, RankOneAndZeroShareTheOperand) {
    tensor<float> a = counting({5}, "vec");
    // Covers both ways to the same result: an unset perm, which compute fills in as {0}, and an
    // explicit {0}. Neither copies any elements.
    for (const std::vector<int>& perm : {std::vector<int>{}, std::vector<int>{0}}) {
        Transpose<float, float> tr("t");
        tr.setAttribute(attr_perm, perm);
        tensor<float> y = tr.compute(a);
        EXPECT_EQ(y.elements(), a.elements());
        EXPECT_EQ(y.name(), "vec");
        EXPECT_EQ(y.shape(), (std::vector<INDEX>{5}));
        std::vector<int> stored;
        tr.getAttribute(attr_perm, stored);
        EXPECT_EQ(stored, (std::vector<int>{0}));
    }
    tensor<float> empty = NULL_TENSOR<float>();
    Transpose<float, float> tr("t");
    tensor<float> y = tr.compute(empty);
    EXPECT_EQ(y.rank(), 0u);
    EXPECT_EQ(y.elements(), nullptr);
}

TEST(Transpose, ResultIsNamedAfterTheOperandEvenWhenEmptyName) {
    tensor<float> a = counting({2, 2}, "");
    Transpose<float, float> tr("node_name");
    // An empty operand name is passed on as it is; the operator's own name does not stand in for
    // it.
    EXPECT_EQ(tr.compute(a).name(), "");
}

TEST(Transpose, PermOfWrongLengthGivesEmptyTensorSilently) {
    tensor<float> a = counting({1, 2, 3, 4});
    Transpose<float, float> tr("t");
    // The three entries would be a valid perm for rank 3, so it is only their number that does not
    // fit the rank 4 operand.
    tr.setAttribute(attr_perm, std::vector<int>{0, 2, 1});
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    tensor<float> y = tr.compute(a);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(y.rank(), 0u);
    EXPECT_EQ(y.elements(), nullptr);
}

TEST(Transpose, RefusedEntriesNameTheFault) {
    struct row {
        std::vector<int> perm;
        std::string report;
    };
    // Entries are judged from left to right and the first bad one ends the check: in {7, -2, 1, 2}
    // only the 7 is reported. A repeat is reported at its second occurrence, so {0, 1, 1, 2} names
    // position 2.
    const row rows[] = {
        {{0, 3, 1, 4}, "Error: Transpose perm entry 4 at position 3 is outside 0 to 3.\n"},
        {{0, -1, 1, 2}, "Error: Transpose perm entry -1 at position 1 is outside 0 to 3.\n"},
        {{7, -2, 1, 2}, "Error: Transpose perm entry 7 at position 0 is outside 0 to 3.\n"},  // first fault only
        {{0, 1, 1, 2}, "Error: Transpose perm entry 1 at position 2 repeats an earlier axis.\n"},
    };
    tensor<float> a = counting({1, 2, 3, 4});
    for (const row& r : rows) {
        Transpose<float, float> tr("t");
        tr.setAttribute(attr_perm, r.perm);
        testing::internal::CaptureStderr();
        tensor<float> y = tr.compute(a);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.report);
        EXPECT_EQ(y.rank(), 0u);
        EXPECT_EQ(y.elements(), nullptr);
    }
}

TEST(Transpose, AttributeIsOnlyPermAsVectorOfInt) {
    Transpose<float, float> tr("t");
    EXPECT_FALSE(tr.setAttribute(attr_axis, std::vector<int>{1, 0}));
    EXPECT_FALSE(tr.setAttribute(attr_perm, 1));
    // The 9 is a marker: a successful get must replace it with the empty perm, and a refused get
    // further down must leave it in place.
    std::vector<int> perm{9};
    EXPECT_TRUE(tr.getAttribute(attr_perm, perm));
    EXPECT_TRUE(perm.empty());  // empty after construction
    perm = {9};
    EXPECT_FALSE(tr.getAttribute(attr_axis, perm));
    EXPECT_EQ(perm, (std::vector<int>{9}));
    // The setter stores any values; they are judged only when computing.
    EXPECT_TRUE(tr.setAttribute(attr_perm, std::vector<int>{5, -3}));
    tr.getAttribute(attr_perm, perm);
    EXPECT_EQ(perm, (std::vector<int>{5, -3}));
}

TEST(Transpose, ReferenceLoopOnRawBuffers) {
    // (2, 3) -> (3, 2): input axis 0 moves with output stride 1, axis 1 with stride 2.
    const float x[6] = {0, 1, 2, 3, 4, 5};
    // The seventh element lies past the six results and must keep its -1, which shows that the
    // loop stays within the extents.
    float y[7] = {-1, -1, -1, -1, -1, -1, -1};
    const INDEX dims[2] = {2, 3};
    const INDEX dstStride[2] = {1, 2};
    // The strides belong to the input axes but count output elements. The value 4 at input (1, 1)
    // goes to 1 * 1 + 1 * 2 = 3, so y[3] is 4.
    transposeReference(x, y, 2, dims, dstStride);
    EXPECT_EQ(std::vector<float>(y, y + 7), (std::vector<float>{0, 3, 1, 4, 2, 5, -1}));
}
