// The product kernels the tests run, under the fused rounding.
// Each list in a file of its own: the test program's kernels compile side by side, and once.
#include "fastpaths.h"

namespace kt {

std::vector<convVariant> gemmFusedVariants() {
    namespace k = vexa::kernels;
    using F = k::fusedArith;
    return {
        {"gemm 6x16 fused", k::gemm::fits, k::scalar::convGemm<F>, k::avx2::convGemm<F>, nullptr, true},
        {"gemm 6x64 fused", k::gemm::fits6x64, k::scalar::convGemm6x64<F>, nullptr, k::avx512::convGemm6x64<F>, true},
        {"gemm padded 6x16 fused", k::gemm::fitsPadded, k::scalar::convGemmPadded<F>, k::avx2::convGemmPadded<F>,
         nullptr, true},
        {"gemm padded 6x64 fused", k::gemm::fitsPadded6x64, k::scalar::convGemmPadded6x64<F>, nullptr,
         k::avx512::convGemmPadded6x64<F>, true},
        {"gemm direct 6x64 fused", k::gemm::fitsDirect6x64, k::scalar::convGemmDirect6x64<F>, nullptr,
         k::avx512::convGemmDirect6x64<F>, true},
        {"gemm grouped 6x16 fused", k::gemm::fitsGrouped, k::scalar::convGemmPadded<F>, k::avx2::convGemmPadded<F>,
         nullptr, true},
        {"gemm grouped 6x64 fused", k::gemm::fitsGrouped6x64, k::scalar::convGemmPadded6x64<F>, nullptr,
         k::avx512::convGemmPadded6x64<F>, true},
    };
}

}  // namespace kt
