// The run frame around the network: reading the input with its failure rule and writing the result.
#pragma once

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/tensor"
#include "run.h"

namespace vexa {
namespace model {

// The heap memory one run writes besides its node outputs, which stay allocated until the end:
// the kernels' scratch buffers (packed panels, padded copies), carved from the same heap between
// them as they grow. Without room for them the outputs of the last nodes would lie past the pages
// faulted in ahead and fault on the network's thread.
constexpr size_t scratchBytes = size_t(4) << 20;

// A range of addresses, page-aligned.
struct memoryRange {
    uintptr_t begin = 0;
    uintptr_t end = 0;
};

// The whole pages inside a tensor's buffer (empty without one): the partial pages at its ends
// hold the allocator's data or a neighbouring buffer.
inline memoryRange wholePages(const tensor<float>& t) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const uintptr_t at = reinterpret_cast<uintptr_t>(t.elements());
    const uintptr_t begin = (at + page - 1) & ~(page - 1);
    const uintptr_t end = (at + sizeof(float) * static_cast<uintptr_t>(t.length())) & ~(page - 1);
    if (at == 0 || end <= begin) return {};
    return {begin, end};
}

constexpr uintptr_t hugePage = uintptr_t(2) << 20;

// One run allocates about 155 MiB of node outputs and frees nothing before it ends. They are
// served from one heap region reserved here, so helpers can fault them in ahead of the network.
// Nothing returns to the system before exit, so a second run in the same process faults none at
// all. hugePages advises transparent huge pages for the region: a few hundred faults instead of
// some 40,000, which pays off for benchmarks that run the network again and again in one process.
// A single run keeps small pages: where the system hands free memory back to a hypervisor, a
// fresh huge page can take a hundred times its clearing time to touch, and one quick trial page
// did not tell which kind a run would get. Returns the run's range of pages, empty when the region
// was not obtained.
// outputBytes: the node outputs of one run (the graph's outputBytes).
inline memoryRange prepareHeap(bool hugePages, size_t outputBytes) {
    const size_t runHeapBytes = outputBytes + scratchBytes;
    const size_t region = std::max(size_t(192) << 20, runHeapBytes + hugePage);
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
    return {at & ~(page - 1), (at + runHeapBytes) & ~(page - 1)};
}

// Faults in, off the computing thread, the memory the network is about to touch: the heap range
// of its node outputs (zeroed by the kernel on first touch) and the compiled-in weights (83 MB
// mapped from the executable file). Left to the network, both costs fall on its one thread;
// helpers take them instead: the head of the heap while the input is read, the weights and the
// rest once it is complete, while the first layers run, and they stay ahead of the network. The
// helpers only map pages and write nothing, so the computation and its results are those of one
// thread. The threaded build takes them as well: its own threads, faulting their shares of each
// output side by side, made whole runs slower.
// Tests and benchmarks that call the model function plan nothing.
struct pageInJob {
    memoryRange heap;
    memoryRange weights;
    memoryRange input;  // the whole pages of the input tensor's buffer, which the read fills
    bool empty() const { return heap.begin == heap.end && weights.begin == weights.end; }
};

inline pageInJob& plannedPageIn() {
    static pageInJob job;
    return job;
}

// Whether the run gives its buffers' pages back before it ends (see discardContents).
inline bool& discardPlanned() {
    static bool planned = false;
    return planned;
}

// weightsBegin and weightsEnd bound the compiled-in arrays.
inline void planPageIn(const memoryRange& heap, const void* weightsBegin, const void* weightsEnd) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    plannedPageIn() = {heap, {reinterpret_cast<uintptr_t>(weightsBegin) & ~(page - 1),
                              (reinterpret_cast<uintptr_t>(weightsEnd) + page - 1) & ~(page - 1)},
                       {}};
    discardPlanned() = true;
}

// What the helpers share: how far they have claimed the heap, whether all of them have started,
// whether one of them has taken the input's buffer or the weights, and whether the input is
// complete.
struct pageInProgress {
    std::atomic<uintptr_t> heapClaimed{0};
    std::atomic<bool> started{false};
    std::atomic<bool> inputTaken{false};
    std::atomic<bool> weightsTaken{false};
    std::atomic<bool> inputRead{false};
};

