// Where a warm network pass spends its time: each node's wall time (operator work and its
// output's allocation), as the median over repeated passes, listed with the node's share of the
// pass and the node kinds' totals. Then the scaling table: passes alternating 1 and T threads
// (every core unless given), each node's medians, its speed-up, and the bytes it moves (operands
// read, output written) as a rate at T threads, for the nodes that scale worse than 10x. Figures
// only.
//
//   bench_nodes [passes [slowest [threads]]]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "frame.h"
#include "kernels/parallel"
#include "velmora_graph.h"

namespace {

struct nodeTimes {
    std::string name, op, operands;
    std::vector<double> ms[3];  // the default passes, then the scaling passes at 1 and T threads
    std::vector<int64_t> shape;
    int64_t length = 0;
};

std::vector<nodeTimes> nodes;
std::map<std::string, int64_t> constantLength;
int slot = 0;
double last = 0.0;

using bench::median;
using bench::nowMs;

}  // namespace

namespace vexa { namespace model {
void observeConstant(int, const char* name, const void*, const tensor<float>& t) {
    constantLength[name] = static_cast<int64_t>(t.length()) * 4;
    last = nowMs();
}
void observeConstant(int, const char* name, const void*, const tensor<long>& t) {
    constantLength[name] = static_cast<int64_t>(t.length()) * 8;
    last = nowMs();
}
void observeNode(int index, const char* name, const char* op, const char* operands, const tensor<float>& out) {
    const double now = nowMs();
    if (nodes.size() < static_cast<size_t>(index)) nodes.resize(index);
    nodeTimes& n = nodes[index - 1];
    if (n.name.empty()) {
        n.name = name, n.op = op, n.operands = operands;
        for (int64_t d : out.shape()) n.shape.push_back(d);
        n.length = static_cast<int64_t>(out.length());
    }
    n.ms[slot].push_back(now - last);
    last = nowMs();
}
} }

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::atoi(argv[1]) : 15;
    const int top = argc > 2 ? std::atoi(argv[2]) : 40;
    const int threads = argc > 3 ? std::atoi(argv[3]) : static_cast<int>(std::thread::hardware_concurrency());
    vexa::model::prepareHeap(true, velmora::outputBytes);
    vexa::tensor<float> input({1, 256, 256, 3}, "");
    if (!input.read(VEXA_SAMPLE_INPUT)) return 1;
    char dir[] = "/tmp/vexa-bench-XXXXXX";
    if (!::mkdtemp(dir) || ::chdir(dir) != 0) return 1;
    std::streambuf* report = std::cout.rdbuf();
    std::ofstream devnull("/dev/null");
    std::cout.rdbuf(devnull.rdbuf());
    std::vector<double> passMs;
    for (int i = 0; i <= passes; ++i) {
        const double t0 = nowMs();
        if (velmora_network(input) != 0) return 1;
        if (i > 0) passMs.push_back(nowMs() - t0);
        else for (nodeTimes& n : nodes) n.ms[0].clear();  // the first pass pages everything in
    }
    // Scaling: 1 and T threads pass by pass, so both see the same state of a shared machine.
    std::vector<double> scaledMs[2];
    for (int i = 0; threads > 1 && i < 2 * passes; ++i) {
        slot = 1 + i % 2;
        vexa::kernels::setThreadCount(slot == 1 ? 1 : threads);
        const double t0 = nowMs();
        if (velmora_network(input) != 0) return 1;
        scaledMs[slot - 1].push_back(nowMs() - t0);
    }
    vexa::kernels::setThreadCount(0);
    std::cout.rdbuf(report);
    ::unlink("dense.out");
    ::rmdir(dir);

    const double pass = median(passMs);
    std::vector<std::pair<double, const nodeTimes*>> order;
    std::map<std::string, double> byOp;
    double sum = 0.0;
    for (const nodeTimes& n : nodes) {
        const double m = median(n.ms[0]);
        order.push_back({m, &n});
        byOp[n.op] += m;
        sum += m;
    }
    std::sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::printf("warm pass: median %.2f ms over %d passes (node medians sum to %.2f ms)\n", pass, passes, sum);
    for (auto& [op, ms] : byOp) std::printf("  %-18s %8.2f ms %5.1f %%\n", op.c_str(), ms, 100.0 * ms / sum);
    std::printf("slowest nodes:\n");
    for (int i = 0; i < top && i < static_cast<int>(order.size()); ++i) {
        const nodeTimes& n = *order[i].second;
        std::string shape;
        for (int64_t d : n.shape) {
            if (!shape.empty()) shape += 'x';
            shape += std::to_string(d);
        }
        std::printf("  %7.3f ms %5.1f %%  %-10s %-28s %s\n", order[i].first, 100.0 * order[i].first / sum, n.op.c_str(),
                    n.name.c_str(), shape.c_str());
    }
    if (threads <= 1) return 0;

    // Bytes a node moves: its operands (earlier outputs and constants) read once, its output written.
    std::map<std::string, int64_t> outputBytes;
    for (const nodeTimes& n : nodes) outputBytes[n.name] = n.length * 4;
    const auto bytesOf = [&](const nodeTimes& n) {
        int64_t bytes = n.length * 4;
        for (size_t at = 0; at <= n.operands.size();) {
            const size_t end = std::min(n.operands.find(',', at), n.operands.size());
            const std::string operand = n.operands.substr(at, end - at);
            if (outputBytes.count(operand)) bytes += outputBytes[operand];
            else if (constantLength.count(operand)) bytes += constantLength[operand];
            at = end + 1;
        }
        return bytes;
    };
    struct row {
        const nodeTimes* n;
        double t1, tN;
    };
    std::vector<row> rows;
    std::map<std::string, std::pair<double, double>> opScaled;
    double sum1 = 0.0, sumN = 0.0;
    for (const nodeTimes& n : nodes) {
        const row r{&n, median(n.ms[1]), median(n.ms[2])};
        rows.push_back(r);
        opScaled[n.op].first += r.t1, opScaled[n.op].second += r.tN;
        sum1 += r.t1, sumN += r.tN;
    }
    std::printf("\nscaling, 1 against %d threads (%d passes each, alternating): pass medians %.2f / %.2f ms = %.1fx "
                "(node medians %.2f / %.2f ms)\n",
                threads, passes, median(scaledMs[0]), median(scaledMs[1]), median(scaledMs[0]) / median(scaledMs[1]),
                sum1, sumN);
    for (auto& [op, t] : opScaled)
        std::printf("  %-18s %8.2f %8.2f ms %5.1fx\n", op.c_str(), t.first, t.second, t.first / t.second);
    // Worst first by the time lost to imperfect scaling at T threads (tN - t1 / T).
    std::sort(rows.begin(), rows.end(),
              [&](const row& a, const row& b) { return a.tN - a.t1 / threads > b.tN - b.t1 / threads; });
    std::printf("nodes scaling worse than 10x, by time lost (t%d - t1/%d):\n", threads, threads);
    std::printf("  %-10s %-28s %-16s %8s %8s %6s %8s %9s\n", "op", "node", "output", "t1 ms", "tN ms", "x", "MB",
                "GB/s @N");
    for (const row& r : rows) {
        if (r.t1 >= 10.0 * r.tN) continue;
        std::string shape;
        for (int64_t d : r.n->shape) {
            if (!shape.empty()) shape += 'x';
            shape += std::to_string(d);
        }
        const double mb = bytesOf(*r.n) / 1e6;
        std::printf("  %-10s %-28s %-16s %8.3f %8.3f %6.1f %8.2f %9.1f\n", r.n->op.c_str(), r.n->name.c_str(),
                    shape.c_str(), r.t1, r.tN, r.t1 / r.tN, mb, mb / r.tN);
    }
    return 0;
}
