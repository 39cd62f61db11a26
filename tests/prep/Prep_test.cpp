// velmora-prep: the resampling logic called directly, and the built tool run on small
// generated images whose expected outputs are worked out by hand below.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "prep/imagePrep.h"
#include "toolRun.h"

namespace {

using namespace toolsTest;
using vexa::prep::axisTaps;
using vexa::prep::rgbImage;
using vexa::prep::tap;

const std::string kPrep = VELMORA_PREP_EXE;
constexpr int kSide = 256;
constexpr std::size_t kValues = std::size_t{kSide} * kSide * 3;

// ---------------------------------------------------------------------------------------------
// Per-axis taps

struct tapsCase {
    const char* name;
    int in, out;
    std::vector<std::vector<tap>> expected;
};

const tapsCase kTapsCases[] = {
    // Shrinking 3 -> 2: output 0 covers [0, 1.5): pixel 0 whole, half of pixel 1, over 1.5.
    {"shrink3to2", 3, 2, {{{0, 2.0 / 3}, {1, 1.0 / 3}}, {{1, 1.0 / 3}, {2, 2.0 / 3}}}},
    // 5 -> 2: output 0 covers [0, 2.5): 1 + 1 + 0.5 over 2.5; output 1 mirrors it.
    {"shrink5to2", 5, 2, {{{0, 0.4}, {1, 0.4}, {2, 0.2}}, {{2, 0.2}, {3, 0.4}, {4, 0.4}}}},
    {"shrink4to1", 4, 1, {{{0, 0.25}, {1, 0.25}, {2, 0.25}, {3, 0.25}}}},
    // Enlarging 2 -> 4 samples (j + 0.5) / 2 - 0.5 = -0.25, 0.25, 0.75, 1.25, clamped to [0, 1].
    {"enlarge2to4", 2, 4, {{{0, 1.0}}, {{0, 0.75}, {1, 0.25}}, {{0, 0.25}, {1, 0.75}}, {{1, 1.0}}}},
    // 3 -> 5 samples (j + 0.5) * 0.6 - 0.5 = -0.2, 0.4, 1, 1.6, 2.2.
    {"enlarge3to5", 3, 5,
     {{{0, 1.0}}, {{0, 0.6}, {1, 0.4}}, {{1, 1.0}}, {{1, 0.4}, {2, 0.6}}, {{2, 1.0}}}},
    {"enlarge1to3", 1, 3, {{{0, 1.0}}, {{0, 1.0}}, {{0, 1.0}}}},
    {"same3", 3, 3, {{{0, 1.0}}, {{1, 1.0}}, {{2, 1.0}}}},
};

void PrintTo(const tapsCase& c, std::ostream* os) { *os << c.name; }

class AxisTaps : public ::testing::TestWithParam<tapsCase> {};

TEST_P(AxisTaps, MatchesHandWorkedWeights) {
    const tapsCase& c = GetParam();
    const auto taps = axisTaps(c.in, c.out);
    ASSERT_EQ(taps.size(), c.expected.size());
    for (std::size_t j = 0; j < taps.size(); ++j) {
        ASSERT_EQ(taps[j].size(), c.expected[j].size()) << "output " << j;
        for (std::size_t t = 0; t < taps[j].size(); ++t) {
            EXPECT_EQ(taps[j][t].index, c.expected[j][t].index) << "output " << j << " tap " << t;
            EXPECT_NEAR(taps[j][t].weight, c.expected[j][t].weight, 1e-12)
                << "output " << j << " tap " << t;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AxisTaps, ::testing::ValuesIn(kTapsCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Over many size pairs: weights are positive and sum to 1, indices rise within the source,
// and a shrink covers exactly its interval (so together the outputs use every pixel equally).
TEST(AxisTapsSweep, WeightsFormPartitionsOfTheSource) {
    const int sizes[] = {1, 2, 3, 4, 5, 7, 8, 13, 255, 256, 257, 300, 511, 512, 1000, 4032};
    for (int in : sizes)
        for (int out : {1, 2, 3, 5, 255, 256, 257}) {
            const auto taps = axisTaps(in, out);
            ASSERT_EQ(taps.size(), static_cast<std::size_t>(out));
            std::vector<double> perSource(in, 0.0);
            for (int j = 0; j < out; ++j) {
                double sum = 0.0;
                int previous = -1;
                ASSERT_FALSE(taps[j].empty()) << in << "->" << out << " output " << j;
                for (const tap& t : taps[j]) {
                    ASSERT_GT(t.index, previous) << in << "->" << out << " output " << j;
                    ASSERT_LT(t.index, in) << in << "->" << out << " output " << j;
                    ASSERT_GT(t.weight, 0.0) << in << "->" << out << " output " << j;
                    previous = t.index;
                    sum += t.weight;
                    perSource[t.index] += t.weight;
                }
                EXPECT_NEAR(sum, 1.0, 1e-12) << in << "->" << out << " output " << j;
                if (in < out) {
                    EXPECT_LE(taps[j].size(), 2u) << in << "->" << out;
                }
            }
            if (in > out) {  // each source pixel contributes out/in of one output in total
                for (int i = 0; i < in; ++i)
                    EXPECT_NEAR(perSource[i], static_cast<double>(out) / in, 1e-12)
                        << in << "->" << out << " source " << i;
            }
        }
}

// ---------------------------------------------------------------------------------------------
// Resize and crop on small images

rgbImage makeImage(int width, int height, const std::function<int(int y, int x, int c)>& value) {
    rgbImage img{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 3)};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                img.pixels[(std::size_t(y) * width + x) * 3 + c] = static_cast<std::uint8_t>(value(y, x, c));
    return img;
}

TEST(Resize, ShrinksByAreaInBothAxesPerChannel) {
    // 3x3 -> 2x2. Output (0, 0) covers the top-left 1.5 x 1.5 pixels: weights 2/3, 1/3 per axis,
    // so 4/9 p00 + 2/9 p01 + 2/9 p10 + 1/9 p11.
    const int r[3][3] = {{9, 18, 0}, {36, 0, 0}, {0, 0, 90}};
    const rgbImage img = makeImage(3, 3, [&](int y, int x, int c) {
        return c == 0 ? r[y][x] : c == 1 ? 10 * (y + 1) : 200;
    });
    const std::vector<double> out = vexa::prep::resize(img, 2, 2);
    ASSERT_EQ(out.size(), 12u);
    EXPECT_NEAR(out[0], 16.0, 1e-12);   // R(0,0) = 4/9*9 + 2/9*18 + 2/9*36 + 1/9*0 = 4 + 4 + 8
    EXPECT_NEAR(out[3 * 3], 40.0, 1e-12);  // R(1,1) = 4/9*90 + the zeros around it
    EXPECT_NEAR(out[1], (2 * 10 + 20) / 3.0, 1e-12);       // G(0,0): rows 10, 20 weigh 2/3, 1/3
    EXPECT_NEAR(out[2 * 3 + 1], (20 + 2 * 30) / 3.0, 1e-12);  // G(1,0): rows 20, 30 weigh 1/3, 2/3
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(out[k * 3 + 2], 200.0, 1e-12);  // B stays flat
}

TEST(Resize, EnlargesBilinearlyBetweenPixelCentres) {
    // 2x1 -> 4x2: along x the taps of AxisTaps.enlarge2to4; along y one row repeated.
    const rgbImage img = makeImage(2, 1, [](int, int x, int c) { return c == 0 ? (x ? 200 : 40) : 0; });
    const std::vector<double> out = vexa::prep::resize(img, 4, 2);
    const double expectedR[4] = {40, 80, 160, 200};  // 40 + 160 * (0, 0.25, 0.75, 1)
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_NEAR(out[(y * 4 + x) * 3], expectedR[x], 1e-12) << y << "," << x;
}

TEST(CropCentre, KeepsTheCentredSquare) {
    // Pixel value 10*y + x names its position.
    const auto named = [](int y, int x, int) { return 10 * y + x; };
    struct cropCase { int w, h, x0, y0; };
    // An odd leftover goes to the right or bottom: 5x2 keeps columns 1..2 of (5 - 2) / 2 = 1.
    for (const cropCase c : {cropCase{5, 2, 1, 0}, cropCase{4, 2, 1, 0}, cropCase{2, 5, 0, 1},
                             cropCase{3, 3, 0, 0}, cropCase{1, 4, 0, 1}}) {
        const rgbImage out = vexa::prep::cropCentre(makeImage(c.w, c.h, named));
        const int side = std::min(c.w, c.h);
        ASSERT_EQ(out.width, side);
        ASSERT_EQ(out.height, side);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                EXPECT_EQ(out.at(y, x, 1), 10 * (c.y0 + y) + c.x0 + x) << c.w << "x" << c.h;
    }
}

// ---------------------------------------------------------------------------------------------
// Command line

TEST(ParseArguments, AcceptsTheDocumentedForms) {
    struct argCase {
        std::vector<const char*> argv;
        std::string image, output;
        bool crop;
        vexa::prep::scaleMode scale;
    };
    using vexa::prep::scaleMode;
    const argCase cases[] = {
        {{"p", "a.jpg", "-o", "in.txt"}, "a.jpg", "in.txt", false, scaleMode::xception},
        {{"p", "-o", "in.txt", "--crop", "a.jpg"}, "a.jpg", "in.txt", true, scaleMode::xception},
        {{"p", "a.png", "--output=x", "--scale", "unit"}, "a.png", "x", false, scaleMode::unit},
        {{"p", "--scale=raw", "a.bmp", "--output", "y"}, "a.bmp", "y", false, scaleMode::raw},
        {{"p", "a.bmp", "-o", "y", "--scale", "raw", "--scale", "xception"}, "a.bmp", "y", false,
         scaleMode::xception},  // the last one counts
    };
    for (const argCase& c : cases) {
        vexa::prep::options opts;
        std::string error;
        ASSERT_TRUE(vexa::prep::parseArguments(int(c.argv.size()), c.argv.data(), opts, error)) << error;
        EXPECT_EQ(opts.image, c.image);
        EXPECT_EQ(opts.output, c.output);
        EXPECT_EQ(opts.crop, c.crop);
        EXPECT_EQ(opts.scale, c.scale);
        EXPECT_FALSE(opts.help);
    }
}

// ---------------------------------------------------------------------------------------------
// The tool on image files

using pixelFn = std::function<int(int y, int x, int c)>;

std::vector<std::uint8_t> pixelBytes(int width, int height, int comp, const pixelFn& value) {
    std::vector<std::uint8_t> bytes(std::size_t(width) * height * comp);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < comp; ++c)
                bytes[(std::size_t(y) * width + x) * comp + c] = static_cast<std::uint8_t>(value(y, x, c));
    return bytes;
}

void writePng(const std::string& name, int width, int height, int comp, const pixelFn& value) {
    const auto bytes = pixelBytes(width, height, comp, value);
    ASSERT_NE(stbi_write_png(name.c_str(), width, height, comp, bytes.data(), width * comp), 0);
}

// The 4x2 fixture. R runs along x, G along y, B names the pixel:
//   row 0: (  0,   0, 10) (128,   0, 20) (255,   0, 30) (127,   0, 40)
//   row 1: (  0, 255, 50) (128, 255, 60) (255, 255, 70) (127, 255, 80)
int fixture4x2(int y, int x, int c) {
    const int r[4] = {0, 128, 255, 127};
    return c == 0 ? r[x] : c == 1 ? 255 * y : 10 * (1 + x + 4 * y);
}

// The fixture repeated over a larger image.
int fixture4x2Wrapped(int y, int x, int c) { return fixture4x2(y % 2, x % 4, c); }

// A Unix socket bound at path (the file stays after the socket closes).
void makeSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

double at(const std::vector<double>& v, int y, int x, int c) {
    return v[(std::size_t(y) * kSide + x) * 3 + c];
}

// Six written significant digits.
void expectValue(const std::vector<double>& v, int y, int x, int c, double expected) {
    EXPECT_NEAR(at(v, y, x, c), expected, 1e-5 * std::max(1.0, std::fabs(expected)))
        << "at (y " << y << ", x " << x << ", c " << c << ")";
}

// Runs velmora-prep on image with extra args and returns the values it wrote.
std::vector<double> convert(const scratchDir& dir, const std::string& image,
                            const std::vector<std::string>& extra) {
    std::vector<std::string> args{image, "-o", "in.txt"};
    args.insert(args.end(), extra.begin(), extra.end());
    const runResult r = runTool(kPrep, args, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "writing file in.txt.\n");
    std::vector<double> values = readValues(dir.file("in.txt"));
    EXPECT_EQ(values.size(), kValues);
    if (values.size() != kValues) values.assign(kValues, NAN);
    return values;
}

// 4x2 -> 256x256 enlarges both axes bilinearly.
//   x: output j samples ((2j + 1) * 4 - 256) / 512 = (2j + 1 - 64) / 128, clamped to [0, 3]:
//      j <= 31 -> pixel 0; j = 32 -> 1/128; j = 64 -> 65/128; j = 96 -> 1 + 1/128;
//      j = 160 -> 2 + 1/128; j = 200 -> 2 + 81/128; j = 223 -> 2 + 127/128; j >= 224 -> pixel 3.
//   y: output i samples (2i + 1 - 128) / 256, clamped to [0, 1]: i <= 63 -> row 0;
//      i = 128 -> 129/256; i >= 192 -> row 1.
struct sample {
    int y, x, c;
    double raw, xception, unit;  // raw worked out by hand; x/127.5 - 1 and x/255 of it
};
const sample kEnlargeSamples[] = {
    {0, 0, 0, 0, -1, 0},
    {0, 32, 0, 1, -0.992156863, 0.003921569},                    // 128 * 1/128
    {0, 64, 0, 65, -0.490196078, 0.254901961},                   // 128 * 65/128
    {0, 96, 0, 128.9921875, 0.011703431, 0.505851716},           // 128 + 127/128
    {0, 160, 0, 254, 0.992156863, 0.996078431},                  // 255 - 128/128
    {0, 223, 0, 128, 0.003921569, 0.501960784},                  // 255 - 128 * 127/128
    {0, 255, 0, 127, -0.003921569, 0.498039216},                 // last pixel repeated
    {128, 64, 1, 128.49609375, 0.0078125, 0.50390625},           // 255 * 129/256
    {255, 0, 1, 255, 1, 1},
    {63, 200, 2, 36.328125, -0.715073529, 0.142463235},          // 30 + 10 * 81/128
    // row 0: 10 + 10 * 65/128 = 15.078125, row 1: 55.078125; 15.078125 + 40 * 129/256
    {128, 64, 2, 35.234375, -0.723651961, 0.138174020},
};

class PrepScale : public ::testing::TestWithParam<std::string> {};

TEST_P(PrepScale, EnlargedFixtureMatchesHandValues) {
    scratchDir dir;
    writePng(dir.file("f.png"), 4, 2, 3, fixture4x2);
    const std::string scale = GetParam();
    const auto v = convert(dir, "f.png", scale == "default" ? std::vector<std::string>{}
                                                            : std::vector<std::string>{"--scale", scale});
    for (const sample& s : kEnlargeSamples)
        expectValue(v, s.y, s.x, s.c, scale == "raw" ? s.raw : scale == "unit" ? s.unit : s.xception);
}

INSTANTIATE_TEST_SUITE_P(Presets, PrepScale, ::testing::Values("default", "xception", "unit", "raw"));

TEST(Prep, EnlargingRepeatsTheEdgesAndRowsAreSeparable) {
    scratchDir dir;
    writePng(dir.file("f.png"), 4, 2, 3, fixture4x2);
    const auto v = convert(dir, "f.png", {"--scale", "raw"});
    for (int x = 0; x < kSide; ++x)
        for (int c = 0; c < 3; ++c) {
            for (int y = 1; y < 64; ++y) ASSERT_EQ(at(v, y, x, c), at(v, 0, x, c)) << y << "," << x;
            for (int y = 192; y < kSide; ++y) ASSERT_EQ(at(v, y, x, c), at(v, 255, x, c)) << y << "," << x;
        }
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x <= 31; ++x) ASSERT_EQ(at(v, y, x, 0), 0.0) << y << "," << x;  // R of pixel 0
}

TEST(Prep, ShrinksByAreaAlongBothAxes) {
    scratchDir dir;
    // 512x384 -> 256x256: x halves, y shrinks 3:2.
    //   R(x) = k/2 (+100 on odd x), k = x/2: output column k averages both -> k/2 + 50.
    //   G(y) = {30, 60, 240}[y % 3] + m % 16, m = y/3: output rows 2m, 2m+1 cover [3m, 3m+1.5)
    //   and [3m+1.5, 3m+3): (2*30 + 60)/3 = 40 and (60 + 2*240)/3 = 180, plus m % 16.
    //   B = 77 everywhere stays 77.
    const int g[3] = {30, 60, 240};
    writePng(dir.file("s.png"), 512, 384, 3, [&](int y, int x, int c) {
        return c == 0 ? (x / 2) / 2 + (x % 2) * 100 : c == 1 ? g[y % 3] + (y / 3) % 16 : 77;
    });
    const auto v = convert(dir, "s.png", {"--scale", "raw"});
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            expectValue(v, y, x, 0, x / 2 + 50);
            expectValue(v, y, x, 1, (y % 2 ? 180 : 40) + (y / 2) % 16);
            expectValue(v, y, x, 2, 77);
        }
}

TEST(Prep, ChoosesTheFilterPerAxis) {
    scratchDir dir;
    // 384x2 -> 256x256: x shrinks 3:2 by area, y enlarges 2 -> 256 bilinearly.
    //   R(x) = {0, 90, 210}[x % 3] + k % 32, k = x/3: columns 2k, 2k+1 get (0 + 45)/1.5 = 30 and
    //   (45 + 210)/1.5 = 170, plus k % 32. G as in the 4x2 fixture: 0 on row 0, 255 on row 1.
    const int r[3] = {0, 90, 210};
    writePng(dir.file("m.png"), 384, 2, 3, [&](int y, int x, int c) {
        return c == 0 ? r[x % 3] + (x / 3) % 32 : c == 1 ? 255 * y : 77;
    });
    const auto v = convert(dir, "m.png", {"--scale", "raw"});
    for (int x = 0; x < kSide; ++x) {
        for (int y : {0, 100, 255}) expectValue(v, y, x, 0, (x % 2 ? 170 : 30) + (x / 2) % 32);
        expectValue(v, 63, x, 1, 0);
        expectValue(v, 128, x, 1, 128.49609375);  // 255 * 129/256
        expectValue(v, 192, x, 1, 255);
    }
}

TEST(Prep, CropKeepsTheCentreSquare) {
    scratchDir dir;
    writePng(dir.file("f.png"), 4, 2, 3, fixture4x2);
    // --crop keeps columns 1..2: R (128, 255), B row 0 (20, 30), row 1 (60, 70); then 2 -> 256
    // on both axes samples (2j + 1 - 128) / 256: j <= 63 -> 0, j = 128 -> 129/256, j >= 192 -> 1.
    const auto v = convert(dir, "f.png", {"--crop", "--scale", "raw"});
    expectValue(v, 0, 0, 0, 128);
    expectValue(v, 0, 255, 0, 255);
    expectValue(v, 0, 128, 0, 191.99609375);  // 128 + 127 * 129/256
    expectValue(v, 255, 0, 2, 60);
    // rows: 20 + 10 * 129/256 = 25.0390625 and 65.0390625; then + 40 * 129/256
    expectValue(v, 128, 128, 2, 45.1953125);
    // Without --crop the same image stretches: pixel 0 (R 0) at the left edge.
    expectValue(convert(dir, "f.png", {"--scale", "raw"}), 0, 0, 0, 0);
}

TEST(Prep, ConvertsGreyAndDropsAlpha) {
    scratchDir dir;
    writePng(dir.file("rgb.png"), 4, 2, 3, fixture4x2);
    const auto rgb = convert(dir, "rgb.png", {});

    // Alpha varies per pixel and must not weigh or premultiply anything.
    const pixelFn withAlpha = [](int y, int x, int c) { return c < 3 ? fixture4x2(y, x, c) : 30 * x + 100 * y; };
    writePng(dir.file("rgba.png"), 4, 2, 4, withAlpha);
    EXPECT_EQ(convert(dir, "rgba.png", {}), rgb);

    const auto bytes = pixelBytes(4, 2, 3, fixture4x2);
    ASSERT_NE(stbi_write_bmp(dir.file("rgb.bmp").c_str(), 4, 2, 3, bytes.data()), 0);
    EXPECT_EQ(convert(dir, "rgb.bmp", {}), rgb);

    // Grey (the fixture's R) and grey + alpha: every channel equals R of the RGB result.
    writePng(dir.file("grey.png"), 4, 2, 1, fixture4x2);
    writePng(dir.file("greyA.png"), 4, 2, 2, [](int y, int x, int c) { return c == 0 ? fixture4x2(y, x, 0) : 255 - 60 * x; });
    for (const char* name : {"grey.png", "greyA.png"}) {
        const auto grey = convert(dir, name, {});
        for (int y = 0; y < kSide; y += 5)
            for (int x = 0; x < kSide; ++x)
                for (int c = 0; c < 3; ++c) ASSERT_EQ(at(grey, y, x, c), at(rgb, y, x, 0)) << name << " " << y << "," << x;
    }
}

// A 16-bit RGB PNG (stb_image_write only writes 8 bits): big-endian samples, filter 0 per row.
void writePng16(const std::string& name, int width, int height, const std::vector<std::uint16_t>& rgb) {
    const auto crc32 = [](const std::string& bytes) {
        std::uint32_t crc = 0xffffffffu;
        for (unsigned char b : bytes) {
            crc ^= b;
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        return crc ^ 0xffffffffu;
    };
    const auto be32 = [](std::uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    const auto chunk = [&](const std::string& type, const std::string& data) {
        return be32(std::uint32_t(data.size())) + type + data + be32(crc32(type + data));
    };
    std::string raw;
    for (int y = 0; y < height; ++y) {
        raw += '\0';
        for (int k = 0; k < width * 3; ++k) {
            const std::uint16_t v = rgb[std::size_t(y) * width * 3 + k];
            raw += char(v >> 8);
            raw += char(v & 0xff);
        }
    }
    int zlen = 0;
    unsigned char* z = stbi_zlib_compress(reinterpret_cast<unsigned char*>(raw.data()), int(raw.size()), &zlen, 8);
    ASSERT_NE(z, nullptr);
    const std::string idat(reinterpret_cast<char*>(z), std::size_t(zlen));
    std::free(z);
    const std::string ihdr = be32(width) + be32(height) + std::string{16, 2, 0, 0, 0};  // 16 bit, RGB
    writeFile(name, "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", idat) + chunk("IEND", ""));
}

std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
    const auto be32 = [](std::uint32_t v) {
        return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    // stb_image checks no chunk's CRC, so zeros do.
    const auto chunk = [&](const std::string& type, const std::string& data) {
        return be32(std::uint32_t(data.size())) + type + data + be32(0);
    };
    const std::string ihdr = be32(width) + be32(height) + std::string{8, 2, 0, 0, 0};  // 8 bit, RGB
    return "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", std::string(16, '\0')) + chunk("IEND", "");
}

TEST(Prep, ReducesSixteenBitPngToItsHighByte) {
    scratchDir dir;
    // pixel 0: 0x1234, 0x80ff, 0x0100 -> 18, 128, 1; pixel 1: 0xffff -> 255.
    writePng16(dir.file("deep.png"), 2, 1, {0x1234, 0x80ff, 0x0100, 0xffff, 0xffff, 0xffff});
    const auto v = convert(dir, "deep.png", {"--scale", "raw"});
    // 2 -> 256 along x: columns 0..63 repeat pixel 0, columns 192..255 pixel 1.
    const double first[3] = {18, 128, 1};
    for (int c = 0; c < 3; ++c) {
        expectValue(v, 100, 0, c, first[c]);
        expectValue(v, 100, 255, c, 255);
    }
}

TEST(Prep, DecodesJpeg) {
    scratchDir dir;
    // JPEG is lossy: a flat 16x16 colour at top quality decodes within a few levels.
    const auto bytes = pixelBytes(16, 16, 3, [](int, int, int c) { return c == 0 ? 200 : c == 1 ? 100 : 50; });
    ASSERT_NE(stbi_write_jpg(dir.file("flat.jpg").c_str(), 16, 16, 3, bytes.data(), 100), 0);
    const auto v = convert(dir, "flat.jpg", {"--scale", "raw"});
    const double expected[3] = {200, 100, 50};
    for (int y = 0; y < kSide; y += 17)
        for (int x = 0; x < kSide; x += 17)
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(at(v, y, x, c), expected[c], 3.0);
}

// ---------------------------------------------------------------------------------------------
// Failures: one clear line, a non-zero status, and nothing lost: no output file, no temporary
// file, the image as it was

#ifdef VEXA_SANITIZED_BUILD
constexpr bool kSanitized = true;  // the sanitizers reserve terabytes of address space
#else
constexpr bool kSanitized = false;
#endif

// Under this address-space limit an input refused by its header or its size must be refused, not
// run out of memory.
constexpr rlim_t kRefusalMemory = rlim_t(100) << 20;

// A PNG whose header announces width x height; its data are a few zero bytes, never decoded.
std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height);

