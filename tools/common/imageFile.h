// Reading an image file into the network's input, the one way every tool does it: the file's
// size checked first (a pipe or device spooled under the same bound), the header checked against
// the pixel limit before any pixel is decoded, the format named by its magic bytes in messages,
// then the centre crop, the resampling and the scaling of prep/imagePrep.h. Failures come back as
// messages (without the "Error: " prefix), so a tool that reads many images can attach each to
// its image; nothing here writes to standard error. Safe to call from several threads at once:
// stb_image keeps its failure reason per thread and nothing else here is shared.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <stb/stb_image.h>

#include "prep/imagePrep.h"

namespace vexa::prep {

// How an image becomes the input: the limits of what is read, and the conversion.
struct decodeSettings {
    bool crop = false;
    scaleMode scale = scaleMode::xception;
    std::uint64_t maxPixels = kDefaultMaxPixels;
    std::uint64_t maxBytes = kDefaultMaxBytes;
};

namespace detail {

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

inline const stbi_io_callbacks& callbacks() {
    static const stbi_io_callbacks c = {boundedReader::read, boundedReader::skip, boundedReader::eof};
    return c;
}

inline std::string sizeLimitMessage(const std::string& name, const std::string& size, std::uint64_t limit) {
    return "Image file " + name + " " + size + ", above the limit of " + std::to_string(limit) +
           " bytes; --max-bytes N raises it.";
}

inline std::string notAnImageMessage(const std::string& name) {
    return "Could not decode image " + name + ": it is no JPEG, PNG, BMP, GIF, TGA, PSD, HDR or binary PNM image.";
}

// A pipe or device has no size to check first and cannot be read twice: its bytes go to an
// unnamed temporary file, at most maxBytes of them, and only while the first of them look like an
// image (/dev/zero is refused at once).
inline filePtr spool(int fd, const std::string& name, std::uint64_t maxBytes, std::string& error) {
    filePtr copy(std::tmpfile(), std::fclose);
    if (!copy) {
        error = "Could not make a temporary copy of image file " + name + ".";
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
            error = "Could not read image file " + name + ".";
            return {nullptr, std::fclose};
        }
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        if (total > maxBytes) {
            error = sizeLimitMessage(name, "holds more than " + std::to_string(maxBytes) + " bytes", maxBytes);
            return {nullptr, std::fclose};
        }
        if (std::fwrite(buf.data(), 1, static_cast<std::size_t>(got), copy.get()) != static_cast<std::size_t>(got)) {
            error = "Could not make a temporary copy of image file " + name + ".";
            return {nullptr, std::fclose};
        }
        if (!checked) {
            head.append(buf.data(), std::min<std::size_t>(static_cast<std::size_t>(got), 4096 - head.size()));
            if (head.size() == 4096) {
                checked = true;
                int w, h, c;
                const auto* p = reinterpret_cast<const stbi_uc*>(head.data());
                if (!formatByMagic(p, head.size()) &&
                    !stbi_info_from_memory(p, static_cast<int>(head.size()), &w, &h, &c)) {
                    error = notAnImageMessage(name);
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
inline filePtr openImage(const std::string& name, std::uint64_t maxBytes, std::string& error) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "Could not open image file " + name + ".";
        return {nullptr, std::fclose};
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        error = "Could not read image file " + name + ".";
        return {nullptr, std::fclose};
    }
    if (S_ISDIR(st.st_mode)) {
        ::close(fd);
        error = "Could not read image file " + name + " (it is a directory).";
        return {nullptr, std::fclose};
    }
    if (!S_ISREG(st.st_mode)) {
        filePtr copy = spool(fd, name, maxBytes, error);
        ::close(fd);
        return copy;
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        ::close(fd);
        error = sizeLimitMessage(name, "is " + std::to_string(st.st_size) + " bytes", maxBytes);
        return {nullptr, std::fclose};
    }
    filePtr file(::fdopen(fd, "rb"), std::fclose);
    if (!file) {
        ::close(fd);
        error = "Could not read image file " + name + ".";
    }
    return file;
}

}  // namespace detail

// Decodes the image file `name` to 8-bit RGB. The header first: an image above the pixel limit is
// refused before any pixel is decoded. False with the reason in error.
inline bool loadImage(const std::string& name, const decodeSettings& settings, rgbImage& image, std::string& error) {
    detail::filePtr file = detail::openImage(name, settings.maxBytes, error);
    if (!file) return false;

    unsigned char magic[16];
    const std::size_t got = std::fread(magic, 1, sizeof magic, file.get());
    const char* format = formatByMagic(magic, got);
    std::rewind(file.get());

    int width = 0, height = 0, channels = 0;
    detail::boundedReader reader{file.get(), settings.maxBytes};
    if (stbi_info_from_callbacks(&detail::callbacks(), &reader, &width, &height, &channels)) {
        const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
        if (pixels > settings.maxPixels) {
            error = "Image " + name + " is " + std::to_string(width) + " x " + std::to_string(height) + " = " +
                    std::to_string(pixels) + " pixels, above the limit of " + std::to_string(settings.maxPixels) +
                    " pixels; --max-pixels N raises it.";
            return false;
        }
        if (!format) format = "TGA";  // the one format without a mark that stb_image recognises
    }
    std::rewind(file.get());
    reader = detail::boundedReader{file.get(), settings.maxBytes};

    // Asking for 3 channels makes stb convert grey (copied to R, G, B) and drop alpha.
    std::unique_ptr<stbi_uc, void (*)(void*)> pixels(
        stbi_load_from_callbacks(&detail::callbacks(), &reader, &width, &height, &channels, 3), stbi_image_free);
    if (!pixels) {
        const std::string reason = stbi_failure_reason() ? stbi_failure_reason() : "unknown reason";
        if (reader.over)
            error = detail::sizeLimitMessage(name, "holds more than " + std::to_string(settings.maxBytes) + " bytes",
                                             settings.maxBytes);
        else if (reason == "outofmem")
            error = "out of memory decoding image " + name + ".";
        else if (format)
            error = "Could not decode image " + name + ": the " + format + " file is truncated or corrupt (" +
                    reason + ").";
        else
            error = detail::notAnImageMessage(name);
        return false;
    }
    image.width = width;
    image.height = height;
    image.pixels.assign(pixels.get(), pixels.get() + static_cast<std::size_t>(width) * height * 3);
    return true;
}

// The whole way from an image file to the (1, 256, 256, 3) input values, row-major (h, w, c).
// std::bad_alloc passes through: each tool words running out of memory its own way.
inline bool imageToInput(const std::string& name, const decodeSettings& settings, std::vector<float>& values,
                         std::string& error) {
    rgbImage image;
    if (!loadImage(name, settings, image, error)) return false;
    values = toInputValues(image, settings.crop, settings.scale);
    return true;
}

// The same for the input of a compiled model (its card's shape, layout and scaling).
inline bool imageToModelInput(const std::string& name, const decodeSettings& settings, const modelInput& model,
                              std::vector<float>& values, std::string& error) {
    rgbImage image;
    if (!loadImage(name, settings, image, error)) return false;
    values = toModelValues(image, settings.crop, model);
    return true;
}

}  // namespace vexa::prep
