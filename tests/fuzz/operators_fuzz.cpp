// libFuzzer target for the operators: random shapes, values and attributes fed to each operator's
// compute. Any report or result is allowed (and Softmax's documented std::invalid_argument), but
// never a crash, a sanitizer report, or a result whose length disagrees with its shape or whose
// elements cannot all be read. Operators with fast kernels must give the reference's bits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <streambuf>
#include <type_traits>
#include <string>
#include <vector>

#include "kernels/dispatch"
#include "operators/Add"
#include "operators/Conv"
#include "operators/GlobalAveragePool"
#include "operators/MatMul"
#include "operators/MaxPool"
#include "operators/Relu"
#include "operators/Reshape"
#include "operators/Softmax"
#include "operators/Transpose"

namespace {

using vexa::INDEX;
using vexa::tensor;
using fdp = FuzzedDataProvider;

// Keeps every run small: element counts of generated operands stay below this.
constexpr INDEX kMaxElements = 1 << 12;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "operators_fuzz: %s\n", what.c_str());
    std::abort();
}

float value(fdp& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: return std::numeric_limits<float>::quiet_NaN();
        case 1: return std::numeric_limits<float>::infinity();
        case 2: return -std::numeric_limits<float>::infinity();
        case 3: return -0.0f;
        case 4: return std::numeric_limits<float>::max();
        case 5: return std::numeric_limits<float>::denorm_min();
        default: return static_cast<float>(in.ConsumeIntegralInRange<int>(-1000, 1000)) / 8.0f;
    }
}

std::vector<INDEX> shapeOf(fdp& in, int maxRank, INDEX maxExtent) {
    const int rank = in.ConsumeIntegralInRange<int>(0, maxRank);
    std::vector<INDEX> s;
    INDEX count = 1;
    for (int k = 0; k < rank; ++k) {
        INDEX d = in.ConsumeIntegralInRange<INDEX>(0, maxExtent);
        if (d > 0 && count * d > kMaxElements) d = 1;
        if (d > 0) count *= d;
        s.push_back(d);  // a 0 extent ends the shape at construction
    }
    return s;
}

// Sources of views: a view does not keep its source alive, so they live until the run ends.
std::vector<tensor<float>> viewSources;

// A tensor of the given shape, or now and then the shared empty tensor or a view.
tensor<float> operand(fdp& in, std::vector<INDEX> s) {
    const int kind = in.ConsumeIntegralInRange<int>(0, 15);
    if (kind == 0) return vexa::NULL_TENSOR<float>();
    tensor<float> t(s, in.ConsumeBool() ? "x" : "");
    const bool constant = in.ConsumeBool();
    const float c = value(in);
    for (INDEX i = 0; i < t.length(); ++i) t.elements()[i] = constant ? c : value(in);
    if (kind == 1 && t.length()) {
        viewSources.push_back(t);
        return t.createView({t.length()});
    }
    return t;
}

tensor<float> operand(fdp& in, int maxRank = 5, INDEX maxExtent = 7) { return operand(in, shapeOf(in, maxRank, maxExtent)); }

// A shape near `s`: mostly its own extents, some replaced by 1 or by another small number, and
// now and then shortened from the front (to meet broadcasting and product rules often).
std::vector<INDEX> nearShape(fdp& in, const std::vector<INDEX>& s) {
    std::vector<INDEX> r = s;
    if (!r.empty() && in.ConsumeBool()) r.erase(r.begin(), r.begin() + in.ConsumeIntegralInRange<size_t>(0, r.size()));
    for (INDEX& d : r) {
        const int pick = in.ConsumeIntegralInRange<int>(0, 5);
        if (pick == 0) d = 1;
        if (pick == 1) d = in.ConsumeIntegralInRange<INDEX>(0, 6);
    }
    INDEX count = 1;
    for (INDEX& d : r) {
        if (d > 0 && count * d > kMaxElements) d = 1;
        if (d > 0) count *= d;
    }
    return r;
}