// A GIF of width x height in 35 bytes, as the 20000 x 20000 one that decoded to 2.35 GB.
std::string gifHeaderOnly(std::uint16_t width, std::uint16_t height) {
    std::string g = "GIF89a";
    const auto le16 = [&](std::uint16_t v) { g += char(v & 0xff); g += char(v >> 8); };
    le16(width); le16(height);
    g += std::string{'\0', '\0', '\0'};              // no colour table
    g += ',';                                         // image descriptor
    le16(0); le16(0); le16(width); le16(height);
    g += '\0';
    g += std::string{'\x02', '\x02', '\x4c', '\x01', '\0'};  // LZW data
    g += ';';
    return g;
}

// Feeds `bytes` into the FIFO `path` from a child process, for an image that is a stream.
pid_t feedFifo(const std::string& path, const std::string& head, std::size_t zeros) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0644), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(path.c_str(), O_WRONLY);
        if (fd < 0) ::_exit(1);
        if (::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) ::_exit(1);
        const std::string block(1 << 16, '\0');
        for (std::size_t sent = 0; sent < zeros; sent += block.size())
            if (::write(fd, block.data(), block.size()) < 0) ::_exit(0);  // the reader stopped
        ::_exit(0);
    }
    return pid;
}

struct failCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string err;  // expected start of standard error, which is one line
    std::function<void(const scratchDir&)> prepare = nullptr;  // fixtures beyond the common ones
    resourceLimits limits = {};
    bool exact = false;  // err is the whole of standard error
    std::string out = "";  // standard output
};

