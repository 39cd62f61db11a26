// Observation points of a generated network: every wrapped constant and every node output as it
// appears. The program links the empty defaults of observe.cpp; a test or benchmark defines its
// own functions, which take their place at link time, so all of them share one compiled network.
#pragma once

#include "core/tensor"

namespace vexa {
namespace model {
// index counts from 1 in creation order; array is the array the tensor wraps.
void observeConstant(int index, const char* name, const void* array, const tensor<float>& t);
void observeConstant(int index, const char* name, const void* array, const tensor<long>& t);
// operands: the node's operand names joined by ',' (empty for an absent operand).
void observeNode(int index, const char* name, const char* op, const char* operands, const tensor<float>& output);
}  // namespace model
}  // namespace vexa