std::vector<int> ints(fdp& in, int lo, int hi, size_t maxLen = 6) {
    std::vector<int> v(in.ConsumeIntegralInRange<size_t>(0, maxLen));
    for (int& x : v) x = in.ConsumeBool() ? in.ConsumeIntegralInRange<int>(lo, hi) : in.ConsumeIntegral<int>() % 64;
    return v;
}

std::string autoPad(fdp& in) {
    static const char* const kinds[] = {"NOTSET", "SAME_UPPER", "SAME_LOWER", "VALID", "same_upper", "", "VALIDX"};
    return kinds[in.ConsumeIntegralInRange<int>(0, 6)];
}

template <typename T>
std::string describe(const tensor<T>& t) {
    std::string s = "\"" + t.name() + "\" (";
    for (INDEX d : t.shape()) s += std::to_string(d) + ",";
    s += ") length " + std::to_string(t.length()) + (t.elements() ? "" : " without elements");
    if constexpr (std::is_integral_v<T>)
        for (INDEX i = 0; i < t.length() && t.elements(); ++i) s += (i ? " " : " values ") + std::to_string(t.elements()[i]);
    return s;
}

// What the operands were, for the report of a failed check.
std::string operandsSeen;

template <typename... Ts>
void seen(const Ts&... ts) {
    operandsSeen.clear();
    ((operandsSeen += "\n  operand " + describe(ts)), ...);
}

// Reads every element of a result and checks that its description holds together.
void checkResult(const tensor<float>& r, const char* op) {
    INDEX count = r.rank() ? 1 : 0;
    for (INDEX d : r.shape()) count *= d;
    if (r.length() != count)
        fail(std::string(op) + ": result " + describe(r) + " disagrees with its shape" + operandsSeen);
    if (r.length() && !r.elements()) fail(std::string(op) + ": result " + describe(r) + " without elements" + operandsSeen);
    volatile float sink = 0;
    for (INDEX i = 0; i < r.length(); ++i) sink = sink + r.elements()[i];
    (void)sink;
}

// The operators' reports and warnings would drown the fuzzer's own output, so they are kept
// here instead (the start of each run's text); sanitizer reports go to the file descriptor
// directly and stay visible.
struct reportBuffer : std::streambuf {
    std::string text;
    int overflow(int c) override {
        if (c != EOF && text.size() < 4096) text.push_back(static_cast<char>(c));
        return c;
    }
};
reportBuffer reports;

// Runs an operator twice, with the fast kernels allowed and with the reference loops forced, each
// time on a fresh operator object (compute may resolve attributes in place). Both results must
// hold together and be the same bits: the kernels are exact by construction. Where both give a
// NaN, its sign and payload may differ: when two NaNs meet in a sum, which one propagates depends
// on the operand order of the add, which only NaNs can tell.
void bothPaths(const char* op, const std::function<tensor<float>()>& run) {
    const tensor<float> fast = run();
    vexa::kernels::setReferenceOnly(true);
    const tensor<float> ref = run();
    vexa::kernels::setReferenceOnly(false);
    checkResult(fast, op);
    checkResult(ref, op);
    // Broadcasting to a rank it does not support leaves the elements unset, as documented: two
    // runs then add whatever the fresh buffers held.
    if (reports.text.find("Unsupported!") != std::string::npos) return;
    if (fast.shape() != ref.shape() || fast.length() != ref.length())
        fail(std::string(op) + ": fast result " + describe(fast) + " but reference " + describe(ref) + operandsSeen);
    if (!fast.length() || !fast.elements() || !ref.elements()) return;
    for (INDEX i = 0; i < fast.length(); ++i) {
        uint32_t f, r;
        std::memcpy(&f, &fast.elements()[i], 4);
        std::memcpy(&r, &ref.elements()[i], 4);
        if (f != r && !(std::isnan(fast.elements()[i]) && std::isnan(ref.elements()[i]))) {
            char buf[160];
            std::snprintf(buf, sizeof buf, ": element %zu is %a [0x%08x] on the fast path, %a [0x%08x] on the reference", i,
                          fast.elements()[i], f, ref.elements()[i], r);
            fail(std::string(op) + buf + "\n  result " + describe(fast) + operandsSeen);
        }
    }
}

