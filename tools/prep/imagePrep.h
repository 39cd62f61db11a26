// Image-to-input logic of velmora-prep: centre crop, per-axis resampling to the network's
// 256x256 input, the scaling presets and the command line. Pure functions, no file I/O.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace vexa::prep {

constexpr int kInputSize = 256;  // the network reads (1, 256, 256, 3)

// 8-bit RGB, row-major (height, width, channel).
struct rgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    std::uint8_t at(int y, int x, int c) const {
        return pixels[(static_cast<std::size_t>(y) * width + x) * 3 + c];
    }
};

enum class scaleMode { xception, unit, raw };

inline std::optional<scaleMode> parseScale(const std::string& name) {
    if (name == "xception") return scaleMode::xception;
    if (name == "unit") return scaleMode::unit;
    if (name == "raw") return scaleMode::raw;
    return std::nullopt;
}

// x is a resampled channel value in 0..255.
inline double scaleValue(double x, scaleMode mode) {
    switch (mode) {
    case scaleMode::xception: return x / 127.5 - 1.0;
    case scaleMode::unit: return x / 255.0;
    case scaleMode::raw: break;
    }
    return x;
}

// The largest centred square; an odd leftover pixel goes to the right or bottom edge.
inline rgbImage cropCentre(const rgbImage& in) {
    const int side = std::min(in.width, in.height);
    const int x0 = (in.width - side) / 2;
    const int y0 = (in.height - side) / 2;
    rgbImage out{side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 3)};
    for (int y = 0; y < side; ++y)
        std::copy_n(&in.pixels[(static_cast<std::size_t>(y0 + y) * in.width + x0) * 3],
                    static_cast<std::size_t>(side) * 3,
                    &out.pixels[static_cast<std::size_t>(y) * side * 3]);
    return out;
}

struct tap {
    int index;
    double weight;
};

// Source taps of each output position along one axis of inSize -> outSize samples, in
// increasing source index. The filter is chosen per axis:
//  - shrinking: area averaging. Output j covers the source interval [j*in/out, (j+1)*in/out);
//    each source pixel weighs its overlap with that interval over the interval's length.
//    Measured in units of 1/out the overlaps are integers, so the weights are exact ratios.
//  - enlarging: bilinear between pixel centres. Output j samples source position
//    (j + 0.5) * in/out - 0.5, clamped to [0, in-1], so the edge pixels are repeated.
//  - equal sizes: the identity (both rules above give it too).
inline std::vector<std::vector<tap>> axisTaps(int inSize, int outSize) {
    std::vector<std::vector<tap>> taps(static_cast<std::size_t>(outSize));
    const std::int64_t in = inSize, out = outSize;
    if (inSize > outSize) {
        for (std::int64_t j = 0; j < out; ++j) {
            const std::int64_t begin = j * in, end = (j + 1) * in;  // units of 1/out
            for (std::int64_t i = begin / out; i < in && i * out < end; ++i) {
                const std::int64_t overlap = std::min(end, (i + 1) * out) - std::max(begin, i * out);
                if (overlap > 0)
                    taps[j].push_back({static_cast<int>(i), static_cast<double>(overlap) / in});
            }
        }
    } else if (inSize < outSize) {
        for (std::int64_t j = 0; j < out; ++j) {
            // (j + 0.5) * in/out - 0.5 == ((2j + 1) * in - out) / (2 * out), exact numerator
            double pos = static_cast<double>((2 * j + 1) * in - out) / static_cast<double>(2 * out);
            pos = std::clamp(pos, 0.0, static_cast<double>(in - 1));
            const int i0 = static_cast<int>(std::floor(pos));
            const double f = pos - i0;
            if (f > 0.0)
                taps[j] = {{i0, 1.0 - f}, {i0 + 1, f}};
            else
                taps[j] = {{i0, 1.0}};
        }
    } else {
        for (int j = 0; j < outSize; ++j) taps[j] = {{j, 1.0}};
    }
    return taps;
}

