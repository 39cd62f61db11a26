// The run frame around the network: reading the input with its failure rule and writing the result.
#pragma once

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/tensor"
#include "weights.h"

namespace vexa {
namespace model {

// Exit statuses of the executable.
constexpr int exitOk = 0;
constexpr int exitUsage = 1;
constexpr int exitBadInput = 2;
constexpr int exitWriteFailed = 3;

constexpr const char* outputFile = "dense.out";

// The heap memory one run writes: its node outputs, which stay allocated until the end.
constexpr size_t runHeapBytes = vexa_output_bytes;

// A range of addresses, page-aligned.
struct memoryRange {
    uintptr_t begin = 0;
    uintptr_t end = 0;
};

// One run allocates about 155 MiB of node outputs and frees nothing before it ends. Served from
// one heap region backed by transparent huge pages, those buffers cost a few hundred page faults
// instead of some 40,000, which otherwise take longer than the largest layer. Nothing returns to
// the system before exit, so a second run in the same process (a benchmark) faults none at all.
// Returns the part of the region the run's buffers will occupy (empty when it was not obtained).
inline memoryRange prepareHeap() {
    constexpr size_t region = size_t(192) << 20;
    static_assert(runHeapBytes < region);
    ::mallopt(M_MMAP_MAX, 0);              // every buffer from the heap, none a mapping of its own
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);  // and freed memory stays there
    ::mallopt(M_TOP_PAD, 64 << 20);        // the heap grows in large steps
    void* probe = std::malloc(region);
    if (!probe) return {};
    constexpr uintptr_t hugePage = uintptr_t(2) << 20;
    const uintptr_t at = reinterpret_cast<uintptr_t>(probe);
    const uintptr_t begin = (at + hugePage - 1) & ~(hugePage - 1);
    const uintptr_t end = (at + region) & ~(hugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    std::free(probe);
    // Later buffers are carved from the start of the freed region, in allocation order.
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    return {at & ~(page - 1), (at + runHeapBytes) & ~(page - 1)};
}

// Faults in, off the computing thread, the memory the network is about to touch: the heap range
// of its node outputs (zeroed by the kernel on first touch, 10 to 30 ms for 155 MiB) and the
// compiled-in weights (83 MB mapped from the executable file, some 1,300 faults). Left to the
// network, both costs fall on its one thread; a helper started once the input is read takes them
// while the first layers run, and stays ahead of them. The helper only maps pages and writes
// nothing, so the computation and its results are those of one thread. A run that stops at its
// input pages in nothing. Tests and benchmarks that call the model function plan nothing.
struct pageInJob {
    memoryRange heap;
    memoryRange weights;
};

inline pageInJob& plannedPageIn() {
    static pageInJob job;
    return job;
}

// weightsBegin and weightsEnd bound the compiled-in arrays.
inline void planPageIn(memoryRange heap, const void* weightsBegin, const void* weightsEnd) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    plannedPageIn() = {heap,
                       {reinterpret_cast<uintptr_t>(weightsBegin) & ~(page - 1),
                        (reinterpret_cast<uintptr_t>(weightsEnd) + page - 1) & ~(page - 1)}};
}

inline void* pageIn(void* arg) {
    const pageInJob job = *static_cast<const pageInJob*>(arg);
    // In steps, so the network's own faults never wait long behind a call.
    constexpr uintptr_t step = uintptr_t(8) << 20;
    for (uintptr_t p = job.heap.begin; p < job.heap.end; p += step)
        ::madvise(reinterpret_cast<void*>(p), std::min(step, job.heap.end - p), MADV_POPULATE_WRITE);
    // The arrays lie roughly in reverse order of use: the stem's last, the classifier's first.
    for (uintptr_t p = job.weights.end; p > job.weights.begin;) {
        const uintptr_t from = p - std::min(step, p - job.weights.begin);
        ::madvise(reinterpret_cast<void*>(from), p - from, MADV_POPULATE_READ);
        p = from;
    }
    return nullptr;
}

// Starts the planned page-in, once. The helper runs on a CPU other than the caller's: placed beside
// it, a new thread preempts the network until the scheduler moves one of them. With a single
// usable CPU, or when the thread cannot start, the pages fault in as they are touched. The helper
// is detached and ends when its work is done or with the process.
inline void startPageIn() {
#ifdef VEXA_THREADS
    // The threaded build's workers fault in their own parts of every output side by side, and a
    // helper would take a core from one of them, whom all the others then wait for.
    constexpr bool helped = false;
#else
    constexpr bool helped = true;
#endif
    if (!helped) return;
    pageInJob& job = plannedPageIn();
    if (job.heap.begin == job.heap.end && job.weights.begin == job.weights.end) return;
    static pageInJob running;
    running = job;
    job = {};
    cpu_set_t cpus;
    const int self = ::sched_getcpu();
    if (self < 0 || self >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return;
    CPU_CLR(self, &cpus);
    if (CPU_COUNT(&cpus) == 0) return;
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return;
    pthread_t helper;
    if (::pthread_attr_setaffinity_np(&attr, sizeof cpus, &cpus) == 0 &&
        ::pthread_attr_setstacksize(&attr, size_t(64) << 10) == 0 &&
        ::pthread_create(&helper, &attr, pageIn, &running) == 0)
        ::pthread_detach(helper);
    ::pthread_attr_destroy(&attr);
}

// Fills the input tensor from the data file. A file that cannot be opened or holds too few values
// is reported after the reader's own message, and the run must compute nothing. A complete input
// starts the planned page-in for the network.
inline bool readInput(tensor<float>& input, const char* file) {
    INDEX got = 0;
    if (input.readCounted(file, &got)) {
        startPageIn();
        return true;
    }
    reportError(std::string("input file ") + file + " gave " + std::to_string(got) + " of the " +
                std::to_string(input.length()) + " values needed; nothing was computed.");
    return false;
}

inline int writeOutput(const tensor<float>& result) { return result.write(outputFile) ? exitOk : exitWriteFailed; }

}  // namespace model
}  // namespace vexa

// The network on a filled input: wraps the constants, runs the nodes, writes the result file and
// returns the exit status.
int velmora_network(vexa::tensor<float>& input);
