// The 14 x 32 product kernels the tests run, under the fused rounding (the slowest to compile).
// Each list in a file of its own: the test program's kernels compile side by side, and once.
#include "fastpaths.h"

namespace kt {

std::vector<convVariant> gemmFused14x32Variants() {
    namespace k = vexa::kernels;
    using F = k::fusedArith;
    return {
        {"gemm 14x32 fused", k::gemm::fits14x32, k::scalar::convGemm14x32<F>, nullptr, k::avx512::convGemm14x32<F>,
         true},
        {"gemm padded 14x32 fused", k::gemm::fitsPadded14x32, k::scalar::convGemmPadded14x32<F>, nullptr,
         k::avx512::convGemmPadded14x32<F>, true},
        {"gemm grouped 14x32 fused", k::gemm::fitsGrouped14x32, k::scalar::convGemmPadded14x32<F>, nullptr,
         k::avx512::convGemmPadded14x32<F>, true},
    };
}

}  // namespace kt
