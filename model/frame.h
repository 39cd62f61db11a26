// The run frame around the network: reading the input with its failure rule and writing the result.
#pragma once

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

// Whether a helper thread pages memory in ahead of the network (see startPageIn).
#ifdef VEXA_THREADS
// The threaded build's workers fault in their own parts of every output side by side, and a
// helper would take a core from one of them, whom all the others then wait for.
constexpr bool pageInHelped = false;
#else
constexpr bool pageInHelped = true;
#endif

constexpr uintptr_t hugePage = uintptr_t(2) << 20;

// The heap region of one run: the pages its buffers will occupy, and the whole huge pages of the
// reserved region around them.
struct heapRegion {
    memoryRange run;
    memoryRange huge;
};

// One run allocates about 155 MiB of node outputs and frees nothing before it ends. They are
// served from one heap region reserved here, so a helper can fault them in ahead of the network.
// Backed by transparent huge pages, those buffers cost a few hundred page faults instead of some
// 40,000. But where the system hands free memory back to a hypervisor, a fresh huge page can
// take 10 to 25 ms to touch, 100 times its clearing time (1.5 s for the run's heap, against about
// 90 ms in small pages): hugePages advises huge pages for the whole region now (benchmarks that
// run the network again and again in one process, and the threaded build); otherwise the page-in
// helper decides by trying one. Nothing returns to the system before exit, so a second run in the
// same process faults none at all. The run range is empty when the region was not obtained.
inline heapRegion prepareHeap(bool hugePages) {
    constexpr size_t region = size_t(192) << 20;
    static_assert(runHeapBytes < region);
    ::mallopt(M_MMAP_MAX, 0);              // every buffer from the heap, none a mapping of its own
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);  // and freed memory stays there
    ::mallopt(M_TOP_PAD, 64 << 20);        // the heap grows in large steps
    void* probe = std::malloc(region);
    if (!probe) return {};
    const uintptr_t at = reinterpret_cast<uintptr_t>(probe);
    const uintptr_t begin = (at + hugePage - 1) & ~(hugePage - 1);
    const uintptr_t end = (at + region) & ~(hugePage - 1);
    if (hugePages && end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    std::free(probe);
    // Later buffers are carved from the start of the freed region, in allocation order.
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    return {{at & ~(page - 1), (at + runHeapBytes) & ~(page - 1)}, {begin, end > begin ? end : begin}};
}

// Faults in, off the computing thread, the memory the network is about to touch: the heap range
// of its node outputs (zeroed by the kernel on first touch) and the compiled-in weights (83 MB
// mapped from the executable file). Left to the network, both costs fall on its one thread; a
// helper started once the input is read takes them while the first layers run, and stays ahead of
// them. The helpers only map pages and write nothing, so the computation and its results are
// those of one thread. Tests and benchmarks that call the model function plan nothing.
struct pageInJob {
    memoryRange heap;
    memoryRange huge;  // whole huge pages the helper may advise; empty: leave the heap as it is
    memoryRange weights;
    bool empty() const { return heap.begin == heap.end && weights.begin == weights.end; }
};

inline pageInJob& plannedPageIn() {
    static pageInJob job;
    return job;
}

// weightsBegin and weightsEnd bound the compiled-in arrays.
inline void planPageIn(const heapRegion& heap, bool decideHugePages, const void* weightsBegin, const void* weightsEnd) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    plannedPageIn() = {heap.run, decideHugePages ? heap.huge : memoryRange{},
                       {reinterpret_cast<uintptr_t>(weightsBegin) & ~(page - 1),
                        (reinterpret_cast<uintptr_t>(weightsEnd) + page - 1) & ~(page - 1)}};
}

inline double monotonicMs() {
    timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) * 1e-6;
}

// A huge page that takes longer than this to fault in came from memory the hypervisor took back
// (10 ms and more); one at hand takes a few tenths of a millisecond.
constexpr double slowHugePageMs = 3.0;

// What the two helpers share: where huge pages begin (0 until the trial found them fast; they end
// before the trial page), how far the heap helper has come, whether one of them has taken the
// weights, and whether the input is complete.
struct pageInProgress {
    std::atomic<uintptr_t> hugeFrom{0};
    std::atomic<uintptr_t> heapDone{0};
    std::atomic<bool> weightsTaken{false};
    std::atomic<bool> inputRead{false};  // set once the input is complete
};

inline pageInProgress& pageInShared() {
    static pageInProgress shared;
    return shared;
}

inline void adviseRange(uintptr_t from, uintptr_t to, int advice) {
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, advice);
}

// The weights, by the first helper done with its own part: the trial helper, unless it did not
// start; with small pages the heap helper would reach them only after the first dozens of layers.
inline void pageInWeights(const pageInJob& job) {
    if (pageInShared().weightsTaken.exchange(true)) return;
    // The arrays lie roughly in reverse order of use: the stem's last, the classifier's first.
    constexpr uintptr_t step = uintptr_t(8) << 20;
    for (uintptr_t p = job.weights.end; p > job.weights.begin;) {
        const uintptr_t from = p - std::min(step, p - job.weights.begin);
        adviseRange(from, p, MADV_POPULATE_READ);
        p = from;
    }
}

