// The program's observation points do nothing; weak, so that a test's own definitions win.
#include "observe.h"

namespace vexa {
namespace model {
__attribute__((weak)) void observeConstant(int, const char*, const void*, const tensor<float>&) {}
__attribute__((weak)) void observeConstant(int, const char*, const void*, const tensor<long>&) {}
__attribute__((weak)) void observeNode(int, const char*, const char*, const char*, const tensor<float>&) {}
}  // namespace model
}  // namespace vexa
