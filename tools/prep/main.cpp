// velmora-prep: converts an image file into the input tensor file of velmora.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <stb/stb_image.h>

#include "core/tensor"
#include "prep/imagePrep.h"

#ifndef VELMORA_VERSION
#error "VELMORA_VERSION comes from the VERSION file, through CMake"
#endif

namespace {

constexpr int kExitFailure = 1;  // the image or the output file failed, or memory ran out
constexpr int kExitUsage = 2;    // the command line is wrong

using filePtr = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

// stb_image reads the image through these, never more than `left` bytes in all.
struct boundedReader {
    std::FILE* file;
    std::uint64_t left;
    bool over = false;  // there was more than the bound

    static int read(void* user, char* data, int size) {
        auto& r = *static_cast<boundedReader*>(user);
        const std::size_t want = r.left < static_cast<std::uint64_t>(size) ? static_cast<std::size_t>(r.left)
                                                                           : static_cast<std::size_t>(size);
        const std::size_t got = want ? std::fread(data, 1, want, r.file) : 0;
        r.left -= got;
        if (r.left == 0 && got < static_cast<std::size_t>(size) && std::fgetc(r.file) != EOF) r.over = true;
        return static_cast<int>(got);
    }
    static void skip(void* user, int n) {
        auto& r = *static_cast<boundedReader*>(user);
        // stb skips backwards only within what it has read; forward, the bound holds.
        const std::int64_t step = n < 0 ? n : static_cast<std::int64_t>(std::min<std::uint64_t>(n, r.left));
        if (std::fseek(r.file, step, SEEK_CUR) == 0) r.left -= step;
        if (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(step)) r.over = true;
    }
    static int eof(void* user) {
        auto& r = *static_cast<boundedReader*>(user);
        return r.left == 0 || std::feof(r.file);
    }
};

const stbi_io_callbacks kCallbacks = {boundedReader::read, boundedReader::skip, boundedReader::eof};

std::string sizeLimitMessage(const std::string& name, const std::string& size, std::uint64_t limit) {
    return "Image file " + name + " " + size + ", above the limit of " + std::to_string(limit) +
           " bytes; --max-bytes N raises it.";
}

// A pipe or device has no size to check first and cannot be read twice: its bytes go to an
// unnamed temporary file, at most maxBytes of them, and only while the first of them look like an
// image (/dev/zero is refused at once).
filePtr spool(int fd, const std::string& name, std::uint64_t maxBytes) {
    filePtr copy(std::tmpfile(), std::fclose);
    if (!copy) {
        vexa::reportError("Could not make a temporary copy of image file " + name + ".");
        return {nullptr, std::fclose};
    }
    std::vector<char> buf(1 << 16);
    std::string head;  // the first bytes, to tell an image from anything else
    std::uint64_t total = 0;
    bool checked = false;
    for (;;) {
        const ssize_t got = ::read(fd, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            vexa::reportError("Could not read image file " + name + ".");
            return {nullptr, std::fclose};
        }
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        if (total > maxBytes) {
            vexa::reportError(sizeLimitMessage(name, "holds more than " + std::to_string(maxBytes) + " bytes", maxBytes));
            return {nullptr, std::fclose};
        }
        if (std::fwrite(buf.data(), 1, static_cast<std::size_t>(got), copy.get()) != static_cast<std::size_t>(got)) {
            vexa::reportError("Could not make a temporary copy of image file " + name + ".");
            return {nullptr, std::fclose};
        }
        if (!checked) {
            head.append(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(got), 4096 - head.size()));
            if (head.size() == 4096) {
                checked = true;
                int w, h, c;
                const auto* p = reinterpret_cast<const stbi_uc*>(head.data());
                if (!vexa::prep::formatByMagic(p, head.size()) &&
                    !stbi_info_from_memory(p, static_cast<int>(head.size()), &w, &h, &c)) {
                    vexa::reportError("Could not decode image " + name +
                                      ": it is no JPEG, PNG, BMP, GIF, TGA, PSD, HDR or binary PNM image.");
                    return {nullptr, std::fclose};
                }
            }
        }
    }
    std::rewind(copy.get());
    return copy;
}

// Opens the image for decoding: a regular file as it is, after its size is checked; anything else
// through spool.
filePtr openImage(const std::string& name, std::uint64_t maxBytes) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        vexa::reportError("Could not open image file " + name + ".");
        return {nullptr, std::fclose};
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        vexa::reportError("Could not read image file " + name + ".");
        return {nullptr, std::fclose};
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        vexa::reportError("Could not read image file " + name + " (it is a directory).");
        return {nullptr, std::fclose};
    }
    if (!S_ISREG(st.st_mode)) {
        filePtr copy = spool(fd, name, maxBytes);
        ::close(fd);
        return copy;
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        vexa::reportError(sizeLimitMessage(name, "is " + std::to_string(st.st_size) + " bytes", maxBytes));
        return {nullptr, std::fclose};
    }
    filePtr file(::fdopen(fd, "rb"), std::fclose);
    if (!file) {
        ::close(fd);
        vexa::reportError("Could not read image file " + name + ".");
    }
    return file;
}

