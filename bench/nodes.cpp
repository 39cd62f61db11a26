// Where a warm network pass spends its time: each node's wall time (operator work and its
// output's allocation), as the median over repeated passes, listed with the node's share of the
// pass and the node kinds' totals. Figures only.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "clock.h"
#include "frame.h"
#include "velmora_graph.h"

namespace {

struct nodeTimes {
    std::string name, op, operands;
    std::vector<double> ms;
    std::vector<int64_t> shape;
};

std::vector<nodeTimes> nodes;
double last = 0.0;

using bench::median;
using bench::nowMs;

}  // namespace

namespace vexa { namespace model {
void observeConstant(int, const char*, const void*, const tensor<float>&) { last = nowMs(); }
void observeConstant(int, const char*, const void*, const tensor<long>&) { last = nowMs(); }
void observeNode(int index, const char* name, const char* op, const char* operands, const tensor<float>& out) {
    const double now = nowMs();
    if (nodes.size() < static_cast<size_t>(index)) nodes.resize(index);
    nodeTimes& n = nodes[index - 1];
    if (n.name.empty()) {
        n.name = name, n.op = op, n.operands = operands;
        for (int64_t d : out.shape()) n.shape.push_back(d);
    }
    n.ms.push_back(now - last);
    last = nowMs();
}
} }

int main(int argc, char** argv) {
    const int passes = argc > 1 ? std::atoi(argv[1]) : 15;
    const int top = argc > 2 ? std::atoi(argv[2]) : 40;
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
        else for (nodeTimes& n : nodes) n.ms.clear();  // the first pass pages everything in
    }
    std::cout.rdbuf(report);
    ::unlink("dense.out");
    ::rmdir(dir);

    const double pass = median(passMs);
    std::vector<std::pair<double, const nodeTimes*>> order;
    std::map<std::string, double> byOp;
    double sum = 0.0;
    for (const nodeTimes& n : nodes) {
        const double m = median(n.ms);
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
    return 0;
}
