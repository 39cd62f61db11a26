// The operator base: fixed kind and attribute values, names, the attribute protocol keyed by the
// pair (identifier, value type), and which virtual compute each operator answers through the base.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "operators/Add"
#include "operators/GlobalAveragePool"
#include "operators/MatMul"
#include "operators/Relu"
#include "operators/Reshape"
#include "operators/Softmax"
#include "operators/Transpose"

using namespace vexa;

namespace {

using floatBase = baseOperator<float, float, float>;
using reshapeBase = baseOperator<float, float, long>;

// The exact text, newline included, that marks a base default. probe compares the whole captured
// stderr with it, so a reworded message would make refused overloads look like computed ones and
// fail on their output.
const std::string kNotSupported = "Error: operator not supported.\n";

// The identifiers acceptedPairs walks. One left out here is never offered to an operator, so a
// pair accepted under it would go unnoticed.
const OPATTR kAllAttrs[] = {attr_auto_pad, attr_axis,         attr_ceil_mode, attr_dilations,     attr_group,
                            attr_kernel_shape, attr_pads,     attr_perm,      attr_storage_order, attr_strides};

// The order matters: an enumerator's value indexes kTypeNames, so vInt, which is 1, must meet
// "int" at position 1. A new type also needs a case in setOne and getOne and an entry in
// kAllTypes.
enum valueType { vFloat, vInt, vStringList, vFloatList, vString, vIntList, vLongTensor, vDoubleTensor };
const valueType kAllTypes[] = {vFloat, vInt, vStringList, vFloatList, vString, vIntList, vLongTensor, vDoubleTensor};
// These strings are also the second half of the expected pairs in
// EachOperatorHoldsExactlyItsPairs, so a changed spelling here must be changed there too.
const char* const kTypeNames[] = {"float", "int", "vector<string>", "vector<float>",
                                  "string", "vector<int>", "tensor<long>", "tensor<double>"};

using attrPair = std::pair<OPATTR, std::string>;

// Turns a run-time tag into a compile-time overload choice: the static type of the argument
// decides which setAttribute runs. That is why 1.0f and 1 are spelled differently although the
// value is the same.
template <typename Ti2>
bool setOne(baseOperator<float, float, Ti2>& op, OPATTR attr, valueType t) {
    switch (t) {
        case vFloat: return op.setAttribute(attr, 1.0f);
        case vInt: return op.setAttribute(attr, 1);
        case vStringList: return op.setAttribute(attr, std::vector<std::string>{"x"});
        case vFloatList: return op.setAttribute(attr, std::vector<float>{1.0f});
        // The explicit std::string gives an exact type match instead of leaving the overload to a
        // conversion from a character array.
        case vString: return op.setAttribute(attr, std::string("VALID"));
        case vIntList: return op.setAttribute(attr, std::vector<int>{1, 0});
        case vLongTensor: return op.setAttribute(attr, tensor<long>({2}, "l"));
        case vDoubleTensor: return op.setAttribute(attr, tensor<double>({2}, "d"));
    }
    // Reached only for a value outside the enum; each named tag returns from the switch.
    return false;
}

// A getter that answers false must leave its argument exactly as it was.
template <typename Ti2>
bool getOne(baseOperator<float, float, Ti2>& op, OPATTR attr, valueType t) {
    // Each case starts from a value that setOne never stores, such as -7.5f against 1.0f, so a
    // getter that writes and still answers false is caught.
    bool got = false;
    switch (t) {
        case vFloat: {
            float v = -7.5f;
            got = op.getAttribute(attr, v);
            if (!got) {
                EXPECT_EQ(v, -7.5f);
            }
            break;
        }
        case vInt: {
            int v = -77;
            got = op.getAttribute(attr, v);
            if (!got) {
                EXPECT_EQ(v, -77);
            }
            break;
        }
        case vStringList: {
            std::vector<std::string> v{"keep"};
            got = op.getAttribute(attr, v);
            if (!got) {
                EXPECT_EQ(v, std::vector<std::string>{"keep"});
            }
            break;
        }
        case vFloatList: {
            std::vector<float> v{-7.5f};
            got = op.getAttribute(attr, v);
            if (!got) {
                EXPECT_EQ(v, std::vector<float>{-7.5f});
            }
            break;
        }
        case vString: {
            std::string v = "keep";
            got = op.getAttribute(attr, v);
            if (!got) {
                EXPECT_EQ(v, "keep");
            }
            break;
        }
        case vIntList: {
            std::vector<int> v{-77};
            got = op.getAttribute(attr, v);
            if (!got) {
                EXPECT_EQ(v, std::vector<int>{-77});
            }
            break;
        }
        case vLongTensor: {
            tensor<long> v({3}, "keep");
            // The elements of this tensor are never set, so they cannot be compared. An unchanged
            // buffer address and name show instead that the tensor was neither replaced nor
            // reassigned.
            const long* buffer = v.elements();
            got = op.getAttribute(attr, v);
            if (!got) {
                EXPECT_TRUE(v.elements() == buffer && v.name() == "keep");
            }
            break;
        }
        case vDoubleTensor: {
            tensor<double> v({3}, "keep");
            const double* buffer = v.elements();
            got = op.getAttribute(attr, v);
            if (!got) {
                EXPECT_TRUE(v.elements() == buffer && v.name() == "keep");
            }
            break;
        }
    }
    return got;
}

// Every (identifier, value type) pair the operator's setter accepts; the getter must agree.
template <typename Ti2>
std::set<attrPair> acceptedPairs(baseOperator<float, float, Ti2>& op) {
    // Tries 80 combinations, ten identifiers by eight types. The setter runs before the getter for
    // the same pair, so an accepted pair has a value to read. The operator is left changed: it
    // keeps the last value it accepted.
    std::set<attrPair> accepted;
    for (OPATTR attr : kAllAttrs)
        for (valueType t : kAllTypes) {
            const bool set = setOne(op, attr, t);
            const bool got = getOne(op, attr, t);
            // Fails in both directions: a pair that can be set but not read, and one that can be
            // read but not set. The loop goes on, so one run reports each mismatch.
            EXPECT_EQ(set, got) << "identifier " << attr << " as " << kTypeNames[t];
            if (set) accepted.insert({attr, kTypeNames[t]});
        }
    return accepted;
}

// An aggregate whose field order is the order of the braces in the expected rows: {false, true,
// false, false} means that only byReference is the operator's own.
struct answers {
    bool byValue, byReference, two, three;  // true: the overload is the operator's own
    bool operator==(const answers&) const = default;
};

// Found by googletest through the namespace of answers, so a failed comparison prints the four
// named flags rather than raw bytes.
std::ostream& operator<<(std::ostream& os, const answers& a) {
    return os << "{byValue " << a.byValue << ", byReference " << a.byReference << ", two " << a.two << ", three "
              << a.three << "}";
}

// Calls each of the four virtual computes through the base. An lvalue would make the by-value
// and by-reference overloads ambiguous: the first gets an rvalue, the second a member pointer.
template <typename Ti2>
answers probe(baseOperator<float, float, Ti2>& op, const tensor<float>& x, const tensor<Ti2>& second) {
    using base = baseOperator<float, float, Ti2>;
    // Runs one call with stderr captured and decides from the text whose overload answered.
    // googletest allows a single stderr capture at a time, so it is closed here before the next
    // call starts.
    auto own = [](const std::function<tensor<float>()>& call) {
        testing::internal::CaptureStderr();
        tensor<float> y = call();
        const std::string err = testing::internal::GetCapturedStderr();
        // A refusal has two parts: the message and an empty result with rank 0 and no buffer. Both
        // are checked before the overload is counted as the base's.
        if (err == kNotSupported) {
            EXPECT_EQ(y.rank(), 0u);
            EXPECT_EQ(y.elements(), nullptr);
            return false;
        }
        // Any other output still counts as the operator's own overload, but fails the test, since
        // a computing overload must print nothing.
        EXPECT_EQ(err, "");
        return true;
    };
    // The by-reference overload takes a non-const tensor, which the const x cannot bind to, and it
    // may write to its argument. It therefore gets a copy of its own.
    tensor<float> lvalue = x;
    // The cast selects one signature from the overload set. A call through a pointer to a virtual
    // member is still dispatched virtually, so the derived override is reached.
    auto byReference = static_cast<tensor<float> (base::*)(tensor<float>&)>(&base::compute);
    answers a{};
    a.byValue = own([&] { return op.compute(tensor<float>(x)); });
    a.byReference = own([&] { return (op.*byReference)(lvalue); });
    a.two = own([&] { return op.compute(x, second); });
    a.three = own([&] { return op.compute(x, second, second); });
    return a;
}

// A tensor without a buffer gives an empty vector, so no range is built from a null pointer.
std::vector<float> valuesOf(const tensor<float>& t) {
    return t.elements() ? std::vector<float>(t.elements(), t.elements() + t.length()) : std::vector<float>();
}

// Eight values from -3.5 to 3.5 in steps of 1: index 0 gives -3.5 and index 7 gives 3.5. Half are
// negative and none is zero, so both sides of Relu are exercised.
tensor<float> sample() {
    tensor<float> x({1, 2, 2, 2}, "x");
    for (INDEX i = 0; i < x.length(); ++i) x[i] = static_cast<float>(i) - 3.5f;
    return x;
}

}  // namespace