const std::string kDecodeRefusal = ": it is no JPEG, PNG, BMP, GIF, TGA, PSD, HDR or binary PNM image.\n";

const failCase kFailCases[] = {
    {"MissingImage", {"missing.png", "-o", "in.txt"}, 1, "Error: Could not open image file missing.png.\n"},
    {"Directory", {"adir", "-o", "in.txt"}, 1, "Error: Could not read image file adir (it is a directory).\n"},
    {"TextFile", {"notes.png", "-o", "in.txt"}, 1, "Error: Could not decode image notes.png" + kDecodeRefusal},
    {"EmptyFile", {"empty.png", "-o", "in.txt"}, 1, "Error: Could not decode image empty.png" + kDecodeRefusal},
    {"TruncatedPng", {"cut.png", "-o", "in.txt"}, 1,
     "Error: Could not decode image cut.png: the PNG file is truncated or corrupt ("},
    // Named by its first bytes, not by the last decoder stb_image tried.
    {"TruncatedJpeg", {"cut.jpg", "-o", "in.txt"}, 1,
     "Error: Could not decode image cut.jpg: the JPEG file is truncated or corrupt (",
     [](const scratchDir& d) {
         const auto bytes = pixelBytes(16, 16, 3, fixture4x2Wrapped);
         ASSERT_NE(stbi_write_jpg(d.file("whole.jpg").c_str(), 16, 16, 3, bytes.data(), 90), 0);
         writeFile(d.file("cut.jpg"), readFile(d.file("whole.jpg")).substr(0, 20));
     }},
    {"OutputDirMissing", {"good.png", "-o", "nodir/in.txt"}, 1, "Error: Could not open file nodir/in.txt to write.\n"},
    {"OutputIsSocket", {"good.png", "-o", "sock"}, 1, "Error: Could not open file sock to write (it is a socket).\n",
     [](const scratchDir& d) { makeSocket(d.file("sock")); }},
    // ulimit -f 0: the write fails with an error line instead of SIGXFSZ killing the process.
    {"FileSizeLimit", {"good.png", "-o", "in.txt"}, 1, "Error: Could not open file in.txt to write.\n", nullptr,
     {{RLIMIT_FSIZE, 0}}, true, "writing file in.txt.\n"},
    // The output is the image: refused before anything is read, under any name of the image.
    {"OutputIsTheImage", {"good.png", "-o", "good.png"}, 2,
     "Error: the output file good.png is the image good.png itself; writing it would destroy the image.\n"},
    {"OutputIsAHardLink", {"good.png", "-o", "hard.png"}, 2,
     "Error: the output file hard.png is the image good.png itself; writing it would destroy the image.\n",
     [](const scratchDir& d) { fs::create_hard_link(d.file("good.png"), d.file("hard.png")); }},
    {"OutputLinksToTheImage", {"./good.png", "-o", "link.png"}, 2,
     "Error: the output file link.png is the image ./good.png itself; writing it would destroy the image.\n",
     [](const scratchDir& d) { fs::create_symlink("good.png", d.file("link.png")); }},
    // Decompression bombs: refused from the header, before any pixel is decoded.
    {"HugePng", {"big.png", "-o", "in.txt"}, 1,
     "Error: Image big.png is 18000 x 18000 = 324000000 pixels, above the limit of 64000000 pixels; "
     "--max-pixels N raises it.\n",
     [](const scratchDir& d) { writeFile(d.file("big.png"), pngHeaderOnly(18000, 18000)); }, {{RLIMIT_AS, kRefusalMemory}}},
    {"HugeGif", {"big.gif", "-o", "in.txt"}, 1,
     "Error: Image big.gif is 20000 x 20000 = 400000000 pixels, above the limit of 64000000 pixels; "
     "--max-pixels N raises it.\n",
     [](const scratchDir& d) { writeFile(d.file("big.gif"), gifHeaderOnly(20000, 20000)); }, {{RLIMIT_AS, kRefusalMemory}}},
    {"MaxPixelsOption", {"good.png", "-o", "in.txt", "--max-pixels", "7"}, 1,
     "Error: Image good.png is 4 x 2 = 8 pixels, above the limit of 7 pixels; --max-pixels N raises it.\n"},
    // Too many bytes: a file by its size, before reading; a stream once it passes the limit.
    {"HugeFile", {"huge.png", "-o", "in.txt"}, 1,
     "Error: Image file huge.png is 314572800 bytes, above the limit of 268435456 bytes; --max-bytes N raises it.\n",
     [](const scratchDir& d) {
         writeFile(d.file("huge.png"), pngHeaderOnly(64, 64));
         fs::resize_file(d.file("huge.png"), std::uintmax_t(300) << 20);  // sparse: no disk used
     },
     {{RLIMIT_AS, kRefusalMemory}}},
    {"MaxBytesOption", {"good.png", "-o", "in.txt", "--max-bytes=50"}, 1,
     "Error: Image file good.png is "},
    {"HugeStream", {"stream.png", "-o", "in.txt", "--max-bytes", "67108864"}, 1,
     "Error: Image file stream.png holds more than 67108864 bytes, above the limit of 67108864 bytes; "
     "--max-bytes N raises it.\n",
     nullptr, {{RLIMIT_AS, kRefusalMemory}}},
    {"DevZero", {"/dev/zero", "-o", "in.txt"}, 1, "Error: Could not decode image /dev/zero" + kDecodeRefusal, nullptr,
     {{RLIMIT_AS, kRefusalMemory}}},
    // Too little memory: one line, no abort. The decoder's own allocation fails for a large
    // image; for a tall thin one, the resampling's.
    {"OutOfMemoryDecoding", {"large.png", "-o", "in.txt"}, 1, "Error: out of memory decoding image large.png.\n",
     [](const scratchDir& d) { writePng(d.file("large.png"), 3000, 3000, 3, [](int, int, int) { return 9; }); },
     {{RLIMIT_AS, rlim_t(40) << 20}}},
    {"OutOfMemoryResampling", {"tall.png", "-o", "in.txt"}, 1,
     "Error: out of memory converting the image; nothing was written.\n",
     [](const scratchDir& d) { writePng(d.file("tall.png"), 1, 40000, 3, [](int y, int, int) { return y % 256; }); },
     {{RLIMIT_AS, kRefusalMemory}}},
    // A bad command line: exit 2 and one Error: line, nothing more.
    {"NoOutput", {"good.png"}, 2, "Error: no output file given; use -o FILE.\n", nullptr, {}, true},
    {"NoImage", {"-o", "in.txt"}, 2, "Error: no image given.\n", nullptr, {}, true},
    {"OutputWithoutValue", {"good.png", "-o"}, 2, "Error: option -o needs a value.\n", nullptr, {}, true},
    {"EmptyOutputName", {"good.png", "--output="}, 2, "Error: the output file name is empty.\n", nullptr, {}, true},
    {"UnknownScale", {"good.png", "-o", "in.txt", "--scale", "imagenet"}, 2,
     "Error: unknown scale 'imagenet'; use xception, unit or raw.\n", nullptr, {}, true},
    {"ScaleWithoutValue", {"good.png", "-o", "in.txt", "--scale"}, 2, "Error: option --scale needs a value.\n", nullptr,
     {}, true},
    {"UnknownOption", {"good.png", "-o", "in.txt", "--resize"}, 2, "Error: unknown option --resize.\n", nullptr, {}, true},
    {"TwoImages", {"good.png", "other.png", "-o", "in.txt"}, 2,
     "Error: more than one image given (good.png, other.png).\n", nullptr, {}, true},
    {"NoArguments", {}, 2, "Error: no image given.\n", nullptr, {}, true},
    {"MaxPixelsNotANumber", {"good.png", "-o", "in.txt", "--max-pixels", "64M"}, 2,
     "Error: option --max-pixels takes a positive whole number, not '64M'.\n", nullptr, {}, true},
    {"MaxBytesZero", {"good.png", "-o", "in.txt", "--max-bytes=0"}, 2,
     "Error: option --max-bytes takes a positive whole number, not '0'.\n", nullptr, {}, true},
};

