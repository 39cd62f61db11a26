// Where a whole run's time goes beyond a warm pass: the executable's own run (its heap plan, the
// helpers, the input read, the nodes, the result file, the pages given back), timed from main,
// against the same nodes' medians in warm passes afterwards in the same process. Each node's
// excess in the first pass shows what a fresh process pays for: pages faulted on the computing
// thread, weights read from the page cache, cold caches; beside it, how far the helpers had faulted
// in the heap past the node's output when it ended (negative: behind the network). Figures only.
//
//   bench_firstpass [DATAFILE] [WARM_PASSES] [TOP]   (DATAFILE empty or left out: the sample)
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "clock.h"
#include "frame.h"
#include "velmora_graph.h"
#include "weights.h"

int velmora_model(int argc, char** argv);

namespace {

using bench::median;
using bench::nowMs;

struct node {
    std::string name, op;
    double firstEnd = 0.0;  // ms since main, in the first pass
    double first = 0.0;     // ms, in the first pass
    double ahead = 0.0;     // MiB the helpers had claimed past the end of the output, at its end
    std::vector<double> warm;
};

std::vector<node> nodes;
double last = 0.0;
double firstConstant = -1.0;  // when the first pass began wrapping constants: the read is done
int pass = 0;
double start = 0.0;

void constantReady() {
    last = nowMs();
    if (pass == 0 && firstConstant < 0.0) firstConstant = last - start;
}

}  // namespace

namespace vexa { namespace model {
void observeConstant(int, const char*, const void*, const tensor<float>&) { constantReady(); }
void observeConstant(int, const char*, const void*, const tensor<long>&) { constantReady(); }
void observeNode(int index, const char* name, const char* op, const char*, const tensor<float>& output) {
    const double now = nowMs();
    if (nodes.size() < static_cast<size_t>(index)) nodes.resize(index);
    node& n = nodes[index - 1];
    if (pass == 0) {
        n.name = name, n.op = op;
        n.first = now - last;
        n.firstEnd = now - start;
        const uintptr_t claimed = vexa::model::pageInShared().heapClaimed.load(std::memory_order_relaxed);
        const uintptr_t end = reinterpret_cast<uintptr_t>(output.elements() + output.length());
        n.ahead = (static_cast<double>(claimed) - static_cast<double>(end)) / (1 << 20);
    } else if (pass > 1) {  // the second pass faults in again the pages the first gave back
        n.warm.push_back(now - last);
    }
    last = nowMs();
}
} }

int main(int argc, char** argv) {
    start = nowMs();
    std::string file = argc > 1 && argv[1][0] ? argv[1] : VEXA_SAMPLE_INPUT;
    const int warmPasses = argc > 2 ? std::atoi(argv[2]) : 9;
    const int top = argc > 3 ? std::atoi(argv[3]) : 25;
    std::string absolute = file;
    if (file[0] != '/') {
        char cwd[4096];
        if (!::getcwd(cwd, sizeof cwd)) return 1;
        absolute = std::string(cwd) + "/" + file;
    }
    char dir[] = "/tmp/vexa-bench-XXXXXX";
    if (!::mkdtemp(dir) || ::chdir(dir) != 0) return 1;
    std::streambuf* report = std::cout.rdbuf();
    std::ofstream devnull("/dev/null");
    std::cout.rdbuf(devnull.rdbuf());

    // The first pass exactly as the executable's main runs it.
    char* args[] = {argv[0], absolute.data(), nullptr};
    vexa::model::planPageIn(vexa::model::prepareHeap(false, velmora::outputBytes), vexa_weights_begin, vexa_weights_end);
    if (velmora_model(2, args) != 0) return 1;
    const double firstDone = nowMs() - start;
    const double lastNode = nodes.empty() ? 0.0 : nodes.back().firstEnd;
    vexa::model::discardPlanned() = false;
    std::vector<double> warmTotals;
    for (pass = 1; pass <= warmPasses + 1; ++pass) {
        const double t0 = nowMs();
        if (velmora_model(2, args) != 0) return 1;
        if (pass > 1) warmTotals.push_back(nowMs() - t0);
    }
    std::cout.rdbuf(report);
    ::unlink("dense.out");
    ::rmdir(dir);

    double firstSum = 0.0, warmSum = 0.0;
    std::vector<std::pair<double, const node*>> excess;
    for (const node& n : nodes) {
        const double w = median(n.warm);
        firstSum += n.first, warmSum += w;
        excess.push_back({n.first - w, &n});
    }
    std::sort(excess.begin(), excess.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::printf("first pass, ms from main: input read by %.2f, last node at %.2f, result written and pages given back by %.2f\n",
                firstConstant, lastNode, firstDone);
    std::printf("nodes: first pass %.2f ms, warm medians %.2f ms (%d passes; whole warm run with its read %.2f ms): excess %.2f ms\n",
                firstSum, warmSum, warmPasses, median(warmTotals), firstSum - warmSum);
    std::printf("largest excess:\n");
    for (int i = 0; i < top && i < static_cast<int>(excess.size()); ++i) {
        const node& n = *excess[i].second;
        std::printf("  %+7.3f ms  first %7.3f  warm %7.3f  ends at %7.2f  helpers %+7.1f MiB ahead  %-10s %s\n",
                    excess[i].first, n.first, median(n.warm), n.firstEnd, n.ahead, n.op.c_str(), n.name.c_str());
    }
    return 0;
}