// Conv and MaxPool attributes: mostly well-formed lists for the spatial rank, sometimes anything.
std::vector<int> spatialList(fdp& in, size_t spatial, int lo, int hi) {
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) return ints(in, -2, hi);
    std::vector<int> v(spatial);
    for (int& x : v) x = in.ConsumeIntegralInRange<int>(lo, hi);
    return v;
}

// Now and then a network-like image (1, C, H, W) with more channels and pixels, where the fast
// kernels take over from the reference loops.
std::vector<INDEX> imageShape(fdp& in, INDEX maxChannels, INDEX maxSide) {
    if (in.ConsumeIntegralInRange<int>(0, 2)) return shapeOf(in, 5, 6);
    std::vector<INDEX> s{1, in.ConsumeIntegralInRange<INDEX>(1, maxChannels), in.ConsumeIntegralInRange<INDEX>(1, maxSide),
                         in.ConsumeIntegralInRange<INDEX>(1, maxSide)};
    while (s[1] * s[2] * s[3] > 2 * kMaxElements) s[1] = (s[1] + 1) / 2;
    return s;
}

void runConv(fdp& in) {
    const std::vector<INDEX> xs = imageShape(in, 48, 20);
    tensor<float> x = operand(in, xs);
    const size_t spatial = xs.size() > 2 ? xs.size() - 2 : 2;
    const INDEX channels = xs.size() > 1 && xs[1] ? xs[1] : 1;
    int group = 1;
    if (in.ConsumeBool()) group = in.ConsumeBool() ? static_cast<int>(channels) : in.ConsumeIntegralInRange<int>(-1, 5);
    std::vector<INDEX> ws;
    if (in.ConsumeIntegralInRange<int>(0, 4) == 0) {
        ws = shapeOf(in, 5, 5);
    } else {
        const INDEX perGroup = in.ConsumeBool() ? in.ConsumeIntegralInRange<INDEX>(1, 6) : in.ConsumeIntegralInRange<INDEX>(1, 40);
        ws.push_back(group > 0 && static_cast<INDEX>(group) * perGroup <= 64 ? perGroup * static_cast<INDEX>(group) : perGroup);
        ws.push_back(group > 0 && channels % group == 0 ? channels / group : in.ConsumeIntegralInRange<INDEX>(1, 4));
        for (size_t k = 0; k < spatial; ++k) ws.push_back(in.ConsumeIntegralInRange<INDEX>(1, 4));
    }
    INDEX wCount = 1;
    for (INDEX& d : ws)
        if (d && wCount * d > kMaxElements) d = 1;
        else if (d) wCount *= d;
    tensor<float> w = operand(in, ws);
    tensor<float> b = in.ConsumeBool() ? operand(in, std::vector<INDEX>{ws.empty() ? 1 : ws[0]}) : operand(in, 2, 9);

    using conv = vexa::Conv<float, float, float>;
    std::vector<std::function<void(conv&)>> attrs;
    if (in.ConsumeBool()) attrs.push_back([v = autoPad(in)](conv& op) { op.setAttribute(vexa::attr_auto_pad, v); });
    if (in.ConsumeBool())
        attrs.push_back([v = spatialList(in, spatial, 1, 3)](conv& op) { op.setAttribute(vexa::attr_dilations, v); });
    attrs.push_back([group](conv& op) { op.setAttribute(vexa::attr_group, group); });
    if (in.ConsumeBool()) {
        std::vector<int> k;
        for (size_t i = 2; i < ws.size(); ++i) k.push_back(static_cast<int>(ws[i]));
        if (!in.ConsumeBool()) k = spatialList(in, spatial, 1, 4);
        attrs.push_back([k](conv& op) { op.setAttribute(vexa::attr_kernel_shape, k); });
    }
    if (in.ConsumeBool())
        attrs.push_back([v = spatialList(in, 2 * spatial, 0, 3)](conv& op) { op.setAttribute(vexa::attr_pads, v); });
    if (in.ConsumeBool())
        attrs.push_back([v = spatialList(in, spatial, 1, 3)](conv& op) { op.setAttribute(vexa::attr_strides, v); });
    seen(x, w, b);
    bothPaths("Conv", [&] {
        conv op("conv");
        for (const auto& set : attrs) set(op);
        return op.compute(x, w, b);
    });
}