void PrintTo(const failCase& c, std::ostream* os) { *os << c.name; }

class PrepFails : public ::testing::TestWithParam<failCase> {};

TEST_P(PrepFails, ReportsAndExitsNonZero) {
    const failCase& c = GetParam();
    if (kSanitized && !c.limits.empty() && c.limits[0].first == RLIMIT_AS)
        GTEST_SKIP() << "an address-space limit stops the sanitizers, not the program";
    scratchDir dir;
    writePng(dir.file("good.png"), 4, 2, 3, fixture4x2);
    fs::create_directory(dir.file("adir"));
    writeFile(dir.file("notes.png"), "these are not pixels\n");
    writeFile(dir.file("empty.png"), "");
    writeFile(dir.file("cut.png"), readFile(dir.file("good.png")).substr(0, 40));
    if (c.prepare) c.prepare(dir);
    const pid_t feeder = std::string(c.name) == "HugeStream"
                             ? feedFifo(dir.file("stream.png"), pngHeaderOnly(64, 64), std::size_t(80) << 20)
                             : 0;
    const std::string image = readFile(dir.file("good.png"));
    const auto before = listDir(dir.path());

    const runResult r = runTool(kPrep, c.args, dir, c.limits);
    if (feeder > 0) {
        ::kill(feeder, SIGKILL);
        ::waitpid(feeder, nullptr, 0);
    }
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.exact) {
        EXPECT_EQ(r.err, c.err);
    } else {
        EXPECT_EQ(r.err.compare(0, c.err.size(), c.err), 0) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(listDir(dir.path()), before) << "an output or temporary file was left";
    EXPECT_EQ(readFile(dir.file("good.png")), image);
}

