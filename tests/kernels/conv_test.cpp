// Fast convolution kernels against the reference loop, bit for bit, on shapes where SIMD code
// breaks and on the network's own layers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "fastpaths.h"

namespace {

using kt::convCase;
using kt::convParams;
using kt::paramsOf;

class ConvFast : public ::testing::TestWithParam<convCase> {};

TEST_P(ConvFast, BitIdenticalToReference) {
    const convParams p = paramsOf(GetParam());
    const int64_t xCount = p.n * p.c * p.h * p.w, wCount = p.m * p.cPerGroup * p.kH * p.kW;
    const int64_t yCount = p.n * p.m * p.outH * p.outW;
    // Inputs with -0.0 and NaN sprinkled in; weights and bias plain. A padded product whose sums
    // outnumber its outputs takes a NaN output for a bad weight and hands the call to the
    // reference loop, so padded calls also run on inputs with no NaN, which their fast paths keep.
    const bool padded = vexa::kernels::gemm::readsPadding(p);
    for (const int64_t special : padded ? std::vector<int64_t>{997, 0} : std::vector<int64_t>{997}) {
        SCOPED_TRACE(special ? "inputs with NaN and -0" : "inputs with no NaN");
        const auto x = kt::randomValues(xCount, 11, special);
        const auto w = kt::randomValues(wCount, 12);
        // Without a bias the operator passes no bias buffer at all.
        const auto bValues = kt::randomValues(p.m, 13);
        const float* b = p.hasBias ? bValues.data() : nullptr;
        std::vector<float> want(static_cast<size_t>(yCount));
        vexa::convReference(p, x.data(), w.data(), b, want.data());
        // The fused kernels too, on the smaller cases: their portable twins call fmaf per lane, too
        // slow for the network's layers (the property test covers them on small shapes as well).
        std::vector<float> wantFused;
        if (yCount * p.cPerGroup * p.kH * p.kW <= 4000000) {
            wantFused.resize(static_cast<size_t>(yCount));
            vexa::convReference<vexa::kernels::fusedArith>(p, x.data(), w.data(), b, wantFused.data());
        }
        kt::checkConvKernels(p, x.data(), w.data(), b, want.data(), wantFused.empty() ? nullptr : wantFused.data());
    }
}


std::string caseName(const ::testing::TestParamInfo<convCase>& info) { return info.param.name; }

// name, n, c, m, group, {h, w} of: input, kernel, stride, dilation, begin pads, end pads; bias
const convCase kCases[] = {
    // 1x1 pointwise: channels and pixels around the 6 x 16 tile and the 8-float lane.
    {"pw_1x1_c1_m1", 1, 1, 1, 1, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"pw_c7_m5_px15", 1, 7, 5, 1, {3, 5}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"pw_c8_m6_px16", 1, 8, 6, 1, {4, 4}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"pw_c9_m7_px17", 1, 9, 7, 1, {1, 17}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"pw_c17_m13_px33", 1, 17, 13, 1, {3, 11}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, false},
    {"pw_c31_m12_px31", 1, 31, 12, 1, {31, 1}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"pw_batch2_c5_m11", 2, 5, 11, 1, {7, 7}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"pw_c64_m19_px289", 1, 64, 19, 1, {17, 17}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    // Channel counts around the 14-row tiles: whole 14s, a whole 6-row rest, 6-row rests with a
    // padded one, the copied rows of a 1024-channel input with a padded rest.
    {"pw_c10_m18_px40", 1, 10, 18, 1, {5, 8}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"pw_c12_m28_px32", 1, 12, 28, 1, {4, 8}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, false},
    {"pw_c8_m20_px33", 1, 8, 20, 1, {3, 11}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"pw_c6_m25_px31", 1, 6, 25, 1, {1, 31}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"pw_c1024_m17_px9", 1, 1024, 17, 1, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    // Either side of the 64-pixel limit of the few-pixel tiles.
    {"pw_c9_m13_px64", 1, 9, 13, 1, {8, 8}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"pw_c9_m13_px65", 1, 9, 13, 1, {5, 13}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    // Either side of the 64 products per output that also take them, with a partial last block;
    // longer sums the same way.
    {"pw_c63_m13_px65", 1, 63, 13, 1, {5, 13}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"pw_c64_m13_px65", 1, 64, 13, 1, {5, 13}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"pw_c511_m13_px65", 1, 511, 13, 1, {5, 13}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"pw_c512_m13_px65", 1, 512, 13, 1, {5, 13}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"d3_c57_m8_s1_11x12", 1, 57, 8, 1, {11, 12}, {3, 3}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, false},
    // Chunks of pixel blocks: a plain 1x1 with few weights (M x K at most 16 Ki) in quarter-size
    // chunks, each prefetching the next one's input, over several chunks with a partial last block
    // (and a batch); either side of 16 Ki with several chunks; the 6 x 64 tiles' chunks with a
    // partial last chunk.
    {"pw_chunks_batch2_c64_m20_40x41", 2, 64, 20, 1, {40, 41}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"pw_chunks_c128_m128_47x47", 1, 128, 128, 1, {47, 47}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, false},
    {"pw_chunks_c128_m129_47x47", 1, 128, 129, 1, {47, 47}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"pw_chunks_c512_m13_11x60", 1, 512, 13, 1, {11, 60}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    // Strided 1x1 shortcut, even and odd extents.
    {"sc_c3_m7_5x5", 1, 3, 7, 1, {5, 5}, {1, 1}, {2, 2}, {1, 1}, {0, 0}, {0, 0}, true},
    {"sc_c9_m6_8x8", 1, 9, 6, 1, {8, 8}, {1, 1}, {2, 2}, {1, 1}, {0, 0}, {0, 0}, true},
    {"sc_c13_m17_11x9", 2, 13, 17, 1, {11, 9}, {1, 1}, {2, 2}, {1, 1}, {0, 0}, {0, 0}, false},
    // Runs of 21 outputs, the last one ending at the input's last value: the last vector of a run
    // (8 or 16 outputs from twice as many inputs) must not read past it. Both tile families.
    {"sc_c2_m5_41x41", 1, 2, 5, 1, {41, 41}, {1, 1}, {2, 2}, {1, 1}, {0, 0}, {0, 0}, true},
    {"sc_c64_m7_41x41", 1, 64, 7, 1, {41, 41}, {1, 1}, {2, 2}, {1, 1}, {0, 0}, {0, 0}, false},
    // Dense 3x3 without padding.
    {"d3_c1_m1_3x3", 1, 1, 1, 1, {3, 3}, {3, 3}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"d3_c3_m7_s2_9x11", 1, 3, 7, 1, {9, 11}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {0, 0}, true},
    // Stride 2 whose last tap is the input's last value: the vector pick must not read past it.
    {"d3_c2_m5_s2_9x9", 1, 2, 5, 1, {9, 9}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {0, 0}, true},
    {"d3_c5_m13_s1_10x7", 1, 5, 13, 1, {10, 7}, {3, 3}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, false},
    {"d3_c32_m64_s1_20x19", 1, 32, 64, 1, {20, 19}, {3, 3}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    // Runs of exactly 16 and of 15 outputs: whole vectors only, or (8-float vectors) a last vector
    // overlapping the one before.
    {"d3_c3_m5_s1_18x18", 1, 3, 5, 1, {18, 18}, {3, 3}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"d3_c3_m5_s1_18x17", 1, 3, 5, 1, {18, 17}, {3, 3}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, false},
    {"d2_c4_m5_s3_13x13", 1, 4, 5, 1, {13, 13}, {2, 2}, {3, 3}, {1, 1}, {0, 0}, {0, 0}, true},
    // Depthwise 3x3, pads 1 (and the valid and one-sided variants): widths around the lane.
    {"dw_c1_1x1", 1, 1, 1, 1, {1, 1}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false},
    {"dw_c3_7x7", 1, 3, 3, 3, {7, 7}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false},
    {"dw_c2_5x8", 1, 2, 2, 2, {5, 8}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false},
    {"dw_c5_9x9", 1, 5, 5, 5, {9, 9}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    {"dw_c4_3x17", 2, 4, 4, 4, {3, 17}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false},
    {"dw_c7_13x31", 1, 7, 7, 7, {13, 31}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false},
    {"dw_valid_c3_6x11", 1, 3, 3, 3, {6, 11}, {3, 3}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, false},
    {"dw_endpad_c3_6x10", 1, 3, 3, 3, {6, 10}, {3, 3}, {1, 1}, {1, 1}, {0, 0}, {1, 1}, false},
    // Row blocking (several output rows per pass, a remainder strip) and the column paths: an
    // 8 x 8 plane, a 16-wide row, the left edge of wider rows, two-vector blocks and the masked right edge.
    {"dw_c3_8x8", 2, 3, 3, 3, {8, 8}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    {"dw_c3_11x16", 1, 3, 3, 3, {11, 16}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    {"dw_c2_19x15", 1, 2, 2, 2, {19, 15}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false},
    {"dw_c2_6x18", 1, 2, 2, 2, {6, 18}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false},
    {"dw_c2_10x33", 1, 2, 2, 2, {10, 33}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    {"dw_c3_13x49", 2, 3, 3, 3, {13, 49}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false},
    {"dw_c2_8x80", 1, 2, 2, 2, {8, 80}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false},
    {"dw_valid_c2_9x40", 1, 2, 2, 2, {9, 40}, {3, 3}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"dw_beginpad_c2_7x16", 1, 2, 2, 2, {7, 16}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, false},
    {"dw_beginpad_c2_9x37", 1, 2, 2, 2, {9, 37}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, false},
    // Axes that differ: every predicate and index must take each axis's own value. Dense kernels
    // of 1 x 3 and 3 x 1, strides (1, 2) and (2, 1), dilations on one axis.
    {"d13_c5_m7_9x12", 1, 5, 7, 1, {9, 12}, {1, 3}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"d31_c5_m7_9x12", 1, 5, 7, 1, {9, 12}, {3, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, false},
    {"pw_s12_c6_m9_10x21", 1, 6, 9, 1, {10, 21}, {1, 1}, {1, 2}, {1, 1}, {0, 0}, {0, 0}, true},
    {"pw_s21_c6_m9_10x21", 1, 6, 9, 1, {10, 21}, {1, 1}, {2, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"d23_s31_c3_m5_14x15", 1, 3, 5, 1, {14, 15}, {2, 3}, {3, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"d3_dil12_c4_m6_11x13", 1, 4, 6, 1, {11, 13}, {3, 3}, {1, 1}, {1, 2}, {0, 0}, {0, 0}, true},
    {"d3_dil21_s12_c4_m6_13x17", 1, 4, 6, 1, {13, 17}, {3, 3}, {1, 2}, {2, 1}, {0, 0}, {0, 0}, false},
    // Depthwise with pads that differ per side and per axis: top 0 and left 1 (and the other way),
    // rows through every column path of the vector kernels.
    {"dw_pad0101_c3_7x20", 1, 3, 3, 3, {7, 20}, {3, 3}, {1, 1}, {1, 1}, {0, 1}, {0, 1}, true},
    {"dw_pad0101_c2_11x40", 1, 2, 2, 2, {11, 40}, {3, 3}, {1, 1}, {1, 1}, {0, 1}, {0, 1}, false},
    {"dw_pad1010_c3_9x20", 1, 3, 3, 3, {9, 20}, {3, 3}, {1, 1}, {1, 1}, {1, 0}, {1, 0}, false},
    {"dw_pad1010_c2_10x37", 1, 2, 2, 2, {10, 37}, {3, 3}, {1, 1}, {1, 1}, {1, 0}, {1, 0}, true},
    {"dw_pad0110_c2_12x16", 1, 2, 2, 2, {12, 16}, {3, 3}, {1, 1}, {1, 1}, {0, 1}, {1, 0}, false},
    {"dw_pad1001_c2_8x8", 1, 2, 2, 2, {8, 8}, {3, 3}, {1, 1}, {1, 1}, {1, 0}, {0, 1}, true},
    {"dw_pad0101_c2_8x8", 1, 2, 2, 2, {8, 8}, {3, 3}, {1, 1}, {1, 1}, {0, 1}, {0, 1}, false},
    {"dw_pad1100_c2_13x70", 1, 2, 2, 2, {13, 70}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, false},
    // Padded dense convolutions over a zero-padded copy: 3 x 3 at strides 1 and 2, the 7 x 7
    // stride-2 stem, a 1 x 1 whose pads give border outputs of the bias alone, pads that differ per
    // side and axis (top 0 left 2, end pads only, pads of 3 on a 3-wide kernel), a dilated one,
    // kernels of 1 x 5 and 5 x 1, a batch, and a channel count whose copy rows are 4 KiB apart.
    {"padded_3x3", 1, 4, 5, 1, {6, 6}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    {"pad_d3_s1_c16_m24_14x14", 1, 16, 24, 1, {14, 14}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    {"pad_d3_s2_c8_m13_15x16", 1, 8, 13, 1, {15, 16}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, false},
    {"pad_stem_7x7_s2_c3_m10_30x29", 1, 3, 10, 1, {30, 29}, {7, 7}, {2, 2}, {1, 1}, {3, 3}, {3, 3}, true},
    {"pad_1x1_c5_m7_6x9", 1, 5, 7, 1, {6, 9}, {1, 1}, {1, 1}, {1, 1}, {1, 2}, {2, 1}, true},
    {"pad_0210_c4_m6_9x11", 1, 4, 6, 1, {9, 11}, {3, 3}, {1, 1}, {1, 1}, {0, 2}, {1, 0}, true},
    {"pad_end_only_c3_m9_8x7", 2, 3, 9, 1, {8, 7}, {3, 3}, {1, 2}, {1, 1}, {0, 0}, {2, 1}, false},
    {"pad_3_k3_c2_m5_5x6", 1, 2, 5, 1, {5, 6}, {3, 3}, {1, 1}, {1, 1}, {3, 2}, {2, 3}, true},
    {"pad_dil2_c6_m8_10x12", 1, 6, 8, 1, {10, 12}, {3, 3}, {1, 1}, {2, 2}, {2, 1}, {2, 1}, true},
    {"pad_k15_k51_c4_m7_9x13", 1, 4, 7, 1, {9, 13}, {1, 5}, {1, 1}, {1, 1}, {0, 2}, {0, 2}, true},
    {"pad_k51_s21_c4_m7_13x9", 1, 4, 7, 1, {13, 9}, {5, 1}, {2, 1}, {1, 1}, {2, 0}, {2, 0}, false},
    {"pad_d3_c64_m70_10x14", 1, 64, 70, 1, {10, 14}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    // Longer sums than outputs (the calls that look for non-finite weights in their outputs), with
    // strides and pads that differ per axis and side.
    {"pad_long_s21_c24_m7_5x6", 1, 24, 7, 1, {5, 6}, {3, 3}, {2, 1}, {1, 1}, {1, 0}, {1, 2}, true},
    // A last pixel block of one vector, whose narrower tile also resumes from partial sums where
    // several threads split the 2304 taps in blocks.
    {"pad_split_c256_m9_5x14", 1, 256, 9, 1, {5, 14}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    // Stride 1 read in place: the positions past each row (the kernel's reach) dropped, channel
    // blocks of every height, end pads only, dilation with pads differing per side, a 1 x 5 kernel,
    // two images, a folded Relu, and 4608 taps split in blocks where several threads share them.
    {"direct_c8_m13_30x31", 1, 8, 13, 1, {30, 31}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    {"direct_c8_m70_20x33", 1, 8, 70, 1, {20, 33}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    {"direct_endpad_c8_m7_9x60", 2, 8, 7, 1, {9, 60}, {3, 3}, {1, 1}, {1, 1}, {0, 0}, {1, 2}, false},
    {"direct_dil2_c9_m6_12x70", 1, 9, 6, 1, {12, 70}, {3, 3}, {1, 1}, {2, 2}, {1, 2}, {2, 1}, true},
    {"direct_k15_c16_m8_5x70", 1, 16, 8, 1, {5, 70}, {1, 5}, {1, 1}, {1, 1}, {0, 2}, {0, 2}, true},
    {"direct_relu_c10_m9_11x45", 1, 10, 9, 1, {11, 45}, {3, 3}, {1, 1}, {1, 1}, {0, 1}, {1, 0}, true, true},
    {"direct_split_c512_m7_4x30", 1, 512, 7, 1, {4, 30}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    // Strided calls read in place from the phase planes: stride 2 on both axes and on each axis
    // alone, a 7 x 7 stem, stride 3 at dilation 2 (every phase, in the taps' order 0, 2, 1), a
    // 2 x 2 kernel at stride 3 (a phase no tap reads).
    {"direct_s2_c8_m13_31x30", 1, 8, 13, 1, {31, 30}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, true},
    {"direct_stem_7x7_s2_c3_m10_20x90", 1, 3, 10, 1, {20, 90}, {7, 7}, {2, 2}, {1, 1}, {3, 3}, {3, 3}, true},
    {"direct_s21_c8_m7_9x40", 2, 8, 7, 1, {9, 40}, {3, 3}, {2, 1}, {1, 1}, {1, 0}, {0, 2}, false},
    {"direct_s12_c8_m9_9x65", 1, 8, 9, 1, {9, 65}, {3, 3}, {1, 2}, {1, 1}, {0, 1}, {1, 0}, true, true},
    {"direct_s3_dil2_c8_m6_20x100", 1, 8, 6, 1, {20, 100}, {3, 3}, {3, 3}, {2, 2}, {2, 2}, {2, 2}, true},
    {"direct_k2_s3_c16_m7_10x60", 1, 16, 7, 1, {10, 60}, {2, 2}, {3, 3}, {1, 1}, {1, 1}, {0, 0}, true},
    // A stride far past the image (one output per plane, as a hostile model may ask): the copy's
    // phases number at most the kernel's taps, whatever the stride.
    {"direct_stride_2e40_c4_m5_5x5", 1, 4, 5, 1, {5, 5}, {3, 3}, {int64_t(1) << 40, int64_t(1) << 40}, {1, 1},
     {1, 1}, {1, 1}, true},
    // Output channels in the lanes (few pixels, whole groups of 16 channels, sums of 512 taps or
    // more): one to four groups and a last block of one, pixel blocks of 6 and 5 and a single
    // pixel, pads and strides that differ per axis and side, a dilation, an unpadded strided 1 x 1,
    // two images, a folded Relu, and 2304 taps in blocks that each tile resumes from.
    {"lanes_pad_c64_m64_7x7", 1, 64, 64, 1, {7, 7}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    {"lanes_pad_c57_m48_14x14", 1, 57, 48, 1, {14, 14}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false},
    {"lanes_pad_c60_m80_5x9", 1, 60, 80, 1, {5, 9}, {3, 3}, {1, 1}, {1, 1}, {0, 2}, {1, 0}, true},
    {"lanes_s21_c58_m16_13x7", 2, 58, 16, 1, {13, 7}, {3, 3}, {2, 1}, {1, 1}, {1, 0}, {0, 1}, true},
    {"lanes_dil2_c57_m32_9x10", 1, 57, 32, 1, {9, 10}, {3, 3}, {1, 1}, {2, 1}, {2, 1}, {1, 1}, false},
    {"lanes_1x1_s2_c512_m32_14x13", 1, 512, 32, 1, {14, 13}, {1, 1}, {2, 2}, {1, 1}, {0, 0}, {0, 0}, true},
    {"lanes_valid_c64_m16_3x3", 1, 64, 16, 1, {3, 3}, {3, 3}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"lanes_relu_c60_m32_10x10", 1, 60, 32, 1, {10, 10}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true, true},
    {"lanes_pad_c60_m32_20x20", 1, 60, 32, 1, {20, 20}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    {"lanes_split_c256_m32_5x7", 1, 256, 32, 1, {5, 7}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    // Grouped: each group's filters read its own channels and write its own outputs; padded or
    // not, strides 1 and 2, channels per group on both sides of the wide tiles' 64 products.
    {"grouped_1x1", 1, 4, 6, 2, {5, 5}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"grp4_c32_m32_3x3_p1_12x12", 1, 32, 32, 4, {12, 12}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    {"grp2_c16_m24_3x3_s2_p1_13x11", 2, 16, 24, 2, {13, 11}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, false},
    {"grp3_c6_m9_3x3_valid_9x20", 1, 6, 9, 3, {9, 20}, {3, 3}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
    {"grp2_c2_m6_multiplier_7x7", 1, 2, 6, 2, {7, 7}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    {"grp8_c128_m128_3x3_p1_6x6", 1, 128, 128, 8, {6, 6}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    // Depthwise calls the 3 x 3 stride-1 kernels refuse and the padded rows take: stride 2 on
    // either axis, pads of 2, a kernel or dilation that is not 3 x 3 on one axis.
    {"dw_stride2", 1, 4, 4, 4, {9, 9}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, false},
    {"dw_pad2", 1, 4, 4, 4, {9, 9}, {3, 3}, {1, 1}, {1, 1}, {2, 2}, {2, 2}, false},
    {"dw_stride12", 1, 4, 4, 4, {9, 12}, {3, 3}, {1, 2}, {1, 1}, {1, 1}, {1, 1}, false},
    {"dw_stride21", 1, 4, 4, 4, {12, 9}, {3, 3}, {2, 1}, {1, 1}, {1, 1}, {1, 1}, false},
    {"dw_k31", 1, 3, 3, 3, {9, 12}, {3, 1}, {1, 1}, {1, 1}, {1, 0}, {1, 0}, false},
    {"dw_dil12", 1, 3, 3, 3, {9, 12}, {3, 3}, {1, 1}, {1, 2}, {1, 1}, {1, 1}, false},
    {"dw_pad20", 1, 3, 3, 3, {9, 12}, {3, 3}, {1, 1}, {1, 1}, {2, 0}, {0, 0}, false},
    // The padded rows on the shapes of compiled models: 5 x 5 stride 2 with pads 2 and as
    // SAME_UPPER (1 before, 2 after) and SAME_LOWER (2, 1) give; 3 x 3 stride 2 on odd and even
    // extents; 7 x 7 with strides (1, 2); 3 x 5 with strides (2, 1) and pads differing per side;
    // dilation 2; rows of one lane, of several four-vector blocks with a rest, and of columns of
    // one output; a kernel as tall as the padded input.
    {"dw5_s22_pad2_c3_20x21", 1, 3, 3, 3, {20, 21}, {5, 5}, {2, 2}, {1, 1}, {2, 2}, {2, 2}, true},
    {"dw5_s22_sameupper_c2_16x16", 1, 2, 2, 2, {16, 16}, {5, 5}, {2, 2}, {1, 1}, {1, 1}, {2, 2}, true},
    {"dw5_s22_samelower_c2_16x16", 1, 2, 2, 2, {16, 16}, {5, 5}, {2, 2}, {1, 1}, {2, 2}, {1, 1}, false},
    {"dw3_s22_pad1_c4_17x18", 2, 4, 4, 4, {17, 18}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, true},
    {"dw7_s12_c2_15x40", 1, 2, 2, 2, {15, 40}, {7, 7}, {1, 2}, {1, 1}, {3, 2}, {3, 3}, false},
    {"dw35_s21_c2_13x70", 1, 2, 2, 2, {13, 70}, {3, 5}, {2, 1}, {1, 1}, {1, 2}, {0, 2}, true},
    {"dw3_dil22_c2_12x33", 1, 2, 2, 2, {12, 33}, {3, 3}, {1, 1}, {2, 2}, {2, 2}, {2, 2}, true},
    {"dw3_dil12_s21_c2_11x20", 1, 2, 2, 2, {11, 20}, {3, 3}, {2, 1}, {1, 2}, {1, 0}, {0, 2}, false},
    {"dw5_s21_c2_9x4", 1, 2, 2, 2, {9, 4}, {5, 5}, {2, 1}, {1, 1}, {2, 2}, {2, 2}, true},
    {"dw3_s22_c2_9x300", 1, 2, 2, 2, {9, 300}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {0, 0}, true},
    {"dw5_s11_c3_6x1", 1, 3, 3, 3, {6, 1}, {5, 5}, {1, 1}, {1, 1}, {2, 2}, {2, 2}, false},
    {"dw7_s22_c2_3x3", 1, 2, 2, 2, {3, 3}, {7, 7}, {2, 2}, {1, 1}, {3, 3}, {1, 1}, true},
    {"dw1_s12_c4_5x9", 1, 4, 4, 4, {5, 9}, {1, 1}, {1, 2}, {1, 1}, {0, 0}, {0, 0}, true},
    // A folded Relu in each depthwise kernel (the inputs hold NaNs, which it must pass on).
    {"dw3_relu_c3_8x8", 2, 3, 3, 3, {8, 8}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true, true},
    {"dw3_relu_c2_13x31", 1, 2, 2, 2, {13, 31}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false, true},
    {"dw3_relu_c2_9x70", 1, 2, 2, 2, {9, 70}, {3, 3}, {1, 1}, {1, 1}, {0, 1}, {1, 0}, true, true},
    {"dw5_relu_s22_c3_20x37", 1, 3, 3, 3, {20, 37}, {5, 5}, {2, 2}, {1, 1}, {1, 2}, {2, 1}, true, true},
};
INSTANTIATE_TEST_SUITE_P(Sweep, ConvFast, ::testing::ValuesIn(kCases), caseName);

// The rows named for the in-place product reach it: a narrower predicate would leave them to the
// packed kernels without any comparison failing.
TEST(ConvSweep, DirectRowsReachTheInPlaceProduct) {
    for (const convCase& t : kCases) {
        if (std::string(t.name).rfind("direct_", 0) == 0) {
            EXPECT_TRUE(vexa::kernels::gemm::fitsDirect6x64(paramsOf(t))) << t.name;
        }
    }
}

// The network's own layers, from its generated description; the heavy ones run with the long
// cases.
INSTANTIATE_TEST_SUITE_P(Layers, ConvFast, ::testing::ValuesIn(kt::networkConvCases(false)), caseName);
INSTANTIATE_TEST_SUITE_P(Long, ConvFast, ::testing::ValuesIn(kt::networkConvCases(true)), caseName);

}  // namespace

namespace {

// Infinite and NaN weights: a padding tap may not be taken as w * 0 there (inf * 0 is NaN), so
// such channels must still skip it. Channel 0 plain, 1 has +inf at the first tap, 2 -inf in the
// middle, 3 a NaN at the last; the input is all finite. The 3 x 3 kernels and the padded rows
// (5 x 5 stride 2, 7 x 7 strides (2, 1), with a Relu).
TEST(DepthwiseFast, NonFiniteWeightsSkipPaddingTaps) {
    const convCase cases[] = {
        {"dw", 1, 4, 4, 4, {9, 10}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
        {"dw", 1, 4, 4, 4, {12, 21}, {5, 5}, {2, 2}, {1, 1}, {2, 2}, {2, 2}, true},
        {"dw", 1, 4, 4, 4, {14, 11}, {7, 7}, {2, 1}, {1, 1}, {3, 2}, {2, 3}, false, true},
    };
    for (const convCase& t : cases) {
        const convParams p = paramsOf(t);
        const int64_t taps = p.kH * p.kW;
        const auto x = kt::randomValues(p.c * p.h * p.w, 21);
        auto w = kt::randomValues(p.c * taps, 22);
        w[taps] = std::numeric_limits<float>::infinity();
        w[2 * taps + taps / 2] = -std::numeric_limits<float>::infinity();
        w[4 * taps - 1] = kt::bitsToFloat(0x7fc00000u);
        const auto b = kt::randomValues(p.m, 23);
        const float* bias = p.hasBias ? b.data() : nullptr;
        const int64_t yCount = p.m * p.outH * p.outW;
        std::vector<float> want(static_cast<size_t>(yCount));
        vexa::convReference(p, x.data(), w.data(), bias, want.data());
        // Channel 1 away from the border, where the infinite tap lies in the input.
        ASSERT_TRUE(std::isinf(want[p.outH * p.outW + p.outW + 1]) || p.relu) << p;
        EXPECT_GT(kt::checkConvKernels(p, x.data(), w.data(), bias, want.data()), 0) << p;
    }
}

// Inputs dense with infinities, NaNs, signed zeros and subnormals, so that every path of the
// kernels (row blocks, edges, lane shifts) sees them at its borders; the weights hold a subnormal
// and a negative zero. A product or sum taken in another order, or a padding tap taken as anything
// but +0, shows in the bits. The input NaNs are the processor's default NaN, the one inf * 0 and
// inf - inf give: when two NaNs of different bits meet in an add, which one comes out depends on
// the operand order the compiler picked, in the reference loop as well.
TEST(DepthwiseFast, SpecialInputValues) {
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {inf, -inf, kt::bitsToFloat(0xffc00000u), -0.0f, 0.0f,
                              kt::bitsToFloat(0x00000001u), kt::bitsToFloat(0x807fffffu), 3.0e38f, -1.5e-38f};
    const convCase cases[] = {
        {"dw", 1, 3, 3, 3, {9, 16}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
        {"dw", 1, 2, 2, 2, {13, 37}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
        {"dw", 1, 2, 2, 2, {8, 8}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
        {"dw", 1, 2, 2, 2, {7, 70}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false},
        {"dw", 1, 2, 2, 2, {6, 21}, {3, 3}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
        {"dw", 1, 2, 2, 2, {9, 35}, {3, 3}, {1, 1}, {1, 1}, {0, 1}, {1, 0}, true},
    };
    for (const convCase& t : cases) {
        const convParams p = paramsOf(t);
        std::ostringstream params;
        params << p;
        SCOPED_TRACE(params.str());
        auto x = kt::randomValues(p.c * p.h * p.w, 31, 0, -4.0f, 4.0f);
        std::mt19937 gen(32);
        for (float& v : x)
            if (gen() % 4 == 0) v = specials[gen() % std::size(specials)];
        auto w = kt::randomValues(p.c * 9, 33);
        w[1] = kt::bitsToFloat(0x00400000u);
        w[5] = -0.0f;
        const auto b = kt::randomValues(p.m, 34);
        const float* bias = p.hasBias ? b.data() : nullptr;
        const int64_t yCount = p.m * p.outH * p.outW;
        std::vector<float> want(static_cast<size_t>(yCount));
        vexa::convReference(p, x.data(), w.data(), bias, want.data());
        EXPECT_GT(kt::checkConvKernels(p, x.data(), w.data(), bias, want.data()), 0);
    }
}

// Padded and grouped products over a zero-padded copy: an infinite or NaN weight makes a padding
// tap inf * 0 = NaN where the reference skips it, so those calls must take the skipping loop. The
// weight sits at a corner tap, which padding reaches at the border and the input elsewhere. Sums
// longer than the outputs (the stem, "long") find such a weight by the NaN it makes, the others
// by the weights themselves.
TEST(GemmPadded, NonFiniteWeightsSkipPaddingTaps) {
    const float inf = std::numeric_limits<float>::infinity();
    const convCase cases[] = {
        {"padded", 1, 3, 5, 1, {8, 9}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
        {"stem", 1, 3, 4, 1, {15, 16}, {7, 7}, {2, 2}, {1, 1}, {3, 3}, {3, 3}, false},
        {"long", 1, 24, 7, 1, {5, 6}, {3, 3}, {2, 1}, {1, 1}, {1, 0}, {1, 2}, true},
        {"grouped", 2, 8, 6, 2, {7, 9}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
        {"direct", 1, 8, 5, 1, {6, 40}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
        {"direct_long", 1, 512, 3, 1, {3, 30}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false},
        {"direct_s2", 1, 8, 5, 1, {7, 34}, {3, 3}, {2, 2}, {1, 1}, {1, 1}, {1, 1}, true},
        {"lanes", 1, 64, 16, 1, {7, 7}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    };
    for (const float bad : {inf, -inf, kt::bitsToFloat(0x7fc00000u)})
        for (const convCase& t : cases) {
            for (const bool relu : {false, true}) {
                convParams p = paramsOf(t);
                p.relu = relu;
                std::ostringstream params;
                params << p << ", weight " << bad;
                SCOPED_TRACE(params.str());
                const auto x = kt::randomValues(p.n * p.c * p.h * p.w, 41);
                auto w = kt::randomValues(p.m * p.cPerGroup * p.kH * p.kW, 42);
                w[p.cPerGroup * p.kH * p.kW] = bad;  // filter 1, channel 0, tap (0, 0)
                const auto b = kt::randomValues(p.m, 43);
                const float* bias = p.hasBias ? b.data() : nullptr;
                const kt::references ref = kt::referencesOf(p, x.data(), w.data(), bias);
                // Filter 1's top-left output reads padding with that tap: a product taken there would
                // make it NaN.
                ASSERT_FALSE(std::isnan(ref.exact[p.outH * p.outW]));
                EXPECT_GT(kt::checkConvKernels(p, x.data(), w.data(), bias, ref.exact.data(), ref.fused.data()), 0);
            }
        }
}

// Sums split in blocks of taps where the items outnumber the threads' share, so that an item
// sweeps several pixel blocks and channel blocks per block of taps: each tile must resume from
// its own partial sums, not from the last tile's. Too long for the sweep's fused check, so here.
TEST(GemmDirect, EachTileResumesItsOwnPartialSums) {
    const convCase t{"direct_resume", 1, 256, 70, 1, {11, 30}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true};
    const convParams p = paramsOf(t);
    ASSERT_TRUE(vexa::kernels::gemm::fitsDirect6x64(p));
    const auto x = kt::randomValues(p.n * p.c * p.h * p.w, 61);
    const auto w = kt::randomValues(p.m * p.c * p.kH * p.kW, 62);
    const auto b = kt::randomValues(p.m, 63);
    const kt::references ref = kt::referencesOf(p, x.data(), w.data(), b.data());
    EXPECT_GT(kt::checkConvKernels(p, x.data(), w.data(), b.data(), ref.exact.data(), ref.fused.data()), 0);
}

// The folded Relu as the operator computes it, y < 0 ? 0 : y: NaN outputs stay NaN (a maximum with
// 0 would give 0), negative ones and -inf become +0, and inputs with -0, infinities and NaNs reach
// it through every kernel family. (A sum starting at +0 is never -0, so -0 reaches the Relu only
// as an input value passed through a product of 0 taps, which no output is.)
TEST(GemmRelu, KeepsNaNAndZeroesNegatives) {
    const float inf = std::numeric_limits<float>::infinity();
    const float specials[] = {inf, -inf, kt::bitsToFloat(0xffc00000u), -0.0f, 0.0f, kt::bitsToFloat(0x80000001u)};
    const convCase cases[] = {
        {"pointwise", 1, 9, 13, 1, {5, 13}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, true},
        {"pointwise_long", 1, 70, 7, 1, {9, 10}, {1, 1}, {1, 1}, {1, 1}, {0, 0}, {0, 0}, false},
        {"dense", 1, 3, 17, 1, {12, 40}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {0, 0}, true},
        {"padded", 2, 5, 15, 1, {11, 19}, {3, 3}, {1, 1}, {1, 1}, {1, 0}, {0, 1}, true},
        {"grouped", 1, 12, 12, 3, {10, 10}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, false},
        {"direct", 1, 8, 9, 1, {7, 44}, {3, 3}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, true},
    };
    for (const convCase& t : cases) {
        convParams p = paramsOf(t);
        p.relu = true;
        std::ostringstream params;
        params << p;
        SCOPED_TRACE(params.str());
        auto x = kt::randomValues(p.n * p.c * p.h * p.w, 51, 0, -2.0f, 2.0f);
        std::mt19937 gen(52);
        for (float& v : x)
            if (gen() % 16 == 0) v = specials[gen() % std::size(specials)];
        const auto w = kt::randomValues(p.m * p.cPerGroup * p.kH * p.kW, 53);
        const auto b = kt::randomValues(p.m, 54);
        const float* bias = p.hasBias ? b.data() : nullptr;
        const int64_t yCount = p.n * p.m * p.outH * p.outW;
        const kt::references ref = kt::referencesOf(p, x.data(), w.data(), bias);
        // The case shows something: NaN outputs and outputs set to 0 beside positive ones.
        const auto nans = std::count_if(ref.exact.begin(), ref.exact.end(), [](float v) { return std::isnan(v); });
        const auto zeros = std::count(ref.exact.begin(), ref.exact.end(), 0.0f);
        ASSERT_GT(nans, 0);
        ASSERT_GT(zeros, 0);
        ASSERT_LT(nans + zeros, yCount);
        EXPECT_GT(kt::checkConvKernels(p, x.data(), w.data(), bias, ref.exact.data(), ref.fused.data()), 0);
    }
}

}  // namespace

namespace {

// The network's convolutions, with params made as the Conv operator makes them from the node
// attributes: every one of them must get a fast kernel.
TEST(ConvDispatch, ServesEveryConvolutionOfTheNetwork) {
    struct layer {
        const char* name;
        vexa::INDEX c, h, m, k;
        const char* autoPad;
        int group;
        std::vector<int> pads, strides;
        bool bias;
    };
    const std::vector<layer> layers = {
        {"block1_conv1", 3, 256, 32, 3, "VALID", 1, {}, {2, 2}, true},
        {"block1_conv2", 32, 127, 64, 3, "VALID", 1, {}, {1, 1}, true},
        {"conv2d", 64, 125, 128, 1, "NOTSET", 1, {0, 0, 0, 0}, {2, 2}, true},
        {"conv2d_3", 728, 16, 1024, 1, "NOTSET", 1, {0, 0, 0, 0}, {2, 2}, true},
        {"block2_sepconv10", 64, 125, 64, 3, "NOTSET", 64, {1, 1, 1, 1}, {1, 1}, false},
        {"block14_sepconv20", 1536, 8, 1536, 3, "NOTSET", 1536, {1, 1, 1, 1}, {1, 1}, false},
        {"block2_sepconv11", 64, 125, 128, 1, "NOTSET", 1, {}, {1, 1}, true},
        {"block5_sepconv11", 728, 16, 728, 1, "NOTSET", 1, {}, {1, 1}, true},
        {"block14_sepconv21", 1536, 8, 2048, 1, "NOTSET", 1, {}, {1, 1}, true},
    };
    for (const layer& l : layers) {
        const std::vector<vexa::INDEX> xShape = {1, l.c, l.h, l.h};
        const std::vector<vexa::INDEX> wShape = {l.m, l.c / vexa::INDEX(l.group), l.k, l.k};
        const std::vector<int> kernel = {int(l.k), int(l.k)};
        const convParams p =
            vexa::makeConvParams(xShape, wShape, l.bias, l.autoPad, {1, 1}, l.group, kernel, l.pads, l.strides);
        EXPECT_NE(vexa::kernels::pickConv(p), nullptr) << l.name << ": " << p;
    }
}

// Depthwise layers of compiled models, with params made as the operator makes them (explicit pads,
// SAME_UPPER, SAME_LOWER) and a folded Relu: both rounding policies' tables serve each one.
TEST(ConvDispatch, ServesCompiledDepthwiseShapes) {
    struct layer {
        vexa::INDEX c, h, k;
        const char* autoPad;
        std::vector<int> pads, strides;
    };
    const std::vector<layer> layers = {
        {48, 112, 3, "NOTSET", {1, 1, 1, 1}, {2, 2}}, {40, 56, 5, "NOTSET", {2, 2, 2, 2}, {2, 2}},
        {72, 56, 5, "SAME_UPPER", {}, {2, 2}},        {72, 56, 5, "SAME_LOWER", {}, {2, 2}},
        {120, 28, 5, "NOTSET", {2, 2, 2, 2}, {1, 1}}, {96, 28, 7, "SAME_UPPER", {}, {1, 1}},
        {32, 112, 3, "NOTSET", {1, 1, 1, 1}, {1, 1}},
    };
    for (const layer& l : layers) {
        const std::vector<vexa::INDEX> xShape = {1, l.c, l.h, l.h}, wShape = {l.c, 1, l.k, l.k};
        const std::vector<int> kernel = {int(l.k), int(l.k)};
        convParams p =
            vexa::makeConvParams(xShape, wShape, true, l.autoPad, {1, 1}, int(l.c), kernel, l.pads, l.strides);
        p.relu = true;
        EXPECT_NE(vexa::kernels::pickConv(p), nullptr) << p;
        EXPECT_NE(vexa::kernels::pickConv(p, vexa::kernels::rounding::fused), nullptr) << p;
    }
}

}  // namespace
