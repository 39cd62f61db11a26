// The program of velmora-classify and of every NAME-classify: classifies many images in one
// process, one network per worker and one worker per core, and prints the results in the order
// the images were given. A tool's main names its network and how an image becomes its input, and
// calls classifyMain.
//
// Threads: the main thread prints; each worker decodes an image and runs the network on it, on
// its own thread, with its own input tensor, its own copy of the arrays the network writes into
// and its own run state (the run's report sink is per thread); with "-" a reader thread takes the
// paths from standard input. They meet only in the board below.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <iterator>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "classify/classify.h"
#include "common/wholeFile.h"
#include "embed.h"
#include "run.h"

namespace vexa::classify {

// What the program needs of its network. Network is default-constructible, one per worker, and
// holds that worker's copy of the arrays the network writes into; its
//   int run(vexa::tensor<float>& input, vexa::model::runState& run)
// runs one pass (every pass seeing what a single run of the network sees) and returns the exit
// status. The result is the network's one output, `tool.classes` values.
struct modelSetup {
    toolFacts tool;
    std::string version;
    std::vector<vexa::INDEX> inputShape;
    std::size_t nodeCount = 0;
    std::vector<std::string> labels;  // the labels without --labels
    // An image file to the input's values, row-major; false with the reason.
    std::function<bool(const std::string&, const prep::decodeSettings&, std::vector<float>&, std::string&)> decode;
};

namespace detail {

constexpr int kExitFailure = 1;  // an image failed, or the output could not be written
constexpr int kExitUsage = 2;    // the command line or the labels file is wrong

constexpr std::size_t kMaxPathBytes = 4096;           // PATH_MAX: no longer line can name a file
constexpr std::size_t kWorkerStack = std::size_t(16) << 20;
constexpr std::uint64_t kMaxLabelsBytes = std::uint64_t(16) << 20;

// One image to classify. problem: why the line read from standard input names no file.
struct job {
    std::size_t index = 0;
    std::string path;
    std::string problem;
};

// What the reader, the workers and the printer share. Jobs wait in `pending` until a worker takes
// them; results wait in `finished` until those before them are printed. The reader stays at most
// `window` images ahead of the printer, so an endless list costs no more memory than a short one.
class board {
public:
    explicit board(std::size_t window) : _window(window) {}

    // The reader's side. False once everything stops.
    bool add(std::string path, std::string problem = {}) {
        std::unique_lock lock(_m);
        _space.wait(lock, [&] { return _stopping || _issued - _printed < _window; });
        if (_stopping) return false;
        _pending.push_back({_issued++, std::move(path), std::move(problem)});
        _work.notify_one();
        _ready.notify_all();  // the progress line counts what has been read
        return true;
    }
    void endInput() {
        std::lock_guard lock(_m);
        _ended = true;
        _work.notify_all();
        _ready.notify_all();
    }

    // A worker's side. False when no image is left.
    bool take(job& j) {
        std::unique_lock lock(_m);
        _work.wait(lock, [&] { return _stopping || !_pending.empty() || _ended; });
        if (_stopping || _pending.empty()) return false;
        j = std::move(_pending.front());
        _pending.pop_front();
        return true;
    }
    void done(std::size_t index, result r) {
        std::lock_guard lock(_m);
        _finished.emplace(index, std::move(r));
        if (index == _printed) _ready.notify_all();
    }

    // The printer's side: the next result in input order. False when every one has been printed.
    bool next(result& r) {
        std::unique_lock lock(_m);
        _ready.wait(lock, [&] { return _finished.count(_printed) || (_ended && _printed == _issued); });
        const auto it = _finished.find(_printed);
        if (it == _finished.end()) return false;
        r = std::move(it->second);
        _finished.erase(it);
        ++_printed;
        _space.notify_all();
        return true;
    }

    // The output failed: no further image is started.
    void stop() {
        std::lock_guard lock(_m);
        _stopping = true;
        _work.notify_all();
        _space.notify_all();
        _ready.notify_all();
    }

