// A generated network inside another program: the inputs come from the caller's buffers and the
// results go back into the caller's buffers; no file is read or written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "core/tensor"
#include "run.h"

namespace vexa {
namespace model {

// Fills an input tensor (already allocated) from a buffer of its length.
inline void copyIn(tensor<float>& input, const float* from) {
    if (input.length() != 0) std::memcpy(input.elements(), from, sizeof(float) * input.length());
}

// The embedding program's results: output i copied into buffers[i], which holds its elements.
class copyResults final : public resultSink {
public:
    copyResults(float* const* buffers, size_t count) : _buffers(buffers), _count(count) {}

    int deliver(const tensor<float>* const* outputs, size_t count) override {
        for (size_t i = 0; i < count && i < _count; ++i)
            if (outputs[i]->length() != 0)
                std::copy(outputs[i]->elements(), outputs[i]->elements() + outputs[i]->length(), _buffers[i]);
        return exitOk;
    }

private:
    float* const* _buffers;
    size_t _count;
};

}  // namespace model
}  // namespace vexa
