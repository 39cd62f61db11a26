// The pooling kernels the tests run.
// Each list in a file of its own: the test program's kernels compile side by side, and once.
#include "fastpaths.h"

namespace kt {

// Pairs each max pooling kernel with the predicate for the calls it fits, in a table built on the
// first call and returned by reference afterwards. Unlike the convolution rows, each row here
// fills exactly one instruction-set slot.
const std::vector<poolVariant>& poolVariants() {
    namespace k = vexa::kernels;
    namespace m = vexa::kernels::maxpool;
    // The predicate's vector count must match the kernel's, and its width the slot: 8 floats for
    // AVX2, 16 for AVX-512. A row of 25 outputs needs four vectors of 8 but two of 16. Names
    // repeat across the two widths, so a name alone doesn't identify a row.
    static const std::vector<poolVariant> v = {
        {"maxpool", m::fits, k::scalar::maxPool3x3s2, nullptr, nullptr},
        {"maxpool 1 vector", m::fitsShort<1, 8>, nullptr, k::avx2::maxPoolShort<1>, nullptr},
        {"maxpool 2 vectors", m::fitsShort<2, 8>, nullptr, k::avx2::maxPoolShort<2>, nullptr},
        {"maxpool 3 vectors", m::fitsShort<3, 8>, nullptr, k::avx2::maxPoolShort<3>, nullptr},
        {"maxpool 4 vectors", m::fitsShort<4, 8>, nullptr, k::avx2::maxPoolShort<4>, nullptr},
        {"maxpool long rows", m::fitsLong<8>, nullptr, k::avx2::maxPoolLong, nullptr},
        {"maxpool plane pairs", m::fitsPairs, nullptr, nullptr, k::avx512::maxPoolPairs},
        {"maxpool 1 vector", m::fitsShort<1, 16>, nullptr, nullptr, k::avx512::maxPoolShort<1>},
        {"maxpool 2 vectors", m::fitsShort<2, 16>, nullptr, nullptr, k::avx512::maxPoolShort<2>},
        {"maxpool 3 vectors", m::fitsShort<3, 16>, nullptr, nullptr, k::avx512::maxPoolShort<3>},
        {"maxpool 4 vectors", m::fitsShort<4, 16>, nullptr, nullptr, k::avx512::maxPoolShort<4>},
        {"maxpool long rows", m::fitsLong<16>, nullptr, nullptr, k::avx512::maxPoolLong},
    };
    return v;
}

}  // namespace kt
