// The run frame around the network: reading the input with its failure rule and writing the result.
#pragma once

#include <malloc.h>
#include <sys/mman.h>

#include <cstdlib>
#include <string>

#include "core/tensor"

namespace vexa {
namespace model {

// Exit statuses of the executable.
constexpr int exitOk = 0;
constexpr int exitUsage = 1;
constexpr int exitBadInput = 2;
constexpr int exitWriteFailed = 3;

constexpr const char* outputFile = "dense.out";

// Fills the input tensor from the data file. A file that cannot be opened or holds too few values
// is reported after the reader's own message, and the run must compute nothing.
inline bool readInput(tensor<float>& input, const char* file) {
    INDEX got = 0;
    if (input.readCounted(file, &got)) return true;
    reportError(std::string("input file ") + file + " gave " + std::to_string(got) + " of the " +
                std::to_string(input.length()) + " values needed; nothing was computed.");
    return false;
}

// One run allocates about 155 MiB of node outputs and frees nothing before it ends. Served from
// one heap region backed by transparent huge pages, those buffers cost a few hundred page faults
// instead of some 40,000, which otherwise take longer than the largest layer. Nothing returns to
// the system before exit, so a second run in the same process (a benchmark) faults none at all.
inline void prepareHeap() {
    constexpr size_t region = size_t(192) << 20;
    ::mallopt(M_MMAP_MAX, 0);              // every buffer from the heap, none a mapping of its own
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);  // and freed memory stays there
    ::mallopt(M_TOP_PAD, 64 << 20);        // the heap grows in large steps
    void* probe = std::malloc(region);
    if (!probe) return;
    constexpr uintptr_t hugePage = uintptr_t(2) << 20;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(probe) + hugePage - 1) & ~(hugePage - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(probe) + region) & ~(hugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    std::free(probe);
}

inline int writeOutput(const tensor<float>& result) { return result.write(outputFile) ? exitOk : exitWriteFailed; }

}  // namespace model
}  // namespace vexa

// The network on a filled input: wraps the constants, runs the nodes, writes the result file and
// returns the exit status.
int velmora_network(vexa::tensor<float>& input);
