// Observation points of velmora_model: empty in the program, and calls into the
// test harness when the model is compiled with -DVEXA_OBSERVE_NODES.
#pragma once

#ifdef VEXA_OBSERVE_NODES
#include "core/tensor"

namespace vexa { namespace model {
// index counts from 1 in creation order; array is the compiled-in array the tensor wraps.
void observeConstant(int index, const char* name, const void* array, const tensor<float>& t);
void observeConstant(int index, const char* name, const void* array, const tensor<long>& t);
// operands: the node's operand names joined by ',' (empty for the depthwise bias).
void observeNode(int index, const char* name, const char* op, const char* operands,
                 const tensor<float>& output);
} }

#define VEXA_CONSTANT_READY(index, array, t) ::vexa::model::observeConstant(index, #array, ::array, t)
#define VEXA_NODE_DONE(index, name, op, operands, t) \
    ::vexa::model::observeNode(index, name, op, operands, t)
#else
#define VEXA_CONSTANT_READY(index, array, t) ((void)0)
#define VEXA_NODE_DONE(index, name, op, operands, t) ((void)0)
#endif
