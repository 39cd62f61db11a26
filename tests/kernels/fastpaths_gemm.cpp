// The product kernels the tests run, under the specified rounding.
// Each list in a file of its own: the test program's kernels compile side by side, and once.
#include "fastpaths.h"

namespace kt {

std::vector<convVariant> gemmVariants() {
    namespace k = vexa::kernels;
    return {
        // The portable twins of every tile shape run on any processor.
        {"gemm 6x16", k::gemm::fits, k::scalar::convGemm<>, k::avx2::convGemm<>, nullptr},
        {"gemm 14x32", k::gemm::fits14x32, k::scalar::convGemm14x32<>, nullptr, k::avx512::convGemm14x32<>},
        {"gemm 6x64", k::gemm::fits6x64, k::scalar::convGemm6x64<>, nullptr, k::avx512::convGemm6x64<>},
        {"gemm padded 6x16", k::gemm::fitsPadded, k::scalar::convGemmPadded<>, k::avx2::convGemmPadded<>, nullptr},
        {"gemm padded 14x32", k::gemm::fitsPadded14x32, k::scalar::convGemmPadded14x32<>, nullptr,
         k::avx512::convGemmPadded14x32<>},
        {"gemm padded 6x64", k::gemm::fitsPadded6x64, k::scalar::convGemmPadded6x64<>, nullptr,
         k::avx512::convGemmPadded6x64<>},
        {"gemm grouped 6x16", k::gemm::fitsGrouped, k::scalar::convGemmPadded<>, k::avx2::convGemmPadded<>, nullptr},
        {"gemm grouped 14x32", k::gemm::fitsGrouped14x32, k::scalar::convGemmPadded14x32<>, nullptr,
         k::avx512::convGemmPadded14x32<>},
        {"gemm grouped 6x64", k::gemm::fitsGrouped6x64, k::scalar::convGemmPadded6x64<>, nullptr,
         k::avx512::convGemmPadded6x64<>},
    };
}

}  // namespace kt