inline pageInProgress& pageInShared() {
    static pageInProgress shared;
    return shared;
}

inline void adviseRange(uintptr_t from, uintptr_t to, int advice) {
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, advice);
}

// The job the helpers work on, taken from the plan once; empty when no helper runs.
inline pageInJob& runningPageIn() {
    static pageInJob job;
    return job;
}

// The part of the heap the helpers fault in while the input is still being read: most of the
// outputs of the first three nodes (4.8 MB), so that the network's first nodes do not race the
// helpers for the same pages once it starts; after that the helpers stay ahead. A run whose input
// fails has faulted in up to this much and no more.
constexpr uintptr_t headStartBytes = uintptr_t(4) << 20;

// Claims the next 1 MiB steps of the heap range, in order, and faults each in, until `limit`.
// Steps stay small, so the network's own faults never wait long behind a call.
inline void faultInHeap(uintptr_t limit) {
    pageInProgress& shared = pageInShared();
    constexpr uintptr_t step = uintptr_t(1) << 20;
    uintptr_t p = shared.heapClaimed.load(std::memory_order_acquire);
    while (p < limit) {
        const uintptr_t to = std::min(p + step, limit);
        if (!shared.heapClaimed.compare_exchange_weak(p, to, std::memory_order_acq_rel)) continue;
        adviseRange(p, to, MADV_POPULATE_WRITE);
        p = to;
    }
}

// A helper, once all have started: one of them faults in the input tensor's buffer, ahead of the
// read that fills it (faults that would otherwise fall on the reading thread), and all of them the
// heap's head start. Then each waits for a complete input, takes the weights if no other helper
// has (they come from the page cache), and faults in the rest of the heap. Faults of separate
// pages run side by side, so several helpers finish the heap well before one would.
inline void* pageIn(void* arg) {
    const pageInJob& job = *static_cast<const pageInJob*>(arg);
    pageInProgress& shared = pageInShared();
    shared.started.wait(false, std::memory_order_acquire);
    if (!shared.inputTaken.exchange(true)) adviseRange(job.input.begin, job.input.end, MADV_POPULATE_WRITE);
    faultInHeap(std::min(job.heap.end, job.heap.begin + headStartBytes));
    shared.inputRead.wait(false, std::memory_order_acquire);
    if (!shared.weightsTaken.exchange(true)) adviseRange(job.weights.begin, job.weights.end, MADV_POPULATE_READ);
    faultInHeap(job.heap.end);
    return nullptr;
}

// Helpers besides the caller, at most one per other CPU: past four, the faults contend in the
// kernel and the heap takes longer again.
constexpr int maxHelpers = 4;

// How the helpers start: on the CPUs other than the network's, `count` of them.
struct helperTeam {
    cpu_set_t cpus;
    int count = 0;
};

inline helperTeam& plannedTeam() {
    static helperTeam team;
    return team;
}

// Starts up to `count` detached helpers running `start` on the team's CPUs (not the network's:
// placed beside it, a new thread preempts the network until the scheduler moves one of them).
inline void spawnHelpers(int count, void* (*start)(void*)) {
    pthread_attr_t attr;
    if (count <= 0 || ::pthread_attr_init(&attr) != 0) return;
    if (::pthread_attr_setaffinity_np(&attr, sizeof plannedTeam().cpus, &plannedTeam().cpus) == 0 &&
        ::pthread_attr_setstacksize(&attr, size_t(64) << 10) == 0)
        for (int i = 0; i < count; ++i) {
            pthread_t helper;
            if (::pthread_create(&helper, &attr, start, &runningPageIn()) != 0) break;
            ::pthread_detach(helper);
        }
    ::pthread_attr_destroy(&attr);
}

// The first helper starts the others, so that the network's thread pays for one thread start
// instead of four, then lets all of them go. No helper faults a page in
// before every one has started: a thread's stack is a new mapping, which waits for every fault in
// progress.
inline void* firstHelper(void* arg) {
    spawnHelpers(plannedTeam().count - 1, pageIn);
    pageInShared().started.store(true, std::memory_order_release);
    pageInShared().started.notify_all();
    return pageIn(arg);
}