// Pins the numbers themselves, so an enumerator inserted or moved in a way that shifts one of
// these values fails here.
TEST(OperatorKinds, FixedValues) {
    const std::pair<OPCODE, int> kinds[] = {{opAdd, 4},      {opConv, 25},  {opGlobalAveragePool, 47},
                                            {opMatMul, 69},  {opMaxPool, 72}, {opRelu, 109},
                                            {opReshape, 111}, {opSoftmax, 128}, {opTranspose, 144}};
    for (const auto& [kind, value] : kinds) EXPECT_EQ(static_cast<int>(kind), value);
    const std::pair<OPATTR, int> attrs[] = {{attr_auto_pad, 5},      {attr_axis, 7},          {attr_ceil_mode, 14},
                                            {attr_dilations, 20},    {attr_group, 28},        {attr_kernel_shape, 35},
                                            {attr_pads, 57},         {attr_perm, 58},         {attr_storage_order, 78},
                                            {attr_strides, 79}};
    for (const auto& [attr, value] : attrs) EXPECT_EQ(static_cast<int>(attr), value);
}

// The names include a space, a slash and the empty string, and must come back unchanged. Each row
// owns its operator through a base pointer, so both calls are made on the base type.
TEST(OperatorBase, SymbolAndNameThroughTheBase) {
    struct row {
        std::unique_ptr<floatBase> op;
        OPCODE kind;
        std::string name;
    };
    row rows[] = {
        {std::make_unique<Relu<float, float>>("relu_1"), opRelu, "relu_1"},
        {std::make_unique<Add<float, float, float>>("add 2"), opAdd, "add 2"},
        {std::make_unique<GlobalAveragePool<float, float>>("gap"), opGlobalAveragePool, "gap"},
        {std::make_unique<Transpose<float, float>>(""), opTranspose, ""},
        {std::make_unique<MatMul<float, float, float>>("dense/MatMul"), opMatMul, "dense/MatMul"},
        {std::make_unique<Softmax<float, float>>("softmax"), opSoftmax, "softmax"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(r.op->symbol(), r.kind);
        EXPECT_EQ(r.op->name(), r.name);
    }
    // Reshape has long as its third type, which makes its base a different class from floatBase.
    // It cannot join the table and is checked separately.
    Reshape<float, float, long> reshape("flatten");
    reshapeBase& rb = reshape;
    EXPECT_EQ(rb.symbol(), opReshape);
    EXPECT_EQ(static_cast<int>(Relu<float, float>("r").symbol()), 109);
    EXPECT_EQ(rb.name(), "flatten");
}

// The comparison is of whole sets, so an extra accepted pair fails just as a missing one does. The
// plain base comes first and must refuse everything.
TEST(AttributeProtocol, EachOperatorHoldsExactlyItsPairs) {
    struct row {
        std::unique_ptr<floatBase> op;
        std::set<attrPair> pairs;
    };
    row rows[] = {
        {std::make_unique<floatBase>(opAdd, "plain base"), {}},
        {std::make_unique<Relu<float, float>>("relu"), {}},
        {std::make_unique<Add<float, float, float>>("add"), {}},
        {std::make_unique<GlobalAveragePool<float, float>>("gap"), {}},
        {std::make_unique<MatMul<float, float, float>>("mm"), {}},
        {std::make_unique<Softmax<float, float>>("softmax"), {{attr_axis, "int"}}},
        {std::make_unique<Transpose<float, float>>("transpose"), {{attr_perm, "vector<int>"}}},
    };
    for (row& r : rows) EXPECT_EQ(acceptedPairs(*r.op), r.pairs) << r.op->name();
    Reshape<float, float, long> reshape("reshape");
    EXPECT_EQ(acceptedPairs<long>(reshape), std::set<attrPair>{});
}

// Stores through the base and reads back through the base. The axis must return as -1, not turned
// into a positive index.
TEST(AttributeProtocol, ValuesRoundTripThroughTheBase) {
    Softmax<float, float> softmax("softmax");
    Transpose<float, float> transpose("transpose");
    floatBase& s = softmax;
    floatBase& t = transpose;
    EXPECT_TRUE(s.setAttribute(attr_axis, -1));
    EXPECT_TRUE(t.setAttribute(attr_perm, std::vector<int>{0, 3, 1, 2}));
    int axis = 0;
    std::vector<int> perm;
    EXPECT_TRUE(s.getAttribute(attr_axis, axis));
    EXPECT_TRUE(t.getAttribute(attr_perm, perm));
    EXPECT_EQ(axis, -1);
    EXPECT_EQ(perm, (std::vector<int>{0, 3, 1, 2}));
    // Wrong identifier with the right type, and the right identifier with the wrong type.
    EXPECT_FALSE(s.setAttribute(attr_group, 4));
    // The refused calls carry values that differ from the stored ones, such as 9 against {0, 3, 1,
    // 2}, so a call that answered false but stored anyway would show in the second read.
    EXPECT_FALSE(t.setAttribute(attr_pads, std::vector<int>{9}));
    EXPECT_FALSE(s.setAttribute(attr_axis, 2.0f));
    EXPECT_FALSE(t.setAttribute(attr_perm, std::vector<float>{1.0f}));
    s.getAttribute(attr_axis, axis);
    t.getAttribute(attr_perm, perm);
    EXPECT_EQ(axis, -1);
    EXPECT_EQ(perm, (std::vector<int>{0, 3, 1, 2}));
}

// Each row has at most one true flag. MatMul has none: all four overloads, called through this
// base, must give the base's refusal.
TEST(ComputeThroughBase, OnlyTheOwnOverloadComputes) {
    struct row {
        std::unique_ptr<floatBase> op;
        answers own;
    };
    row rows[] = {
        {std::make_unique<floatBase>(opAdd, "plain base"), {false, false, false, false}},
        {std::make_unique<Relu<float, float>>("relu"), {false, true, false, false}},
        {std::make_unique<Add<float, float, float>>("add"), {false, false, true, false}},
        {std::make_unique<GlobalAveragePool<float, float>>("gap"), {true, false, false, false}},
        {std::make_unique<Transpose<float, float>>("transpose"), {false, true, false, false}},
        {std::make_unique<MatMul<float, float, float>>("mm"), {false, false, false, false}},
        {std::make_unique<Softmax<float, float>>("softmax"), {true, false, false, false}},
    };
    // Serves as both operands, since the second input of floatBase is float too. It is const, so
    // the rows all see the same values.
    const tensor<float> x = sample();
    for (row& r : rows) EXPECT_EQ(probe(*r.op, x, x), r.own) << r.op->name();

    Reshape<float, float, long> reshape("reshape");
    long flat[1] = {-1};
    tensor<long> shape(flat, {1}, "shape", true);
    // The second input is a tensor of long here, and the expected result is that only the
    // two-input overload belongs to Reshape.
    EXPECT_EQ(probe<long>(reshape, x, shape), (answers{false, false, true, false}));
}

TEST(ComputeThroughBase, OwnOverloadGivesTheOperatorsResult) {
    tensor<float> x = sample();
    Relu<float, float> relu("relu");
    floatBase& base = relu;
    auto byReference = static_cast<tensor<float> (floatBase::*)(tensor<float>&)>(&floatBase::compute);
    // The four negative inputs become 0 and 0.5 to 3.5 pass unchanged. x is used again below, so
    // this call must also leave it as it was.
    EXPECT_EQ(valuesOf((base.*byReference)(x)), (std::vector<float>{0, 0, 0, 0, 0.5f, 1.5f, 2.5f, 3.5f}));

    Add<float, float, float> add("add");
    floatBase& addBase = add;
    // Each value is doubled, from -3.5 + -3.5 = -7 up to 7. The -7 also depends on the Relu call
    // not having overwritten x.
    EXPECT_EQ(valuesOf(addBase.compute(x, x)), (std::vector<float>{-7, -5, -3, -1, 1, 3, 5, 7}));

    Softmax<float, float> softmax("softmax");
    floatBase& softmaxBase = softmax;
    // No numbers are given for Softmax: the same input goes through the base and directly to the
    // operator, and both results must be equal exactly. The explicit copy is an rvalue, which
    // selects the by-value overload of the base.
    EXPECT_EQ(valuesOf(softmaxBase.compute(tensor<float>(x))), valuesOf(softmax.compute(x)));
}