// The whole huge pages of the run's heap range that the helpers may advise: [first, trial) and
// the trial page [trial, trial + hugePage). Empty (trial 0) when there are fewer than two.
struct hugePlan {
    uintptr_t first = 0;
    uintptr_t trial = 0;
};

inline hugePlan planHugePages(const pageInJob& job) {
    const uintptr_t first = std::max((job.heap.begin + hugePage - 1) & ~(hugePage - 1), job.huge.begin);
    const uintptr_t end = std::min(job.heap.end & ~(hugePage - 1), job.huge.end);
    if (end < first + 2 * hugePage) return {};
    return {first, end - hugePage};
}

// The trial helper: faults in the last huge page of the run's range, which the network reaches
// last, and when it comes fast, advises huge pages for the part of the range ahead of the heap
// helper (all of it when the trial ends before the input is read). A slow one leaves the heap to
// small pages. Neither the reading nor the heap helper is held up meanwhile. Then, once the input
// is complete, the weights.
inline void* tryHugePages(void* arg) {
    const pageInJob& job = *static_cast<const pageInJob*>(arg);
    const hugePlan plan = planHugePages(job);
    pageInProgress& shared = pageInShared();
    adviseRange(plan.trial, plan.trial + hugePage, MADV_HUGEPAGE);
    const double start = monotonicMs();
    adviseRange(plan.trial, plan.trial + hugePage, MADV_POPULATE_WRITE);
    if (monotonicMs() - start < slowHugePageMs) {
        // Past the heap helper's current step; what the network touches meanwhile keeps small pages.
        const uintptr_t ahead = shared.heapDone.load(std::memory_order_acquire) + (uintptr_t(8) << 20);
        const uintptr_t from = std::max(plan.first, (ahead + hugePage - 1) & ~(hugePage - 1));
        if (from < plan.trial) {
            adviseRange(from, plan.trial, MADV_HUGEPAGE);
            shared.hugeFrom.store(from, std::memory_order_release);
        }
    }
    // The weights only for a run that computes: a run whose input fails leaves them unmapped.
    shared.inputRead.wait(false, std::memory_order_acquire);
    pageInWeights(job);
    return nullptr;
}

// The heap helper: the heap range in order, then the weights unless the trial helper took them.
inline void* pageIn(void* arg) {
    const pageInJob& job = *static_cast<const pageInJob*>(arg);
    const hugePlan plan = planHugePages(job);
    pageInProgress& shared = pageInShared();
    // In steps, so the network's own faults never wait long behind a call. Huge pages one at a
    // time, and once one comes slowly, the rest of the range takes small pages.
    constexpr uintptr_t step = uintptr_t(8) << 20;
    bool huge = true;
    for (uintptr_t p = job.heap.begin; p < job.heap.end;) {
        const uintptr_t from = shared.hugeFrom.load(std::memory_order_acquire);
        uintptr_t to = std::min(p + step, job.heap.end);
        if (from != 0 && huge && p >= from && p < plan.trial) {
            to = (p + hugePage) & ~(hugePage - 1);
            const double start = monotonicMs();
            adviseRange(p, to, MADV_POPULATE_WRITE);
            if (monotonicMs() - start >= slowHugePageMs) {
                huge = false;
                adviseRange(to, plan.trial, MADV_NOHUGEPAGE);
            }
        } else {
            if (from != 0 && p < from) to = std::min(to, from);
            adviseRange(p, to, MADV_POPULATE_WRITE);
        }
        p = to;
        shared.heapDone.store(p, std::memory_order_release);
    }
    pageInWeights(job);
    return nullptr;
}

// The job the helpers work on, taken from the plan once; empty when no helper runs.
inline pageInJob& runningPageIn() {
    static pageInJob job;
    return job;
}

// Starts one helper. Helpers run on CPUs other than the caller's: placed beside it, a new thread
// preempts the network until the scheduler moves one of them. With a single usable CPU, or when
// the thread cannot start, the pages fault in as they are touched. Helpers are detached and end
// when their work is done or with the process.
inline void startHelper(void* (*work)(void*)) {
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
        ::pthread_create(&helper, &attr, work, &runningPageIn()) == 0)
        ::pthread_detach(helper);
    ::pthread_attr_destroy(&attr);
}

// Takes the planned job, once, and starts the huge page trial while the input is read: by the
// time the network starts, the heap helper knows which pages to use from the first output on.
inline void startHugePageTrial() {
    if (!pageInHelped) return;
    pageInJob& job = plannedPageIn();
    if (job.empty()) return;
    runningPageIn() = job;
    job = {};
    if (planHugePages(runningPageIn()).trial != 0) startHelper(tryHugePages);
}

// Starts the heap helper of the job taken by startHugePageTrial.
inline void startPageIn() {
    const pageInJob& job = runningPageIn();
    if (!pageInHelped || job.empty()) return;
    pageInProgress& shared = pageInShared();
    shared.inputRead.store(true, std::memory_order_release);
    shared.inputRead.notify_all();
    startHelper(pageIn);
}

// Fills the input tensor from the data file. A file that cannot be opened or holds too few values
// is reported after the reader's own message, and the run must compute nothing: it faults in at
// most the trial's huge page. A complete input starts the heap helper and lets the trial helper
// go on to the weights.
inline bool readInput(tensor<float>& input, const char* file) {
    startHugePageTrial();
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
