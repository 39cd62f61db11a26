// The products with the output channels in the vector lanes, under both roundings.
// Each list in a file of its own: the test program's kernels compile side by side, and once.
#include "fastpaths.h"
#include "kernels/lanes"

namespace kt {

std::vector<convVariant> lanesVariants() {
    namespace k = vexa::kernels;
    using F = k::fusedArith;
    return {
        {"lanes", k::lanes::fits, k::scalar::convGemmLanes<>, nullptr, k::avx512::convGemmLanes<>},
        {"lanes fused", k::lanes::fits, k::scalar::convGemmLanes<F>, nullptr, k::avx512::convGemmLanes<F>, true},
    };
}

}  // namespace kt