INSTANTIATE_TEST_SUITE_P(Cases, PrepFails, ::testing::ValuesIn(kFailCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each limit is a bound, not a ban: an image at the limit converts.
TEST(Prep, LimitsLetAnImageAtTheLimitThrough) {
    scratchDir dir;
    writePng(dir.file("f.png"), 4, 2, 3, fixture4x2);
    const std::string size = std::to_string(fs::file_size(dir.file("f.png")));
    expectValue(convert(dir, "f.png", {"--scale", "raw", "--max-pixels", "8", "--max-bytes", size}), 0, 64, 0, 65);
}

// An image can come from a pipe, and the output go into a FIFO, a device, or what a link names:
// written into, still what they were; nothing else appears.
TEST(Prep, ReadsStreamsAndWritesIntoSpecialFiles) {
    scratchDir dir;
    writePng(dir.file("f.png"), 4, 2, 3, fixture4x2);
    const auto expected = convert(dir, "f.png", {"--scale", "raw"});
    fs::remove(dir.file("in.txt"));

    // The image through a FIFO, the output into another FIFO that a thread here reads.
    const pid_t feeder = feedFifo(dir.file("image.fifo"), readFile(dir.file("f.png")), 0);
    ASSERT_EQ(::mkfifo(dir.file("out.fifo").c_str(), 0644), 0);
    ASSERT_EQ(::symlink("out.fifo", dir.file("out.link").c_str()), 0);
    std::string received;
    std::thread reader([&] { received = readFile(dir.file("out.fifo")); });
    const runResult r = runTool(kPrep, {"image.fifo", "-o", "out.link", "--scale", "raw"}, dir);
    reader.join();
    ::waitpid(feeder, nullptr, 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "writing file out.link.\n");
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dir.file("out.fifo"))));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(dir.file("out.link"))));
    writeFile(dir.file("got.txt"), received);
    EXPECT_EQ(readValues(dir.file("got.txt")), expected);
    fs::remove(dir.file("got.txt"));

    if (::geteuid() == 0) {
        // A null device of this directory's own, as /dev/null is.
        ASSERT_EQ(::mknod(dir.file("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
        const runResult n = runTool(kPrep, {"f.png", "-o", "null"}, dir);
        EXPECT_EQ(n.status, 0) << n.err;
        EXPECT_TRUE(fs::is_character_file(fs::symlink_status(dir.file("null"))));
    }
    auto names = listDir(dir.path());
    names.erase(std::remove(names.begin(), names.end(), "null"), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"f.png", "image.fifo", "out.fifo", "out.link"}));
}

