// The broadcasting oracle shared by the broadcast and Add tests: each operand is read modulo its
// own extents, so no code of the library under test decides which element is used.
#pragma once

#include <string>
#include <vector>

#include "core/tensor"

namespace vexa::testutil {

// The source flat index of output multi-index `out` in a right-aligned operand of `shape`; a
// stretched axis (extent 1) always reads 0.
inline INDEX modularIndex(const std::vector<INDEX>& out, const std::vector<INDEX>& shape) {
    const size_t off = out.size() - shape.size();
    INDEX flat = 0;
    for (size_t k = 0; k < shape.size(); ++k) flat = flat * shape[k] + out[off + k] % shape[k];
    return flat;
}

// "2x3x4" for test names, "scalar" for no axes.
inline std::string dimsName(const std::vector<INDEX>& dims) {
    std::string s;
    for (size_t i = 0; i < dims.size(); ++i) {
        if (i) s += 'x';
        s += std::to_string(dims[i]);
    }
    return s.empty() ? "scalar" : s;
}

}  // namespace vexa::testutil