// Takes the planned job, once, and starts the helpers, to work while the input is read. With a
// single usable CPU, or when no thread can start, the pages fault in as they are touched. Helpers
// end when their work is done or with the process.
inline void startHelpers(const tensor<float>& input) {
    pageInJob& job = plannedPageIn();
    if (job.empty()) return;
    runningPageIn() = job;
    job = {};
    runningPageIn().input = wholePages(input);
    pageInShared().heapClaimed.store(runningPageIn().heap.begin, std::memory_order_release);
    helperTeam& team = plannedTeam();
    const int self = ::sched_getcpu();
    if (self < 0 || self >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof team.cpus, &team.cpus) != 0) return;
    CPU_CLR(self, &team.cpus);
    team.count = std::min(maxHelpers, CPU_COUNT(&team.cpus));
    spawnHelpers(std::min(team.count, 1), firstHelper);
}

// Lets the helpers go, once the input is complete.
inline void inputComplete() {
    pageInProgress& shared = pageInShared();
    shared.inputRead.store(true, std::memory_order_release);
    shared.inputRead.notify_all();
}

// Reading stops here: a complete input is far smaller, and /dev/zero never ends.
constexpr uint64_t maxInputBytes = uint64_t(1) << 30;

// Fills the input tensor from the data file. A file that cannot be opened or holds too few values
// is reported after the reader's own message, and the run must compute nothing: it faults in
// nothing beyond the input's own buffer. A complete input lets the helpers go.
inline bool readInput(tensor<float>& input, const char* file) {
    startHelpers(input);
    INDEX got = 0;
    bool tooLarge = false;
    if (input.readCounted(file, &got, maxInputBytes, &tooLarge)) {
        inputComplete();
        return true;
    }
    if (tooLarge) {
        // A value with its separator takes about ten characters.
        const uint64_t typical = uint64_t(10) * input.length();
        const std::string size = typical >= (uint64_t(1) << 20) ? std::to_string((typical + 500000) / 1000000) + " MB"
                                                                : std::to_string(typical) + " bytes";
        reportError(std::string("input file ") + file + " gave " + std::to_string(got) + " of the " +
                    std::to_string(input.length()) + " values needed in its first " + std::to_string(maxInputBytes) +
                    " bytes, where reading stops (a complete input is about " + size + "); nothing was computed.");
        return false;
    }
    reportError(std::string("input file ") + file + " gave " + std::to_string(got) + " of the " +
                std::to_string(input.length()) + " values needed; nothing was computed.");
    return false;
}

// Once the result is written, the contents of the run's buffers are dead, but the buffers stay
// allocated until the run ends; then they are released, and at exit the system would free their
// 40,000 pages on one CPU. Several threads give the pages back first, side by side.
// Only the whole pages inside each buffer go, never the partial pages at its ends, where an
// allocator keeps its own data: the buffers stay valid (reading zeros), and their release is
// unchanged. Only in the executable's run: tests and benchmarks that call the network keep every
// page.
template <typename Buffers>
inline void discardContents(const Buffers& buffers) {
    if (!discardPlanned()) return;

    std::vector<memoryRange> ranges;
    for (const tensor<float>* t : buffers)
        if (const memoryRange r = wholePages(*t); r.end > r.begin) ranges.push_back(r);
    std::atomic<size_t> next{0};
    const auto work = [&] {
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < ranges.size();)
            adviseRange(ranges[i].begin, ranges[i].end, MADV_DONTNEED);
    };
    cpu_set_t cpus;
    const int usable = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    std::vector<std::thread> team;
    try {
        for (int i = 1; i < std::min(usable, maxHelpers); ++i) team.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads: the rest of the work falls to those that started.
    }
    work();
    for (std::thread& t : team) t.join();
}

inline void discardContents(std::initializer_list<const tensor<float>*> buffers) {
    discardContents<std::initializer_list<const tensor<float>*>>(buffers);
}

// The executable's results: each output written to its file, atomically.
class fileResults final : public resultSink {
public:
    fileResults(const char* const* files, size_t count) : _files(files), _count(count) {}

    int deliver(const tensor<float>* const* outputs, size_t count) override {
        int status = exitOk;
        for (size_t i = 0; i < count && i < _count; ++i)
            if (!outputs[i]->write(_files[i])) status = exitWriteFailed;
        return status;
    }

private:
    const char* const* _files;
    size_t _count;
};

}  // namespace model
}  // namespace vexa
