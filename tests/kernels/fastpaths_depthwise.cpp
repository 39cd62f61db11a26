// The depthwise kernels the tests run, and the list of every convolution kernel.
// Each list in a file of its own: the test program's kernels compile side by side, and once.
#include "fastpaths.h"

namespace kt {

// Pairs each depthwise kernel with the predicate for the calls it fits, then joins these rows to
// the product and lanes lists. The joined list is built on first use and shared by reference, so a
// kernel added to any of the five lists reaches every caller of it.
std::vector<convVariant> depthwiseVariants() {
    namespace k = vexa::kernels;
    using F = k::fusedArith;
    // After the predicate come the scalar, AVX2 and AVX-512 kernels, nullptr where a row has none.
    // A fused row keeps its plain twin's predicate, swaps in F and must end in true.
    return {
        {"depthwise", k::depthwise::fits, k::scalar::convDepthwise3x3<>, nullptr, nullptr},
        {"depthwise narrow", k::depthwise::fitsNarrow, nullptr, k::avx2::convDepthwiseNarrow<>,
         k::avx512::convDepthwiseNarrow<>},
        {"depthwise wide", k::depthwise::fitsWide, nullptr, k::avx2::convDepthwiseWide<>,
         k::avx512::convDepthwiseWide<>},
        {"depthwise 8x8", k::depthwise::fits8x8, nullptr, nullptr, k::avx512::convDepthwise8x8<>},
        {"depthwise fused", k::depthwise::fits, k::scalar::convDepthwise3x3<F>, nullptr, nullptr, true},
        {"depthwise narrow fused", k::depthwise::fitsNarrow, nullptr, k::avx2::convDepthwiseNarrow<F>,
         k::avx512::convDepthwiseNarrow<F>, true},
        {"depthwise wide fused", k::depthwise::fitsWide, nullptr, k::avx2::convDepthwiseWide<F>,
         k::avx512::convDepthwiseWide<F>, true},
        {"depthwise 8x8 fused", k::depthwise::fits8x8, nullptr, nullptr, k::avx512::convDepthwise8x8<F>, true},
        {"depthwise padded", k::depthwise::fitsPadded, k::scalar::convDepthwisePadded<>,
         k::avx2::convDepthwisePadded<>, k::avx512::convDepthwisePadded<>},
        {"depthwise padded fused", k::depthwise::fitsPadded, k::scalar::convDepthwisePadded<F>,
         k::avx2::convDepthwisePadded<F>, k::avx512::convDepthwisePadded<F>, true},
    };
}

const std::vector<convVariant>& convVariants() {
    static const std::vector<convVariant> v = [] {
        std::vector<convVariant> all = gemmVariants();
        // The braced list keeps the four temporary vectors alive for the whole loop; the joined
        // order is 9 + 7 + 3 + 2 + 10 = 31 rows.
        for (const auto& list : {gemmFusedVariants(), gemmFused14x32Variants(), lanesVariants(), depthwiseVariants()})
            all.insert(all.end(), list.begin(), list.end());
        return all;
    }();
    return v;
}

}  // namespace kt
