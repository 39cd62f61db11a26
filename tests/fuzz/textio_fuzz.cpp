// libFuzzer target for the tensor text reader: arbitrary bytes as a data file, read into tensors
// of several lengths. The values stored must be those the standard stream extraction gives when
// applied line by line (the notation the format describes), the result must agree with the count,
// and no element past the count may change.
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "core/tensor"

namespace {

// Elements the reader must not reach hold a NaN with a payload: the reader never stores a NaN.
constexpr uint32_t kGuardBits = 0x7fc0deadu;
const float kGuard = std::bit_cast<float>(kGuardBits);

const vexa::INDEX kLengths[] = {0, 1, 2, 3, 7, 16, 64};
constexpr vexa::INDEX kGuards = 4;

[[noreturn]] void fail(const char* what, vexa::INDEX length, vexa::INDEX at, float got, float want) {
    std::fprintf(stderr, "textio_fuzz: %s (tensor length %zu, element %zu: got %a [0x%08x], want %a [0x%08x])\n", what,
                 length, at, got, std::bit_cast<uint32_t>(got), want, std::bit_cast<uint32_t>(want));
    std::abort();
}

// The reading rules written with the standard library: each line in turn, numbers extracted
// until one fails; a failure discards the rest of the line.
std::vector<float> expectedValues(const std::string& text, size_t cap) {
    std::vector<float> out;
    std::istringstream file(text);
    std::string line;
    while (out.size() < cap && std::getline(file, line)) {
        std::istringstream in(line);
        in.imbue(std::locale::classic());
        float v;
        while (out.size() < cap && in >> v) out.push_back(v);
    }
    return out;
}

std::string dataFile;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dataFile = "/tmp/vexa-textio-fuzz-" + std::to_string(::getpid()) + ".txt";
    // The reader's progress lines are of no interest here.
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    std::atexit([] { std::remove(dataFile.c_str()); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    {
        std::FILE* f = std::fopen(dataFile.c_str(), "wb");
        if (!f) std::abort();
        if (size && std::fwrite(data, 1, size, f) != size) std::abort();
        std::fclose(f);
    }
    const std::vector<float> want = expectedValues(text, kLengths[std::size(kLengths) - 1]);

    for (vexa::INDEX length : kLengths) {
        vexa::tensor<float> store({length + kGuards}, "");
        for (vexa::INDEX i = 0; i < store.length(); ++i) std::memcpy(&store.elements()[i], &kGuardBits, 4);
        // The tensor under test covers the first `length` elements; the rest are guards.
        vexa::tensor<float> t(store.elements(), {length}, "t", true);
        vexa::INDEX got = 987654321;
        const bool ok = t.readCounted(dataFile, &got);

        if (got > length) fail("count past the length", length, got, 0, 0);
        if (ok != (got == length)) fail("result disagrees with the count", length, got, 0, 0);
        for (vexa::INDEX i = 0; i < got; ++i) {
            const float v = store.elements()[i];
            if (!std::isfinite(v)) fail("stored value not finite", length, i, v, 0);
            if (i >= want.size() || std::bit_cast<uint32_t>(v) != std::bit_cast<uint32_t>(want[i]))
                fail("stored value differs from the stream extraction", length, i, v, i < want.size() ? want[i] : 0);
        }
        if (got != std::min<size_t>(length, want.size()))
            fail("count differs from the stream extraction", length, got, 0, static_cast<float>(want.size()));
        for (vexa::INDEX i = got; i < store.length(); ++i)
            if (std::bit_cast<uint32_t>(store.elements()[i]) != kGuardBits)
                fail("element past the count changed", length, i, store.elements()[i], kGuard);
    }
    return 0;
}