TEST(Prep, VersionComesFromTheVersionFile) {
    scratchDir dir;
    const runResult r = runTool(kPrep, {"--version"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("velmora-prep ") + VELMORA_VERSION + "\n");
}

TEST(FormatByMagic, NamesTheFormatsStbImageReads) {
    const std::pair<std::string, const char*> cases[] = {
        {"\xFF\xD8\xFF\xE0", "JPEG"}, {"\x89PNG\r\n\x1A\n", "PNG"}, {"GIF87a", "GIF"}, {"GIF89a", "GIF"},
        {"BM", "BMP"}, {"8BPS", "PSD"}, {"#?RADIANCE\n", "HDR"}, {"#?RGBE", "HDR"}, {"P6\n", "PNM"},
        {"P5 ", "PNM"}, {"P3\n", nullptr}, {"\x89PNG", nullptr}, {"GIF8", nullptr}, {"", nullptr},
        {std::string(16, '\0'), nullptr},
    };
    for (const auto& [bytes, format] : cases) {
        const char* got = vexa::prep::formatByMagic(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        EXPECT_STREQ(got, format) << bytes;
    }
}

TEST(Prep, HelpPrintsUsageAndSucceeds) {
    scratchDir dir;
    for (const auto& args : {std::vector<std::string>{"--help"}, std::vector<std::string>{"-h"},
                             std::vector<std::string>{"x.png", "--bogus", "--help"}}) {
        const runResult r = runTool(kPrep, args, dir);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.rfind("Usage: velmora-prep IMAGE -o FILE", 0), 0u) << r.out;
        for (const char* word : {"--crop", "--scale xception", "--scale unit", "--scale raw"})
            EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
}

TEST(Prep, OverwritesAnExistingOutput) {
    scratchDir dir;
    writePng(dir.file("f.png"), 4, 2, 3, fixture4x2);
    writeFile(dir.file("in.txt"), "stale");
    const auto v = convert(dir, "f.png", {"--scale", "raw"});
    expectValue(v, 0, 64, 0, 65);
}

}  // namespace