// Separable resampling: rows first (width), then columns (height). Returns channel values in
// 0..255 as doubles, row-major (outHeight, outWidth, 3).
inline std::vector<double> resize(const rgbImage& in, int outWidth, int outHeight) {
    const auto xTaps = axisTaps(in.width, outWidth);
    const auto yTaps = axisTaps(in.height, outHeight);
    const std::size_t rowOut = static_cast<std::size_t>(outWidth) * 3;

    std::vector<double> rows(static_cast<std::size_t>(in.height) * rowOut, 0.0);
    for (int y = 0; y < in.height; ++y)
        for (int outX = 0; outX < outWidth; ++outX)
            for (int c = 0; c < 3; ++c) {
                double sum = 0.0;
                for (const tap& t : xTaps[outX]) sum += t.weight * in.at(y, t.index, c);
                rows[y * rowOut + outX * 3 + c] = sum;
            }

    std::vector<double> out(static_cast<std::size_t>(outHeight) * rowOut, 0.0);
    for (int outY = 0; outY < outHeight; ++outY)
        for (std::size_t k = 0; k < rowOut; ++k) {
            double sum = 0.0;
            for (const tap& t : yTaps[outY]) sum += t.weight * rows[t.index * rowOut + k];
            out[outY * rowOut + k] = sum;
        }
    return out;
}

// The whole conversion: optional centre crop, resize to 256x256, scale. Row-major (h, w, c),
// ready to fill a (1, 256, 256, 3) tensor.
inline std::vector<float> toInputValues(const rgbImage& image, bool crop, scaleMode mode) {
    const std::vector<double> resized =
        crop ? resize(cropCentre(image), kInputSize, kInputSize) : resize(image, kInputSize, kInputSize);
    std::vector<float> values(resized.size());
    for (std::size_t i = 0; i < resized.size(); ++i)
        values[i] = static_cast<float>(scaleValue(resized[i], mode));
    return values;
}

// The input of a compiled model, as its model card describes it (common/modelCard.h).
struct modelInput {
    int height = 0, width = 0, channels = 3;  // channels 1 (grey) or 3 (RGB)
    bool channelFirst = false;                // (c, h, w) rather than (h, w, c)
    std::vector<double> mean, std;            // per channel: value = (x - mean[c]) / std[c]
};

// Grey from RGB with the luma weights of ITU-R BT.601; a grey pixel keeps its exact value.
inline double greyValue(double r, double g, double b) {
    if (r == g && g == b) return r;
    return (299.0 * r + 587.0 * g + 114.0 * b) / 1000.0;
}

// The conversion for a compiled model: optional centre crop, resize to its height and width,
// grey or RGB, scaled by its mean and std, in its layout's order (row-major).
inline std::vector<float> toModelValues(const rgbImage& image, bool crop, const modelInput& m) {
    const std::vector<double> resized =
        crop ? resize(cropCentre(image), m.width, m.height) : resize(image, m.width, m.height);
    const std::size_t pixels = static_cast<std::size_t>(m.height) * m.width;
    std::vector<float> values(pixels * m.channels);
    for (std::size_t i = 0; i < pixels; ++i) {
        const double* rgb = &resized[i * 3];
        for (int c = 0; c < m.channels; ++c) {
            const double x = m.channels == 1 ? greyValue(rgb[0], rgb[1], rgb[2]) : rgb[c];
            const float v = static_cast<float>((x - m.mean[c]) / m.std[c]);
            values[m.channelFirst ? c * pixels + i : i * m.channels + c] = v;
        }
    }
    return values;
}

// The image format its first bytes announce, or nullptr for none with a mark of its own (TGA has
// none; stb_image then tries it last). Names the format in messages about a damaged file.
inline const char* formatByMagic(const unsigned char* p, std::size_t n) {
    const auto starts = [&](const char* magic, std::size_t k) {
        return n >= k && std::equal(p, p + k, reinterpret_cast<const unsigned char*>(magic));
    };
    if (starts("\xFF\xD8\xFF", 3)) return "JPEG";
    if (starts("\x89PNG\r\n\x1A\n", 8)) return "PNG";
    if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "GIF";
    if (starts("BM", 2)) return "BMP";
    if (starts("8BPS", 4)) return "PSD";
    if (starts("#?RADIANCE", 10) || starts("#?RGBE", 6)) return "HDR";
    if (starts("P5", 2) || starts("P6", 2)) return "PNM";
    if (starts("\x53\x80\xF6\x34", 4)) return "PIC";
    return nullptr;
}

constexpr std::uint64_t kDefaultMaxPixels = 64'000'000;         // 64 megapixels
constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t(256) << 20;  // 256 MiB

struct options {
    std::string image;
    std::string output;
    bool crop = false;
    scaleMode scale = scaleMode::xception;
    bool scaleGiven = false;
    std::string model;  // the model card, when preparing for a compiled model
    bool help = false;
    bool version = false;
    std::uint64_t maxPixels = kDefaultMaxPixels;
    std::uint64_t maxBytes = kDefaultMaxBytes;
};