    // Images read so far, and whether that is all of them.
    std::pair<std::size_t, bool> known() {
        std::lock_guard lock(_m);
        return {_issued, _ended};
    }

private:
    std::mutex _m;
    std::condition_variable _work, _ready, _space;
    std::deque<job> _pending;
    std::map<std::size_t, result> _finished;
    std::size_t _issued = 0, _printed = 0;
    const std::size_t _window;
    bool _ended = false, _stopping = false;
};

struct workerSetup {
    board* work;
    const vexa::prep::decodeSettings* decode;
    const modelSetup* model;
};

// One worker: its input tensor, its copy of the writable array and the decoding buffers stay with
// it from image to image; each node output of a pass is freed after its last use and, with the
// heap settings of main, stays in this thread's arena for the next node and the next pass.
template <class Network>
void* workerMain(void* arg) {
    const workerSetup& setup = *static_cast<const workerSetup*>(arg);
    const modelSetup& model = *setup.model;
    Network network;
    std::vector<float> values;
    vexa::tensor<float> input(model.inputShape, "", vexa::INIT_NONE);
    job j;
    while (setup.work->take(j)) {
        result r;
        r.file = j.path;
        try {
            std::string why;
            if (!j.problem.empty()) {
                r.error = j.problem;
            } else if (!model.decode(j.path, *setup.decode, values, why)) {
                r.error = why;
            } else if (!input.elements()) {
                r.error = "out of memory classifying image " + j.path + ".";
            } else {
                input.copyValues(values.data());
                r.probabilities.assign(static_cast<std::size_t>(model.tool.classes), 0.0f);
                float* const into[] = {r.probabilities.data()};
                vexa::model::copyResults sink(into, 1);
                vexa::model::runState run(sink, model.nodeCount);
                run.setResultName("the result of image " + j.path);
                // Only the result is read: each node output goes after its last use, and the next
                // node's output takes its memory while it is still in the caches.
                run.releaseOutputs(true);
                r.ok = run.guard([&] { return network.run(input, run); }) == vexa::model::exitOk;
                // The run has said why on standard error, as velmora does; the row points there.
                if (!r.ok) {
                    r.error = "the network failed on image " + j.path + " (the message above says why).";
                    r.reported = true;
                }
            }
        } catch (const std::bad_alloc&) {
            r.ok = false;
            r.error = "out of memory classifying image " + j.path + ".";
        }
        setup.work->done(j.index, std::move(r));
    }
    // No image is left for this worker: the free pages of the heap, its arena's among them, go
    // back to the system now, on its own thread, while the other workers finish their last
    // images. Left to the exit, the kernel frees every worker's pages on one thread after the last
    // result. Under AddressSanitizer the heap is the sanitizer's, and glibc's trim of its
    // own arenas, never set up, reads through a null pointer.
#if !defined(__SANITIZE_ADDRESS__)
    ::malloc_trim(0);
#endif
    return nullptr;
}

// Reads the paths from standard input, one a line.
struct readerSetup {
    board* work;
    bool failed = false;  // standard input could not be read to its end
};

inline bool isBlank(const std::string& line) {
    return line.find_first_not_of(" \t\r\v\f") == std::string::npos;
}

inline void* readerMain(void* arg) {
    readerSetup& setup = *static_cast<readerSetup*>(arg);
    std::size_t lineNumber = 0;
    std::string line;
    bool tooLong = false;
    const auto finishLine = [&]() {
        ++lineNumber;
        bool go = true;
        const std::string where = "line " + std::to_string(lineNumber) + " of standard input";
        if (tooLong)
            go = setup.work->add(line, where + " is longer than " + std::to_string(kMaxPathBytes) +
                                           " bytes, longer than any path.");
        else if (line.find('\0') != std::string::npos)
            go = setup.work->add(line, where + " holds a NUL byte, which no path can hold.");
        else if (!isBlank(line))
            go = setup.work->add(line);
        line.clear();
        tooLong = false;
        return go;
    };
    std::vector<char> buf(1 << 16);
    bool go = true, pending = false;
    while (go) {
        const ssize_t got = ::read(STDIN_FILENO, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            setup.failed = true;
            break;
        }
        if (got == 0) break;
        for (ssize_t i = 0; i < got && go; ++i) {
            if (buf[i] == '\n') {
                go = finishLine();
                pending = false;
                continue;
            }
            pending = true;
            if (line.size() < kMaxPathBytes) line += buf[i];
            else tooLong = true;
        }
    }
    if (go && pending) finishLine();  // a last line without its line end
    setup.work->endInput();
    return nullptr;
}

// Starts a thread with a stack large enough for the network's frames, whatever the process's
// default thread stack is.
inline bool startThread(pthread_t& thread, void* (*start)(void*), void* arg) {
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return false;
    const bool ok = ::pthread_attr_setstacksize(&attr, kWorkerStack) == 0 &&
                    ::pthread_create(&thread, &attr, start, arg) == 0;
    ::pthread_attr_destroy(&attr);
    return ok;
}

inline int cpusAvailable() {
    cpu_set_t cpus;
    if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) return CPU_COUNT(&cpus);
    const unsigned n = std::thread::hardware_concurrency();
    return n ? static_cast<int>(n) : 1;
}

// The progress line on standard error: images done of those known, images per second, the last
// image. Drawn only on a terminal, cut to its width, and cleared before anything else is printed.
class progressLine {
public:
    explicit progressLine(bool on) : _on(on), _start(std::chrono::steady_clock::now()) {}

