// The reference convolution compiled in this project with FMA instructions available: the
// library's headers must still round each product before adding it.
#include "kernels/reference"

float twoTaps() {
    // Tap 0 gives -(1 + 2^-11) exactly; tap 1's product (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24 rounds to
    // 1 + 2^-11, so the specified sum is 0, while one fused multiply-add would give 2^-24.
    // Read at run time, so that the compiler computes the loop as it is written.
    static volatile int channels = 2;
    static volatile float x[2] = {1.0f, 1.0f + 0x1p-12f};
    static volatile float w[2] = {-(1.0f + 0x1p-11f), 1.0f + 0x1p-12f};
    const float xs[2] = {x[0], x[1]}, ws[2] = {w[0], w[1]};
    vexa::kernels::convParams p;
    p.n = 1, p.c = p.cPerGroup = channels, p.h = p.w = 1, p.m = 1, p.outH = p.outW = 1;
    p.group = 1, p.mPerGroup = 1;
    float y = -1.0f;
    vexa::convReference(p, xs, ws, nullptr, &y);
    return y;
}