void runMaxPool(fdp& in) {
    const std::vector<INDEX> xs = imageShape(in, 32, 24);
    tensor<float> x = operand(in, xs);
    const size_t spatial = xs.size() > 2 ? xs.size() - 2 : 2;
    using pool = vexa::MaxPool<float, float>;
    std::vector<std::function<void(pool&)>> attrs;
    if (in.ConsumeBool()) attrs.push_back([v = autoPad(in)](pool& op) { op.setAttribute(vexa::attr_auto_pad, v); });
    if (in.ConsumeBool())
        attrs.push_back([v = in.ConsumeIntegralInRange<int>(-1, 2)](pool& op) { op.setAttribute(vexa::attr_ceil_mode, v); });
    if (in.ConsumeBool())
        attrs.push_back(
            [v = in.ConsumeIntegralInRange<int>(-1, 2)](pool& op) { op.setAttribute(vexa::attr_storage_order, v); });
    if (in.ConsumeIntegralInRange<int>(0, 7))
        attrs.push_back([v = spatialList(in, spatial, 1, 4)](pool& op) { op.setAttribute(vexa::attr_kernel_shape, v); });
    if (in.ConsumeBool())
        attrs.push_back([v = spatialList(in, spatial, 1, 3)](pool& op) { op.setAttribute(vexa::attr_dilations, v); });
    if (in.ConsumeBool())
        attrs.push_back([v = spatialList(in, 2 * spatial, 0, 3)](pool& op) { op.setAttribute(vexa::attr_pads, v); });
    if (in.ConsumeBool())
        attrs.push_back([v = spatialList(in, spatial, 1, 3)](pool& op) { op.setAttribute(vexa::attr_strides, v); });
    seen(x);
    bothPaths("MaxPool", [&] {
        pool op("pool");
        for (const auto& set : attrs) set(op);
        return op.compute(x);
    });
}

void runMatMul(fdp& in) {
    const std::vector<INDEX> as = shapeOf(in, 5, 7);
    tensor<float> a = operand(in, as);
    std::vector<INDEX> bs = nearShape(in, as);
    if (as.size() >= 2 && in.ConsumeBool()) {
        // The usual case: b's rows match a's columns.
        bs = as;
        bs[bs.size() - 2] = as.back();
        bs.back() = in.ConsumeIntegralInRange<INDEX>(1, 7);
    }
    tensor<float> b = operand(in, bs);
    vexa::MatMul<float, float, float> op("matmul");
    seen(a, b);
    checkResult(op.compute(a, b), "MatMul");
}