    void show(std::size_t done, std::size_t known, bool complete, const std::string& file) {
        if (!_on) return;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
        char figures[96];
        std::snprintf(figures, sizeof figures, "%zu/%zu%s images, %.1f images/s", done, known, complete ? "" : "+",
                      seconds > 0 ? static_cast<double>(done) / seconds : 0.0);
        std::string text = figures;
        if (!file.empty()) text += ", " + vexa::show::escapeControls(file);
        struct winsize ws;
        const std::size_t width = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col - 1 : 79;
        // Cut at a character boundary: UTF-8 continuation bytes take no column.
        std::size_t columns = 0, cut = 0;
        for (; cut < text.size(); ++cut) {
            if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80 && ++columns > width) break;
        }
        text.resize(cut);
        std::fputs(("\r" + text + "\033[K").c_str(), stderr);
        std::fflush(stderr);
        _shown = true;
    }

    void clear() {
        if (!_shown) return;
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        _shown = false;
    }

private:
    bool _on;
    bool _shown = false;
    std::chrono::steady_clock::time_point _start;
};

// Where the results go: standard output as the program found it. Standard output itself (file
// descriptor 1) is pointed at /dev/null once the workers may start, because every pass of the
// network writes its operators' warnings there (MaxPool's on auto_pad), as velmora's run does,
// and they are no result.
inline std::FILE*& results() {
    static std::FILE* file = stdout;
    return file;
}

inline bool writeOut(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), results()) == text.size() && std::fflush(results()) == 0;
}

// Moves the results off file descriptor 1 (see results). False when that fails.
inline bool divertStandardOutput() {
    std::fflush(stdout);
    const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (copy < 0 || null < 0 || ::dup2(null, STDOUT_FILENO) < 0) return false;
    ::close(null);
    std::FILE* file = ::fdopen(copy, "w");
    if (!file) return false;
    results() = file;
    return true;
}

}  // namespace detail