inline const char* usageText() {
    return "Usage: velmora-prep IMAGE -o FILE [--crop] [--scale xception|unit|raw]\n"
           "                   [--model NAME.json] [--max-pixels N] [--max-bytes N] [--help] [--version]\n"
           "Converts an image (JPEG, PNG, BMP, GIF, TGA, PSD, HDR, binary PNM) into the input\n"
           "tensor file of velmora: RGB, resized to 256x256, (1, 256, 256, 3) in row-major order.\n"
           "\n"
           "  --model NAME.json       prepare the input of a compiled model instead, as its model\n"
           "                          card says: its shape, channel-first or channel-last layout,\n"
           "                          grey (1 channel) or RGB (3), and (x - mean) / std per channel;\n"
           "                          --scale does not go with it; a bad card is exit status 1\n"
           "  -o FILE, --output FILE  the tensor text file to write (required); a device or FIFO\n"
           "                          is written into, anything else replaced atomically\n"
           "  --crop                  crop the centre to a square first, keeping the aspect ratio\n"
           "                          (default: stretch the whole image to 256x256)\n"
           "  --scale xception        x / 127.5 - 1, values in [-1, 1] (default)\n"
           "  --scale unit            x / 255, values in [0, 1]\n"
           "  --scale raw             x, values in [0, 255]\n"
           "  --max-pixels N          refuse images of more than N pixels, from their header,\n"
           "                          before decoding (default 64000000)\n"
           "  --max-bytes N           read no more than N bytes of the image (default 268435456)\n"
           "  -h, --help              print this text and exit\n"
           "  --version               print the version and exit\n"
           "\n"
           "Shrinking averages the covered area; enlarging interpolates bilinearly; each axis\n"
           "is decided on its own. Alpha is dropped, grey is copied to R, G and B.\n";
}

// Fills opts from argv; on a bad command line returns false with a message in error.
// --help wins over everything else, so it works beside a broken command line.
inline bool parseArguments(int argc, const char* const* argv, options& opts, std::string& error) {
    opts = options{};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            opts.help = true;
            return true;
        }
    }
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--version") {
            opts.version = true;
            return true;
        }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](const std::string& flag, std::string& into) {
            if (a.size() > flag.size() && a.compare(0, flag.size() + 1, flag + "=") == 0) {
                into = a.substr(flag.size() + 1);
                return true;
            }
            if (i + 1 >= argc) {
                error = "option " + flag + " needs a value.";
                return false;
            }
            into = argv[++i];
            return true;
        };
        if (a == "-o" || a == "--output" || a.rfind("--output=", 0) == 0) {
            if (!value(a == "-o" ? "-o" : "--output", opts.output)) return false;
            if (opts.output.empty()) {
                error = "the output file name is empty.";
                return false;
            }
        } else if (a == "--scale" || a.rfind("--scale=", 0) == 0) {
            std::string name;
            if (!value("--scale", name)) return false;
            const auto mode = parseScale(name);
            if (!mode) {
                error = "unknown scale '" + name + "'; use xception, unit or raw.";
                return false;
            }
            opts.scale = *mode;
            opts.scaleGiven = true;
        } else if (a == "--model" || a.rfind("--model=", 0) == 0) {
            if (!opts.model.empty()) {
                error = "option --model given twice.";
                return false;
            }
            if (!value("--model", opts.model)) return false;
            if (opts.model.empty()) {
                error = "the model card file name is empty.";
                return false;
            }
        } else if (a == "--max-pixels" || a.rfind("--max-pixels=", 0) == 0 || a == "--max-bytes" ||
                   a.rfind("--max-bytes=", 0) == 0) {
            const std::string flag = a.rfind("--max-pixels", 0) == 0 ? "--max-pixels" : "--max-bytes";
            std::string text;
            if (!value(flag, text)) return false;
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            if (ec != std::errc() || end != text.data() + text.size() || n == 0) {
                error = "option " + flag + " takes a positive whole number, not '" + text + "'.";
                return false;
            }
            (flag == "--max-pixels" ? opts.maxPixels : opts.maxBytes) = n;
        } else if (a == "--crop") {
            opts.crop = true;
        } else if (a.size() > 1 && a[0] == '-') {
            error = "unknown option " + a + ".";
            return false;
        } else if (!opts.image.empty()) {
            error = "more than one image given (" + opts.image + ", " + a + ").";
            return false;
        } else {
            opts.image = a;
        }
    }
    if (opts.image.empty()) {
        error = "no image given.";
        return false;
    }
    if (opts.output.empty()) {
        error = "no output file given; use -o FILE.";
        return false;
    }
    if (!opts.model.empty() && opts.scaleGiven) {
        error = "--scale and --model do not go together: the model card gives the scaling.";
        return false;
    }
    return true;
}

}  // namespace vexa::prep
