// Small builders and readers shared by the operator tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tensor"
#include "operators/baseOperator"

namespace vexa::testutil {

// Zero-filled first, so a short value list leaves the rest at 0 rather than at whatever malloc gave.
inline tensor<float> makeTensor(const std::vector<INDEX>& shape, const std::vector<float>& values,
                                const std::string& name = "") {
    tensor<float> t(shape, name, INIT_ZERO);
    t.copyValues(values);
    return t;
}

inline std::vector<float> valuesOf(const tensor<float>& t) {
    return t.elements() ? std::vector<float>(t.elements(), t.elements() + t.length()) : std::vector<float>();
}

// Values start, start + 1, ... in flat order.
inline tensor<float> counting(const std::vector<INDEX>& shape, float start, const std::string& name = "") {
    tensor<float> t(shape, name);
    for (INDEX i = 0; i < t.length(); ++i) t[i] = start + static_cast<float>(i);
    return t;
}

inline tensor<float> counting(const std::vector<INDEX>& shape, const std::string& name = "") {
    return counting(shape, 0.0f, name);
}

inline std::vector<float> iota(size_t n, float first = 1.0f, float step = 1.0f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = first + step * static_cast<float>(i);
    return v;
}

// The shared empty tensor: no shape, no length, no buffer.
inline bool isNull(const tensor<float>& t) { return t.rank() == 0 && t.length() == 0 && t.elements() == nullptr; }

// An empty list in a case table means "leave the operator's default".
template <typename Op, typename List>
void setIfGiven(Op& op, OPATTR attr, const List& list) {
    if (!list.empty()) {
        EXPECT_TRUE(op.setAttribute(attr, list)) << "attribute " << attr;
    }
}

}  // namespace vexa::testutil