// The whole program: its exit status.
template <class Network>
int classifyRun(const modelSetup& model, int argc, char** argv) {
    using namespace detail;
    const toolFacts& tool = model.tool;
    vexa::classify::options opts;
    std::string error;
    if (!vexa::classify::parseArguments(tool, argc, argv, opts, error)) {
        vexa::reportError(error);
        return kExitUsage;
    }
    if (opts.help || opts.version) {
        const bool ok = writeOut(opts.help ? vexa::classify::usageText(tool) : tool.program + " " + model.version + "\n");
        if (ok) return 0;
        vexa::reportError("Could not write to standard output.");
        return kExitFailure;
    }

    std::vector<std::string> labels = model.labels;
    if (!opts.labelsFile.empty()) {
        std::string text;
        if (!velmora::readWholeFile(opts.labelsFile, "labels file", text, kMaxLabelsBytes)) return kExitUsage;
        if (!vexa::show::parseLabels(text, opts.labelsFile, labels, error, static_cast<std::size_t>(tool.classes)) ||
            !vexa::classify::distinctLabels(labels, opts.labelsFile, error)) {
            vexa::reportError(error);
            return kExitUsage;
        }
    }

    auto format = opts.format;
    if (format == vexa::classify::outputFormat::automatic)
        format = ::isatty(STDOUT_FILENO) ? vexa::classify::outputFormat::table : vexa::classify::outputFormat::csv;
    const vexa::classify::tableLayout table(labels, opts.top);

    const int jobs = opts.jobs ? opts.jobs : cpusAvailable();
    const std::size_t workers =
        opts.fromStdin ? static_cast<std::size_t>(jobs) : std::min<std::size_t>(jobs, opts.images.size());

    if (!divertStandardOutput()) {
        vexa::reportError("Could not set up standard output for the results.");
        return kExitFailure;
    }

    // Every buffer from the heap and none given back: a worker's next node and next pass find the
    // pages of its last ones in its own arena, instead of mapping and faulting them in again.
    ::mallopt(M_MMAP_MAX, 0);
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    ::mallopt(M_TOP_PAD, 64 << 20);
    ::mallopt(M_ARENA_MAX, static_cast<int>(workers) + 2);

    // Never destroyed: a reader still waiting on standard input when the output fails keeps it.
    // The paths of the command line are all added before anything is printed, so only the reader
    // of standard input is held back.
    // Held by a static pointer, so that it stays reachable (it is not a leak) until the process ends.
    static board* const shared = new board(opts.fromStdin ? std::max<std::size_t>(64, 4 * workers) : SIZE_MAX);
    board& work = *shared;
    const workerSetup setup{&work, &opts.decode, &model};
    std::vector<pthread_t> threads;
    for (std::size_t i = 0; i < workers; ++i) {
        pthread_t t;
        if (!startThread(t, workerMain<Network>, const_cast<workerSetup*>(&setup))) break;
        threads.push_back(t);
    }
    if (threads.empty()) {
        vexa::reportError("Could not start a worker thread.");
        return kExitFailure;
    }

    readerSetup reader{&work};
    pthread_t readerThread{};
    const bool readerStarted = opts.fromStdin && startThread(readerThread, readerMain, &reader);
    if (opts.fromStdin && !readerStarted) {
        vexa::reportError("Could not start the thread that reads standard input.");
        work.endInput();
    }
    if (!opts.fromStdin) {
        // All of them at once: the window never blocks the only thread that prints.
        for (const std::string& image : opts.images)
            if (!work.add(image)) break;
        work.endInput();
    }

    int status = 0;
    progressLine progress(::isatty(STDERR_FILENO) && !opts.quiet);
    bool outputOk = true;
    if (opts.header && format != vexa::classify::outputFormat::jsonl)
        outputOk = writeOut(format == vexa::classify::outputFormat::csv ? vexa::classify::csvHeader(labels)
                                                                          : table.header());
    std::size_t done = 0;
    {
        const auto [known, complete] = work.known();
        progress.show(0, known, complete, "");
    }
    result r;
    while (outputOk && work.next(r)) {
        ++done;
        std::string text;
        switch (format) {
        case vexa::classify::outputFormat::jsonl: text = vexa::classify::jsonRow(r, labels); break;
        case vexa::classify::outputFormat::table: text = table.row(r); break;
        default: text = vexa::classify::csvRow(r, labels); break;
        }
        progress.clear();
        if (!r.ok) {
            status = kExitFailure;
            if (!r.reported) vexa::reportError(vexa::show::escapeControls(r.error));
        }
        outputOk = writeOut(text);
        const auto [known, complete] = work.known();
        progress.show(done, known, complete, r.file);
    }
    progress.clear();
    if (!outputOk) {
        vexa::reportError("Could not write to standard output.");
        work.stop();
        status = kExitFailure;
    }
    for (pthread_t t : threads) ::pthread_join(t, nullptr);
    if (readerStarted) {
        if (outputOk) ::pthread_join(readerThread, nullptr);
        else ::pthread_detach(readerThread);
    }
    if (outputOk && reader.failed) {
        vexa::reportError("Could not read the image paths from standard input.");
        status = kExitFailure;
    }
    return status;
}

// main of a classify tool.
template <class Network>
int classifyMain(const modelSetup& model, int argc, char** argv) {
    try {
        return classifyRun<Network>(model, argc, argv);
    } catch (const std::bad_alloc&) {
        vexa::reportError("out of memory; the results so far have been printed.");
        return detail::kExitFailure;
    }
}

}  // namespace vexa::classify