void runReshape(fdp& in) {
    tensor<float> a = operand(in);
    if (in.ConsumeBool()) {
        // A shape that fits: a's extents in another order, one of them perhaps 0 (keep) or -1.
        std::vector<INDEX> d = a.shape();
        if (d.size() > 1) std::swap(d[0], d[in.ConsumeIntegralInRange<size_t>(0, d.size() - 1)]);
        tensor<long> shape({d.size() ? d.size() : 1}, "shape");
        for (INDEX i = 0; i < shape.length(); ++i) shape.elements()[i] = i < d.size() ? static_cast<long>(d[i]) : 1;
        const INDEX at = in.ConsumeIntegralInRange<INDEX>(0, shape.length() - 1);
        if (in.ConsumeBool()) shape.elements()[at] = in.ConsumeBool() ? -1 : 0;
        vexa::Reshape<float, float, long> op("reshape");
        seen(a, shape);
        checkResult(op.compute(a, shape), "Reshape");
        return;
    }
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, 6);
    tensor<long> shape({n}, "shape");
    for (INDEX i = 0; i < shape.length(); ++i) {
        switch (in.ConsumeIntegralInRange<int>(0, 6)) {
            case 0: shape.elements()[i] = -1; break;
            case 1: shape.elements()[i] = 0; break;
            case 2: shape.elements()[i] = in.ConsumeIntegral<long>(); break;
            case 3: shape.elements()[i] = static_cast<long>(a.length()); break;
            default: shape.elements()[i] = in.ConsumeIntegralInRange<long>(-3, 8); break;
        }
    }
    vexa::Reshape<float, float, long> op("reshape");
    seen(a, shape);
    checkResult(op.compute(a, shape), "Reshape");
}

void runSoftmax(fdp& in) {
    tensor<float> x = operand(in);
    vexa::Softmax<float, float> op("softmax");
    seen(x);
    if (in.ConsumeBool()) op.setAttribute(vexa::attr_axis, in.ConsumeIntegralInRange<int>(-7, 7));
    try {
        checkResult(op.compute(x), "Softmax");
    } catch (const std::invalid_argument&) {
        // Softmax rejects an axis or an input this way, as documented.
    }
}

void runOne(fdp& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: {
            tensor<float> x = operand(in);
            seen(x);
            bothPaths("Relu", [&] {
                vexa::Relu<float, float> op("relu");
                return op.compute(x);
            });
            break;
        }
        case 1: {
            tensor<float> a = operand(in);
            tensor<float> b = operand(in, nearShape(in, a.shape()));
            const bool swapped = in.ConsumeBool();
            seen(a, b);
            // An operand without elements is broadcast from an unset element (left open), so
            // the two runs may differ; only the result's description is checked then.
            if (!a.elements() || !b.elements()) {
                vexa::Add<float, float, float> op("add");
                checkResult(swapped ? op.compute(b, a) : op.compute(a, b), "Add");
                break;
            }
            bothPaths("Add", [&] {
                vexa::Add<float, float, float> op("add");
                return swapped ? op.compute(b, a) : op.compute(a, b);
            });
            break;
        }
        case 2: runConv(in); break;
        case 3: runMaxPool(in); break;
        case 4: {
            tensor<float> x = operand(in);
            vexa::GlobalAveragePool<float, float> op("gap");
            seen(x);
            checkResult(op.compute(x), "GlobalAveragePool");
            break;
        }
        case 5: {
            tensor<float> x = operand(in);
            const bool withPerm = in.ConsumeBool();
            const std::vector<int> perm = withPerm ? ints(in, -1, 5) : std::vector<int>();
            seen(x);
            bothPaths("Transpose", [&] {
                vexa::Transpose<float, float> op("transpose");
                if (withPerm) op.setAttribute(vexa::attr_perm, perm);
                return op.compute(x);
            });
            break;
        }
        case 6: runReshape(in); break;
        case 7: runMatMul(in); break;
        case 8: runSoftmax(in); break;
        case 9: {
            // An overload the operator does not provide, through the base: "operator not supported.".
            vexa::Relu<float, float> relu("relu");
            vexa::baseOperator<float, float, float>& base = relu;
            tensor<float> a = operand(in);
            seen(a);
            checkResult(base.compute(a, a), "Relu through the base");
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::cerr.rdbuf(&reports);
    std::cout.rdbuf(&reports);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fdp in(data, size);
    reports.text.clear();
    runOne(in);
    viewSources.clear();
    return 0;
}
