// Inputs the fuzzers found that once broke an operator or the tensor core, one row each. The call
// must give the expected result description, and the description must hold together: the length
// is the product of the shape, elements exist when the length is not 0, and all can be read.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "operators/Reshape"

using vexa::INDEX;
using vexa::tensor;

namespace {

struct fuzzCase {
    const char* label;
    std::function<tensor<float>()> call;
    std::vector<INDEX> shape;
    INDEX length;
};

// Shape tensor for Reshape from a list of entries.
tensor<long> shapeOf(std::vector<long> entries) {
    tensor<long> s({entries.size()}, "shape");
    s.copyValues(entries);
    return s;
}

const fuzzCase kCases[] = {
    // The view of an empty tensor to (2, 2, 0) claimed 4 elements and had no buffer.
    {"ReshapeEmptyWithInferredExtent",
     [] {
         vexa::Reshape<float, float, long> op("reshape");
         return op.compute(vexa::NULL_TENSOR<float>(), shapeOf({2, 2, -1}));
     },
     {2, 2, 0}, 0},
};

class FoundByFuzzing : public testing::TestWithParam<fuzzCase> {};

TEST_P(FoundByFuzzing, ResultHoldsTogether) {
    const fuzzCase& c = GetParam();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const tensor<float> r = c.call();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.shape(), c.shape);
    EXPECT_EQ(r.length(), c.length);
    INDEX count = r.rank() ? 1 : 0;
    for (INDEX d : r.shape()) count *= d;
    EXPECT_EQ(r.length(), count);
    ASSERT_TRUE(r.length() == 0 || r.elements() != nullptr);
    volatile float sink = 0;
    for (INDEX i = 0; i < r.length(); ++i) sink = sink + r.elements()[i];
}

INSTANTIATE_TEST_SUITE_P(Rows, FoundByFuzzing, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<fuzzCase>& info) { return info.param.label; });

}  // namespace
