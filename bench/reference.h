// The reference loops the benchmarks compare against.
#pragma once
#include "../tests/kernels/twin.h"
namespace bench {
using twin::convReference;
using twin::maxPoolReference;
}
