// Private naive twins of the reference loops, used until those land in the operators.
#pragma once

#include <limits>

#include "kernels/params"

namespace twin {
using vexa::kernels::convParams;
using vexa::kernels::poolParams;

// Computes a grouped convolution and a max pooling with plain nested loops, one output element at
// a time. Both read and write flat NCHW arrays, map each kernel tap to an input position in the
// same way, and leave out taps that fall in the padding. They keep no state and trust the sizes in
// the parameter struct, so the caller provides arrays that match them.
inline void convReference(const convParams& p, const float* x, const float* w, const float* bias, float* y) {
    for (int64_t n = 0; n < p.n; ++n)
        for (int64_t m = 0; m < p.m; ++m) {
            const int64_t g = m / p.mPerGroup;
            for (int64_t oh = 0; oh < p.outH; ++oh)
                for (int64_t ow = 0; ow < p.outW; ++ow) {
                    float sum = 0.0f;
                    for (int64_t c = 0; c < p.cPerGroup; ++c)
                        for (int64_t kh = 0; kh < p.kH; ++kh)
                            for (int64_t kw = 0; kw < p.kW; ++kw) {
                                // With padTop 1, strideH 2 and dilH 1, output row 0 reads input
                                // rows -1, 0 and 1, and the first of them is skipped below.
                                const int64_t ih = oh * p.strideH + kh * p.dilH - p.padTop;
                                const int64_t iw = ow * p.strideW + kw * p.dilW - p.padLeft;
                                // Skipping differs from adding w * 0, which would turn an infinite
                                // weight into NaN.
                                if (ih < 0 || ih >= p.h || iw < 0 || iw >= p.w) continue;
                                const float wv = w[((m * p.cPerGroup + c) * p.kH + kh) * p.kW + kw];
                                const float xv = x[((n * p.c + g * p.cPerGroup + c) * p.h + ih) * p.w + iw];
                                // The order c, kh, kw is part of the result, since float sums
                                // depend on it.
                                sum = sum + wv * xv;
                            }
                    if (p.hasBias) sum = sum + bias[m];
                    y[((n * p.m + m) * p.outH + oh) * p.outW + ow] = sum;
                }
        }
}

inline void maxPoolReference(const poolParams& p, const float* x, float* y) {
    for (int64_t n = 0; n < p.n; ++n)
        for (int64_t c = 0; c < p.c; ++c)
            for (int64_t oh = 0; oh < p.outH; ++oh)
                for (int64_t ow = 0; ow < p.outW; ++ow) {
                    bool set = false;
                    // Stays the result if no tap of the window lies inside the input.
                    float max = std::numeric_limits<float>::lowest();
                    for (int64_t kh = 0; kh < p.kH; ++kh)
                        for (int64_t kw = 0; kw < p.kW; ++kw) {
                            const int64_t ih = oh * p.strideH + kh * p.dilH - p.padTop;
                            const int64_t iw = ow * p.strideW + kw * p.dilW - p.padLeft;
                            if (ih < 0 || ih >= p.h || iw < 0 || iw >= p.w) continue;
                            const float v = x[((n * p.c + c) * p.h + ih) * p.w + iw];
                            // The first tap inside is taken whatever it is: a NaN there stays,
                            // since v > NaN is false, while a later NaN is passed over.
                            if (!set) {
                                max = v;
                                set = true;
                            } else if (v > max) {
                                max = v;
                            }
                        }
                    y[((n * p.c + c) * p.outH + oh) * p.outW + ow] = max;
                }
}
}  // namespace twin