// The header first: an image above the pixel limit is refused before any pixel is decoded.
bool loadImage(const vexa::prep::options& opts, vexa::prep::rgbImage& image) {
    const std::string& name = opts.image;
    filePtr file = openImage(name, opts.maxBytes);
    if (!file) return false;

    unsigned char magic[16];
    const std::size_t got = std::fread(magic, 1, sizeof magic, file.get());
    const char* format = vexa::prep::formatByMagic(magic, got);
    std::rewind(file.get());

    int width = 0, height = 0, channels = 0;
    boundedReader reader{file.get(), opts.maxBytes};
    if (stbi_info_from_callbacks(&kCallbacks, &reader, &width, &height, &channels)) {
        const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
        if (pixels > opts.maxPixels) {
            vexa::reportError("Image " + name + " is " + std::to_string(width) + " x " + std::to_string(height) +
                              " = " + std::to_string(pixels) + " pixels, above the limit of " +
                              std::to_string(opts.maxPixels) + " pixels; --max-pixels N raises it.");
            return false;
        }
        if (!format) format = "TGA";  // the one format without a mark that stb_image recognises
    }
    std::rewind(file.get());
    reader = boundedReader{file.get(), opts.maxBytes};

    // Asking for 3 channels makes stb convert grey (copied to R, G, B) and drop alpha.
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_callbacks(&kCallbacks, &reader, &width, &height, &channels, 3), stbi_image_free);
    if (!pixels) {
        const std::string reason = stbi_failure_reason() ? stbi_failure_reason() : "unknown reason";
        if (reader.over)
            vexa::reportError(sizeLimitMessage(name, "holds more than " + std::to_string(opts.maxBytes) + " bytes",
                                               opts.maxBytes));
        else if (reason == "outofmem")
            vexa::reportError("out of memory decoding image " + name + ".");
        else if (format)
            vexa::reportError("Could not decode image " + name + ": the " + format +
                              " file is truncated or corrupt (" + reason + ").");
        else
            vexa::reportError("Could not decode image " + name +
                              ": it is no JPEG, PNG, BMP, GIF, TGA, PSD, HDR or binary PNM image.");
        return false;
    }
    image.width = width;
    image.height = height;
    image.pixels.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * height * 3);
    return true;
}

// Writing the output over the image would destroy it: the same file, also by another name.
bool isTheImage(const std::string& image, const std::string& output) {
    struct stat in, out;
    return ::stat(image.c_str(), &in) == 0 && S_ISREG(in.st_mode) && ::stat(output.c_str(), &out) == 0 &&
           in.st_dev == out.st_dev && in.st_ino == out.st_ino;
}

// Text on standard output that did not arrive (a full disk, a closed pipe) is a failure.
int finishStdout() {
    std::cout.flush();
    if (std::cout) return 0;
    vexa::reportError("Could not write to standard output.");
    return kExitFailure;
}

int run(int argc, char** argv) {
    vexa::prep::options opts;
    std::string error;
    if (!vexa::prep::parseArguments(argc, argv, opts, error)) {
        vexa::reportError(error);
        return kExitUsage;
    }
    if (opts.help) {
        std::cout << vexa::prep::usageText();
        return finishStdout();
    }
    if (opts.version) {
        std::cout << "velmora-prep " VELMORA_VERSION "\n";
        return finishStdout();
    }
    if (isTheImage(opts.image, opts.output)) {
        vexa::reportError("the output file " + opts.output + " is the image " + opts.image +
                          " itself; writing it would destroy the image.");
        return kExitUsage;
    }

    vexa::prep::rgbImage image;
    if (!loadImage(opts, image)) return kExitFailure;

    std::vector<float> values = vexa::prep::toInputValues(image, opts.crop, opts.scale);
    vexa::tensor<float> input({1, vexa::prep::kInputSize, vexa::prep::kInputSize, 3}, "");
    if (!input.elements()) return kExitFailure;  // reported by the tensor
    input.copyValues(values.data());
    if (!input.write(opts.output)) return kExitFailure;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    vexa::fileout::installSignalHandlers();
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        // Nothing was written: the output is only ever put in place complete.
        vexa::reportError("out of memory converting the image; nothing was written.");
        return kExitFailure;
    }
}
