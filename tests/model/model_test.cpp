// The model program: the constants and every node output of one run on the sample input, seen
// through the observation hooks, and full runs of the executable for exit statuses and messages.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <regex>
#include <numeric>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/files.h"
#include "core/tensor"
#include "embed.h"
#include "frame.h"
#include "observe.h"
#include "velmora_graph.h"
#include "weights.h"

// Tests the network through one recorded in-process run, a second one that releases its outputs,
// the run's bookkeeping on its own, and the executable as a child process. The observation hooks
// defined here append to the runSeen that current points at, so current must be set before the
// network is called. Each of the two runs is made once and kept in a static record, which the
// tests compare with the tables of velmora_graph.h. The Reshape node overwrites its target shape
// constant, so observedRun has to be the first network run in the process.
int velmora_model(int argc, char** argv);

using vexa::INDEX;

using namespace vexa::testutil;

namespace {

// Keeps both the address of the compiled-in array and the tensor's element pointer, so that a test
// can tell a wrapped array from a copied one.
struct constantSeen {
    int index;
    std::string arrayName, tensorName;
    const void* array;
    const void* elements;
    std::vector<INDEX> shape;
    INDEX length;
    bool isLong;
};

// Copies of what the hook was given, because the output tensor itself may lose its elements later
// in the run. An operand left out of the call stays in the list as an empty string.
struct nodeSeen {
    int index;
    std::string name, op;
    std::vector<std::string> operands;
    std::vector<INDEX> shape;
    bool finite;
    std::vector<float> values;  // kept for the small head outputs only
};

// nodes is in the order of execution and byName maps a node name to its position there. The
// pointers in outputs belong to the run and are followed only inside the hook, while the network
// is still executing.
struct runSeen {
    std::vector<constantSeen> constants;
    std::vector<nodeSeen> nodes;
    std::map<std::string, size_t> byName;
    std::vector<long> startAtStart, startBeforeReshape, startAfterReshape, startAtEnd;
    // Stays -1 until the network has returned.
    int status = -1;
    // Each node output as the run holds it, and at the last node which of them still had elements.
    std::vector<const vexa::tensor<float>*> outputs;
    // Same order as outputs, filled in one go when the last node reports.
    std::vector<bool> liveAtLastNode;
};

// The record being filled. The hooks use it without a null check, so it is set around each network
// call and cleared afterwards.
runSeen* current = nullptr;

// Keeps empty parts: "x,w," gives "x", "w" and "", while an empty string gives no parts at all.
std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep)) parts.push_back(part);
    // getline reports no part after a trailing separator, so the empty one is added by hand. The
    // bias test in NodeCountsPerOperator and the line check of the memory test rely on it.
    if (!s.empty() && s.back() == sep) parts.push_back("");
    return parts;
}

// A copy of the constant as it is at this moment, because Reshape changes the array in place.
std::vector<long> startValues() {
    return {xception_block14_sepconv2_act_Relu_0_reshape_start[0], xception_block14_sepconv2_act_Relu_0_reshape_start[1]};
}

// The graph's tables, as generated from tools/network.py into velmora_graph.h.
struct listing {
    struct constant { std::string name, dtype; std::vector<INDEX> shape; };
    struct node { std::string op, name; std::vector<INDEX> shape; std::vector<std::string> operands; };
    std::vector<constant> constants;
    std::vector<node> nodes;
};

// Built on the first call and kept. The tables' raw pointers and comma-separated operands become
// vectors and strings that compare directly with what the hooks record.
const listing& networkListing() {
    static listing l = [] {
        listing r;
        for (const velmora::constantInfo& c : velmora::constants)
            r.constants.push_back({c.name, c.isLong ? "int64" : "float32", {c.shape, c.shape + c.rank}});
        for (const velmora::nodeInfo& n : velmora::nodes)
            r.nodes.push_back({n.op, n.name, {n.shape, n.shape + n.rank}, split(n.operands, ',')});
        return r;
    }();
    return l;
}

// mkdtemp writes the chosen name over the X's, so the template must be a writable array. An empty
// string means failure, and the callers check for it.
std::string makeTempDir() {
    char tmpl[] = "/tmp/vexa-model-test-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return d ? d : "";
}

// Whether [p, p + n) lies in a mapping of this process with the given write permission.
bool mappedWith(const void* p, size_t n, bool writable) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    // The range must lie in one mapping: if it starts in one and runs on into the next, the answer
    // is false even when both have the wanted permission.
    const auto a = reinterpret_cast<uintptr_t>(p);
    while (std::getline(maps, line)) {
        uintptr_t lo = 0, hi = 0;
        char perms[5] = {};
        // A line starts like "7f00-7f20 r--p", with w or - as the second permission character.
        // Lines that do not parse are skipped.
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &lo, &hi, perms) != 3) continue;
        if (a >= lo && a < hi) return a + n <= hi && (perms[1] == 'w') == writable;
    }
    return false;
}

// One in-process run of the network on the sample input, shared by the tests of this process.
const runSeen& observedRun() {
    // The static is initialised by the first test that asks for it. Set-up failures abort, since
    // no later test could use a half-made record.
    static runSeen run = [] {
        runSeen r;
        current = &r;
        const std::string dir = makeTempDir();
        char cwd[4096];
        // The model writes dense.out to the working directory, so the run moves to an empty one.
        // The sample path is opened after the move, so it has to be absolute.
        if (!::getcwd(cwd, sizeof cwd) || dir.empty() || ::chdir(dir.c_str()) != 0) std::abort();
        r.startAtStart = startValues();
        // argv needs writable characters, which a std::string provides and a literal does not.
        std::string program = "velmora", input = VEXA_SAMPLE_INPUT;
        char* argv[] = {program.data(), input.data(), nullptr};
        // Keeps the run's messages out of the test program's own output.
        testing::internal::CaptureStdout();
        r.status = velmora_model(2, argv);
        testing::internal::GetCapturedStdout();
        r.startAtEnd = startValues();
        // rmdir only removes an empty directory, so the result file has to go first.
        std::remove("dense.out");
        if (::chdir(cwd) != 0 || ::rmdir(dir.c_str()) != 0) std::abort();
        // r is local to this lambda, so its address must not stay behind in current.
        current = nullptr;
        return r;
    }();
    return run;
}

// The same network as the batch classifier runs it: the result into a buffer, each node output
// released after its last use.
const runSeen& releasingRun() {
    static runSeen run = [] {
        runSeen r;
        current = &r;
        // Channels come last here: 256 * 256 * 3 = 196608 values, the count that the messages
        // about short inputs name.
        vexa::tensor<float> input({1, 256, 256, 3}, "");
        if (!input.read(VEXA_SAMPLE_INPUT)) std::abort();
        float probabilities[5] = {};
        float* const into[] = {probabilities};
        vexa::model::copyResults sink(into, 1);
        vexa::model::runState state(sink, velmora::nodeCount);
        // Has to be set before the network runs, since outputs are let go as the nodes finish.
        state.releaseOutputs(true);
        // Calls the network without the program around it, so no dense.out appears and no change
        // of directory is needed.
        r.status = velmora_network(input, state);
        current = nullptr;
        return r;
    }();
    return run;
}

}  // namespace

namespace vexa {
namespace model {

// array is the address the graph passed and t.elements() the one the tensor works with; both are
// kept for the comparison in WrapTheirArraysInCreationOrder.
void observeConstant(int index, const char* name, const void* array, const tensor<float>& t) {
    current->constants.push_back({index, name, t.name(), array, t.elements(), t.shape(), t.length(), false});
}

// The overload for integer constants; the true at the end is how the tests tell them from weights.
void observeConstant(int index, const char* name, const void* array, const tensor<long>& t) {
    current->constants.push_back({index, name, t.name(), array, t.elements(), t.shape(), t.length(), true});
}

// Called after each node with its output. An output without elements skips the scan and the copy,
// so finite stays true and values stays empty.
void observeNode(int index, const char* name, const char* op, const char* operands, const tensor<float>& output) {
    nodeSeen n{index, name, op, split(operands, ','), output.shape(), true, {}};
    const float* e = output.elements();
    for (INDEX i = 0; e && i < output.length(); ++i) n.finite = n.finite && std::isfinite(e[i]);
    // The limit just admits the reshaped {1, 2048} features and the five probabilities, and keeps
    // the large feature maps from being copied.
    if (e && output.length() <= 2048) n.values.assign(e, e + output.length());
    // The Transpose is the last node before the Reshape, so these two snapshots bracket the moment
    // when the constant changes.
    if (n.name == "xception_block14_sepconv2_act_Relu_0_transpose") current->startBeforeReshape = startValues();
    if (n.name == "xception_block14_sepconv2_act_Relu_0_reshape") current->startAfterReshape = startValues();
    // The size before push_back is the position this node is about to get.
    current->byName[n.name] = current->nodes.size();
    current->nodes.push_back(n);
    // Every earlier output is still in scope at the last node (the segments call one another).
    current->outputs.push_back(&output);
    // Node indices count from 1, so the last one equals nodeCount. A null element pointer marks an
    // output that has been released.
    if (static_cast<size_t>(index) == velmora::nodeCount)
        for (const tensor<float>* t : current->outputs) current->liveAtLastNode.push_back(t->elements() != nullptr);
}

}  // namespace model
}  // namespace vexa

namespace {

TEST(ModelGraph, NodesRunInOrderWithTheirOperatorsOperandsAndShapes) {
    const runSeen& run = observedRun();
    EXPECT_EQ(run.status, 0);
    const listing& net = networkListing();
    // Fatal checks, because the loop below indexes both lists with the same i.
    ASSERT_EQ(net.nodes.size(), 132u);
    ASSERT_EQ(run.nodes.size(), 132u);
    for (size_t i = 0; i < run.nodes.size(); ++i) {
        const nodeSeen& n = run.nodes[i];
        SCOPED_TRACE(n.name);
        EXPECT_EQ(n.index, static_cast<int>(i + 1));
        EXPECT_EQ(n.name, net.nodes[i].name);
        EXPECT_EQ(n.op, net.nodes[i].op);
        EXPECT_EQ(n.operands, net.nodes[i].operands);
        EXPECT_EQ(n.shape, net.nodes[i].shape);  // what the operators produced
    }
}

// Sorts the convolutions by name and bias, so a convolution that lost or gained a bias shows up as
// a wrong count.
TEST(ModelGraph, NodeCountsPerOperator) {
    const runSeen& run = observedRun();
    std::map<std::string, int> counts;
    int stem = 0, shortcut = 0, depthwise = 0, pointwise = 0;
    for (const nodeSeen& n : run.nodes) {
        ++counts[n.op];
        if (n.op != "Conv") continue;
        // A missing bias leaves a trailing comma in the operand string, which split turns into an
        // empty third operand.
        const bool noBias = n.operands.size() == 3 && n.operands[2].empty();
        // rfind with position 0 is a starts-with test. The name prefixes are tried before the
        // bias, so stem and shortcut convolutions never count as depthwise or pointwise.
        if (n.name.rfind("block1_conv", 0) == 0) ++stem;
        else if (n.name.rfind("conv2d", 0) == 0) ++shortcut;
        else if (noBias && n.name.back() == '0') ++depthwise;
        else if (!noBias && n.name.back() == '1') ++pointwise;
    }
    // The counts add up to the 132 nodes, and the 74 convolutions are the 2 + 4 + 34 + 34 checked
    // below.
    const std::map<std::string, int> expected = {{"Conv", 74}, {"Relu", 35}, {"Add", 13},
                                                 {"MaxPool", 4}, {"Transpose", 2}, {"GlobalAveragePool", 1},
                                                 {"Reshape", 1}, {"MatMul", 1}, {"Softmax", 1}};
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(stem, 2);
    EXPECT_EQ(shortcut, 4);
    EXPECT_EQ(depthwise, 34);
    EXPECT_EQ(pointwise, 34);
}

// Covers twelve of the thirteen Add nodes, those whose two operands are both node outputs. Equal
// shapes mean that no broadcasting takes part in them.
TEST(ModelGraph, ShortcutAdditionsJoinEqualShapes) {
    const runSeen& run = observedRun();
    struct addCase { const char* name; std::vector<INDEX> shape; };
    const std::vector<INDEX> middle = {1, 728, 16, 16};
    const addCase cases[] = {{"Add12", {1, 128, 63, 63}}, {"Add11", {1, 256, 32, 32}}, {"Add10", middle},
                             {"Add9", middle}, {"Add8", middle}, {"Add7", middle}, {"Add6", middle},
                             {"Add5", middle}, {"Add4", middle}, {"Add3", middle}, {"Add2", middle},
                             {"Add1", {1, 1024, 8, 8}}};
    for (const addCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run.byName.count(c.name), 1u);
        const nodeSeen& add = run.nodes[run.byName.at(c.name)];
        ASSERT_EQ(add.operands.size(), 2u);
        for (const std::string& operand : add.operands) {
            // byName holds nodes only, so an operand that is a constant fails here. The check is
            // fatal because at() would throw on the next line.
            ASSERT_EQ(run.byName.count(operand), 1u) << operand << " is not an earlier node";
            EXPECT_EQ(run.nodes[run.byName.at(operand)].shape, c.shape) << operand;
        }
        EXPECT_EQ(add.shape, c.shape);
    }
}

// Compares each constant with the generated table, then checks the totals, so a missing or resized
// array is noticed even if the table changed with it.
TEST(ModelConstants, WrapTheirArraysInCreationOrder) {
    const runSeen& run = observedRun();
    const listing& net = networkListing();
    ASSERT_EQ(run.constants.size(), 117u);
    ASSERT_EQ(net.constants.size(), 117u);
    EXPECT_EQ(run.constants[0].arrayName, "dense_kernel_0");
    EXPECT_EQ(run.constants[2].arrayName, "xception_block14_sepconv2_act_Relu_0_reshape_start");
    EXPECT_EQ(run.constants[116].arrayName, "block1_conv1_B_new");
    size_t bytes = 0, floats = 0;
    for (size_t i = 0; i < run.constants.size(); ++i) {
        const constantSeen& c = run.constants[i];
        SCOPED_TRACE(c.arrayName);
        EXPECT_EQ(c.index, static_cast<int>(i + 1));
        EXPECT_EQ(c.arrayName, net.constants[i].name);
        EXPECT_EQ(c.tensorName, c.arrayName);
        EXPECT_EQ(c.shape, net.constants[i].shape);
        // The INDEX{1} start makes the product run in INDEX rather than int.
        EXPECT_EQ(c.length, std::accumulate(c.shape.begin(), c.shape.end(), INDEX{1}, std::multiplies<INDEX>()));
        EXPECT_EQ(c.isLong, net.constants[i].dtype == "int64");
        EXPECT_EQ(c.elements, c.array) << "the tensor must point at the compiled-in array, not a copy";
        // Every array starts on a 64-byte boundary.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(c.array) % 64, 0u);
        const size_t size = c.length * (c.isLong ? sizeof(long) : sizeof(float));
        // Weights stay read-only; only the Reshape target shape is written at run time.
        EXPECT_TRUE(mappedWith(c.array, size, c.isLong));
        bytes += size;
        if (!c.isLong) floats += c.length;
    }
    // The totals agree: 20789933 floats take 83159732 bytes, and the two 8-byte longs of the
    // Reshape target add the other 16.
    EXPECT_EQ(bytes, 83159748u);
    EXPECT_EQ(floats, 20789933u);
    // sizeof works on the declared arrays themselves, so this checks their extents without the
    // tensors.
    EXPECT_EQ(sizeof(block5_sepconv1_depthwise_kernel_0) / sizeof(float), 6552u);
    EXPECT_EQ(sizeof(block14_sepconv21_W_new) / sizeof(float), 3145728u);
}

// The 0 copies the input's first dimension, 1, and the -1 is worked out from the remaining
// elements, 2048. The resolved values stay in the array after the run, so only the first run in a
// process starts from {0, -1}.
TEST(ModelConstants, ReshapeResolvesTheShapeConstantInPlace) {
    const runSeen& run = observedRun();
    EXPECT_EQ(run.startAtStart, (std::vector<long>{0, -1}));
    EXPECT_EQ(run.startBeforeReshape, (std::vector<long>{0, -1}));
    EXPECT_EQ(run.startAfterReshape, (std::vector<long>{1, 2048}));
    EXPECT_EQ(run.startAtEnd, (std::vector<long>{1, 2048}));
    const nodeSeen& reshape = run.nodes[run.byName.at("xception_block14_sepconv2_act_Relu_0_reshape")];
    EXPECT_EQ(reshape.shape, (std::vector<INDEX>{1, 2048}));
}

// velmora keeps every node output to the end; a caller that lets them go gets the same result with
// only the last node's operand and its output left at the end.
TEST(ModelResult, ReleasedOutputsGoAfterTheirLastUseAndChangeNoBit) {
    // observedRun is asked for first, so that it still meets the unresolved Reshape constant when
    // this test runs alone.
    const runSeen& kept = observedRun();
    const runSeen& released = releasingRun();
    EXPECT_EQ(released.status, 0);
    ASSERT_EQ(kept.liveAtLastNode.size(), 132u);
    ASSERT_EQ(released.liveAtLastNode.size(), 132u);
    for (size_t i = 0; i < 132; ++i) {
        SCOPED_TRACE(kept.nodes[i].name);
        EXPECT_TRUE(kept.liveAtLastNode[i]);
        // i counts from 0, so 130 and 131 are nodes 131 and 132.
        EXPECT_EQ(released.liveAtLastNode[i], i >= 130) << "the Softmax's operand and result stay, nothing else";
    }
    ASSERT_EQ(released.nodes.size(), 132u);
    // values is empty for outputs above 2048 elements, so a difference in one of those shows only
    // through the small outputs computed from it.
    for (size_t i = 0; i < 132; ++i) EXPECT_EQ(released.nodes[i].values, kept.nodes[i].values) << kept.nodes[i].name;
    ASSERT_EQ(released.nodes.back().values.size(), 5u);
}

// The hook has already scanned each output for NaN and infinity; here only its verdict is read.
TEST(ModelResult, ActivationsStayFiniteAndTheResultIsADistribution) {
    const runSeen& run = observedRun();
    for (const nodeSeen& n : run.nodes) EXPECT_TRUE(n.finite) << n.name;
    const nodeSeen& softmax = run.nodes.back();
    ASSERT_EQ(softmax.values.size(), 5u);
    float sum = 0, largest = 0;
    for (float p : softmax.values) {
        EXPECT_GE(p, 0.0f);
        sum += p;
        largest = std::max(largest, p);
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f);
    // The bounds on the largest probability hold for the default weights only, so they are checked
    // just when the environment says that those are built in.
    const char* defaults = std::getenv("VEXA_DEFAULT_WEIGHTS");
    if (defaults && std::string(defaults) == "1") {
        // The untrained default weights are scaled to give a clear but not certain answer.
        EXPECT_GT(largest, 0.3f);
        EXPECT_LT(largest, 0.95f);
    }
}

// Once the result is written, a run gives back the whole pages inside its buffers: they read as
// zeros from then on, while the partial pages at each end (where the allocator keeps its own data,
// and where neighbouring buffers begin) keep their values. Without a planned run nothing changes.
TEST(RunFrame, DiscardGivesBackOnlyTheWholePagesInsideEachBuffer) {
    const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    std::vector<vexa::tensor<float>> buffers;
    // With 4 KiB pages the first two buffers are smaller than a page, 1025 floats are one page and
    // 4 bytes, and the last buffer is 1 MiB and 12 bytes. Small ones must keep everything, large
    // ones lose their middle.
    for (INDEX n : {INDEX(10), INDEX(1000), INDEX(1025), INDEX(3 * 1024 + 7), INDEX(262144 + 3)})
        buffers.emplace_back(std::vector<INDEX>{1, n}, "b", vexa::INIT_NONE);
    // A nonzero fill, so that a page given back, which reads as zeros, can be told from one that
    // was kept.
    for (vexa::tensor<float>& t : buffers) std::fill(t.elements(), t.elements() + t.length(), 1.5f);
    const auto discard = [&] {
        vexa::model::discardContents({&buffers[0], &buffers[1], &buffers[2], &buffers[3], &buffers[4]});
    };

    discard();  // not planned: a test or benchmark calling the network
    for (const vexa::tensor<float>& t : buffers)
        EXPECT_EQ(std::count(t.elements(), t.elements() + t.length(), 1.5f), t.length());

    // The flag outlives this test, so it is cleared again right after the call.
    vexa::model::discardPlanned() = true;
    discard();
    vexa::model::discardPlanned() = false;
    INDEX zeros = 0;
    for (const vexa::tensor<float>& t : buffers) {
        const uintptr_t begin = reinterpret_cast<uintptr_t>(t.elements());
        const uintptr_t end = begin + sizeof(float) * static_cast<uintptr_t>(t.length());
        for (INDEX i = 0; i < t.length(); ++i) {
            const uintptr_t at = reinterpret_cast<uintptr_t>(t.elements() + i);
            // Rounds down to the start of the element's page; the mask works because page sizes
            // are powers of two.
            const uintptr_t from = at & ~(page - 1);
            // The whole page has to lie in the buffer. If a buffer starts 16 bytes into a
            // 4096-byte page, its first 1020 floats share that page with other data and keep 1.5.
            const bool inside = from >= begin && from + page <= end;
            ASSERT_EQ(t.elements()[i], inside ? 0.0f : 1.5f) << "buffer of " << t.length() << ", element " << i;
            zeros += inside;
        }
    }
    // Each end can hold back less than one page, so with 4 KiB pages more than 262144 - 2048 =
    // 260096 elements must have become zero.
    EXPECT_GT(zeros, 262144 - 2 * INDEX(page / sizeof(float)));  // the large buffer's pages did go
}

// Full runs of the executable, each in a fresh working directory.
struct processRun {
    // The exit status, or -1 if the process did not exit normally, for instance when a signal
    // ended it.
    int status;
    std::string out, err;
};

// Gives each test its own directory, where the executable leaves dense.out and its captured
// output, and removes it with everything in it afterwards.
class VelmoraRun : public testing::Test {
protected:
    void SetUp() override {
        dir = makeTempDir();
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    // args goes into a shell command as it is, so a path that may hold spaces has to bring its own
    // quotes. The output files are read before they are removed, which leaves the directory clean
    // for the next run.
    processRun run(const std::string& args) {
        const std::string cmd = "cd '" + dir + "' && '" VEXA_VELMORA "' " + args + " >stdout.txt 2>stderr.txt";
        const int raw = std::system(cmd.c_str());
        processRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir + "/stdout.txt"), slurp(dir + "/stderr.txt")};
        std::remove((dir + "/stdout.txt").c_str());
        std::remove((dir + "/stderr.txt").c_str());
        return r;
    }

    // The executable under a limit on its address space, set with setrlimit in the child.
    processRun runLimited(const std::string& input, rlim_t addressSpace) {
        const pid_t child = ::fork();
        // The limit is set between fork and exec: it carries over to the new program and leaves
        // the test process alone. The directory changes first, so that both output files land in
        // it. Statuses 120 to 122 tell a failed set-up from a failure of the program, and _exit
        // keeps the child from running the test program's exit handlers.
        if (child == 0) {
            const rlimit limit{addressSpace, addressSpace};
            if (::chdir(dir.c_str()) != 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(120);
            if (!std::freopen("stdout.txt", "w", stdout) || !std::freopen("stderr.txt", "w", stderr)) ::_exit(121);
            ::execl(VEXA_VELMORA, VEXA_VELMORA, input.c_str(), static_cast<char*>(nullptr));
            ::_exit(122);
        }
        int raw = 0;
        ::waitpid(child, &raw, 0);
        processRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(dir + "/stdout.txt"), slurp(dir + "/stderr.txt")};
        std::remove((dir + "/stdout.txt").c_str());
        std::remove((dir + "/stderr.txt").c_str());
        return r;
    }

    std::string dir;
};

// What a full run prints: the reader's line, MaxPool's note on each of the four pooling nodes
// (they set auto_pad), and the writer's line.
std::string fullRunOutput() {
    // Expects the lines in this exact order, which is the order in which the network reaches the
    // pooling nodes.
    std::string out = "reading file " VEXA_SAMPLE_INPUT ".\n";
    for (int block : {2, 3, 4, 13})
        out += "Warn: xception_block" + std::to_string(block) +
               "_sepconv2_bn_FusedBatchNormV3_0_pooling: auto_pad attribute is deprecated, it'll be ignored.\n";
    return out + "writing file dense.out.\n";
}

TEST_F(VelmoraRun, SampleInputGivesFiveProbabilities) {
    const processRun r = run("'" VEXA_SAMPLE_INPUT "'");
    EXPECT_EQ(r.status, vexa::model::exitOk);
    EXPECT_EQ(r.out, fullRunOutput());
    EXPECT_EQ(r.err, "");
    std::istringstream values(slurp(dir + "/dense.out"));
    std::vector<double> p;
    for (double v; values >> v;) p.push_back(v);
    ASSERT_EQ(p.size(), 5u);
    EXPECT_NEAR(std::accumulate(p.begin(), p.end(), 0.0), 1.0, 1e-5);
}

TEST_F(VelmoraRun, UnreadableInputComputesNothingAndKeepsTheOldResult) {
    spit(dir + "/dense.out", "old result");
    // Five numbers spread over three lines, the count named in the expected message; line breaks
    // separate values just as spaces do.
    spit(dir + "/short.txt", "0.5 0.25\n-1 1e-05\n0");
    struct inputCase { std::string file, out, err; };
    // A file that cannot be opened prints no reading line and gives two errors, while a short one
    // is announced first and gives one.
    const inputCase cases[] = {
        {"missing.txt", "",
         "Error: Could not open file missing.txt.\n"
         "Error: input file missing.txt gave 0 of the 196608 values needed; nothing was computed.\n"},
        {"short.txt", "reading file short.txt.\n",
         "Error: input file short.txt gave 5 of the 196608 values needed; nothing was computed.\n"},
    };
    for (const inputCase& c : cases) {
        SCOPED_TRACE(c.file);
        const processRun r = run(c.file);
        EXPECT_EQ(r.status, vexa::model::exitBadInput);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // The earlier result survives because the program stops before it opens the output file.
        EXPECT_EQ(slurp(dir + "/dense.out"), "old result");
    }
}

TEST_F(VelmoraRun, UnwritableResultIsAFailure) {
    ASSERT_EQ(::mkdir((dir + "/dense.out").c_str(), 0755), 0);  // a directory cannot be replaced by the result
    const processRun r = run("'" VEXA_SAMPLE_INPUT "'");
    // The whole network has run by now, so standard output is that of a full run, including the
    // writing line printed before the open fails.
    EXPECT_EQ(r.status, vexa::model::exitWriteFailed);
    EXPECT_EQ(r.out, fullRunOutput());
    EXPECT_EQ(r.err, "Error: Could not open file dense.out to write.\n");
    ::rmdir((dir + "/dense.out").c_str());
}

// A run that cannot complete writes nothing: one report at most per node, then one line that names
// the first failing node and why, exit status 4, and the earlier result left as it was.
TEST_F(VelmoraRun, TooLittleMemoryFailsTheRunAndKeepsTheOldResult) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limits allow";
#endif
    // The last error line must match in full: a node with its number, operator and name, or one of
    // the two phases outside the nodes. The byte count is optional, since not every failed
    // allocation knows its size.
    const std::regex summary(
        "Error: (node [0-9]+ \\([A-Za-z]+ [A-Za-z0-9_]+\\)|the input|the set-up of the network) failed: "
        "out of memory( \\(allocating [0-9]+ bytes\\))?; dense.out was not written.");
    // Megabytes of address space: the input's buffer fails, or a node in the middle of the network;
    // with threads, also the start of the team's threads (their stacks) or an allocation in one of
    // them, which must fail the run as on one thread or leave it to fewer threads.
    int failed = 0;
    for (rlim_t megabytes : {100, 150, 200, 230, 260, 400, 600}) {
        SCOPED_TRACE(std::to_string(megabytes) + " MB");
        spit(dir + "/dense.out", "old result");
        // Shifting by 20 turns megabytes into bytes: 100 becomes 104857600.
        const processRun r = runLimited(VEXA_SAMPLE_INPUT, megabytes << 20);
        if (r.status == vexa::model::exitOk) continue;  // enough for this build: nothing to check
        ++failed;
        EXPECT_EQ(r.status, vexa::model::exitRunFailed) << r.err;
        EXPECT_EQ(slurp(dir + "/dense.out"), "old result");
        // The text ends with a line break, so split yields an empty last part, which is checked
        // and dropped. What then comes last is the summary line.
        std::vector<std::string> lines = split(r.err, '\n');
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines.back(), "");
        lines.pop_back();
        // At most one report for each of the 132 nodes, plus the summary.
        EXPECT_LE(lines.size(), 132u + 1u) << "more than one report per node";
        EXPECT_TRUE(std::regex_match(lines.back(), summary)) << lines.back();
        EXPECT_EQ(r.err.find("values needed"), std::string::npos) << "a failed allocation is not a short input";
        EXPECT_EQ(r.out.find("writing file"), std::string::npos);
    }
    // Guards the test itself: if nearly all seven limits were enough, the loop would have skipped
    // its checks.
    EXPECT_GE(failed, 2) << "the limits no longer make the run fail: lower them";
}

TEST_F(VelmoraRun, AResultThatIsNotANumberIsNotWritten) {
    spit(dir + "/dense.out", "old result");
    // Finite inputs whose products overflow: every probability becomes NaN.
    std::string values = "2e38";
    // Starts at 1 because the large value is already in place, which gives exactly the 196608
    // values needed, so the run is not refused as a short input.
    for (int i = 1; i < 196608; ++i) values += " 0.5";
    spit(dir + "/huge.txt", values);
    const processRun r = run("huge.txt");
    EXPECT_EQ(r.status, vexa::model::exitRunFailed);
    EXPECT_EQ(r.err, "Error: the result holds NaN or infinity (largest input magnitude 2e+38); dense.out was not written.\n");
    EXPECT_EQ(r.out.find("writing file"), std::string::npos);
    EXPECT_EQ(slurp(dir + "/dense.out"), "old result");
}

// The run's bookkeeping on its own, with a sink that records what it would deliver.
struct keptResults final : vexa::model::resultSink {
    // Counts tensors, not calls, so 0 means that no result got through.
    int delivered = 0;
    int deliver(const vexa::tensor<float>* const*, size_t count) override {
        delivered += static_cast<int>(count);
        return vexa::model::exitOk;
    }
};

TEST(RunState, ReportsOnePerNodeAndNamesTheFirstFailure) {
    // Each body plays the part of a network on a fresh runState, and err is the complete text
    // expected on standard error.
    struct failureCase {
        const char* label;
        std::function<int(vexa::model::runState&, vexa::tensor<float>&)> body;
        std::string err;
    };
    const failureCase cases[] = {
        {"an element-wise flood of reports",
         [](vexa::model::runState& run, vexa::tensor<float>& out) {
             run.nodeBegin(1, "first", "Relu");
             run.nodeDone(out);
             run.nodeBegin(2, "noisy", "Conv");
             // Only the first of these thousand reports is printed. Node 3 gets a line of its own,
             // but the summary still names node 2, where the trouble began.
             for (int i = 0; i < 1000; ++i) vexa::reportError("illegal tensor index " + std::to_string(i) + ".");
             run.nodeDone(out);
             run.nodeBegin(3, "next", "Add");
             vexa::reportError("tensor dimenions not appropriate for Add operator.");
             vexa::reportError("a second report of the same node");
             run.nodeDone(out);
             return run.finish({&out});
         },
         "Error: illegal tensor index 0.\n"
         "Error: tensor dimenions not appropriate for Add operator.\n"
         "Error: node 2 (Conv noisy) failed: illegal tensor index 0.; r.out was not written.\n"},
        {"a failed allocation",
         [](vexa::model::runState& run, vexa::tensor<float>& out) {
             run.nodeBegin(7, "big", "MaxPool");
             // The byte count passed with the report is what makes the summary say out of memory
             // and give the size, instead of repeating the text.
             vexa::reportError("Could not allocate memory for tensor.", 4096);
             run.nodeDone(vexa::NULL_TENSOR<float>());
             return run.finish({&out});
         },
         "Error: Could not allocate memory for tensor.\n"
         "Error: node 7 (MaxPool big) failed: out of memory (allocating 4096 bytes); r.out was not written.\n"},
        {"the empty tensor without a report",
         [](vexa::model::runState& run, vexa::tensor<float>& out) {
             run.nodeBegin(4, "quiet", "Reshape");
             // The empty tensor alone marks the node as failed, even though nothing was reported.
             run.nodeDone(vexa::NULL_TENSOR<float>());
             return run.finish({&out});
         },
         "Error: node 4 (Reshape quiet) failed: it returned no result; r.out was not written.\n"},
        {"an exception leaving the network",
         [](vexa::model::runState& run, vexa::tensor<float>&) -> int {
             run.nodeBegin(132, "Softmax", "Softmax");
             // Leaves the body without reaching finish, so guard has to turn it into the summary
             // and the exit status. The node begun last is the one named.
             throw std::invalid_argument("Reshaping failed");
         },
         "Error: node 132 (Softmax Softmax) failed: Reshaping failed; r.out was not written.\n"},
        {"running out of memory in a list",
         [](vexa::model::runState& run, vexa::tensor<float>&) -> int {
             run.nodeBegin(9, "grow", "Conv");
             // Reported as out of memory without a size, since bad_alloc carries none.
             throw std::bad_alloc();
         },
         "Error: node 9 (Conv grow) failed: out of memory; r.out was not written.\n"},
    };
    for (const failureCase& c : cases) {
        SCOPED_TRACE(c.label);
        keptResults sink;
        vexa::tensor<float> input({2}, "", vexa::INIT_VALUE, 1.0f);
        vexa::tensor<float> out({2}, "out", vexa::INIT_VALUE, 0.5f);
        testing::internal::CaptureStderr();
        int status;
        {
            // The inner scope ends the runState before the checks, so that the last one sees
            // whether its destructor has taken it off as this thread's report sink.
            vexa::model::runState run(sink, 3);
            run.addInput(input);
            run.setResultName("r.out");
            status = run.guard([&] { return c.body(run, out); });
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(status, vexa::model::exitRunFailed);
        EXPECT_EQ(sink.delivered, 0);
        EXPECT_EQ(vexa::threadReportSink(), nullptr) << "the run must remove itself as the report sink";
    }
}

// One bad element is enough to hold back the result, and the message then gives the largest input
// magnitude as a hint at the cause.
TEST(RunState, DeliversOnlyFiniteResults) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct resultCase { float value; float inputMagnitude; bool delivered; std::string err; };
    const resultCase cases[] = {
        {0.25f, 3.0f, true, ""},
        {nan, 2e38f, false, "Error: the result holds NaN or infinity (largest input magnitude 2e+38); r.out was not written.\n"},
        {-inf, -7.5f, false, "Error: the result holds NaN or infinity (largest input magnitude 7.5); r.out was not written.\n"},
    };
    for (const resultCase& c : cases) {
        SCOPED_TRACE(c.value);
        keptResults sink;
        vexa::tensor<float> input({3}, "", vexa::INIT_VALUE, 1.0f);
        // The other inputs are 1, so this one sets the magnitude. The case with -7.5 expects 7.5,
        // which shows that the absolute value is taken.
        input.elements()[1] = c.inputMagnitude;
        vexa::tensor<float> out({2}, "out", vexa::INIT_VALUE, 0.5f);
        // Only the second element changes, so a check that looked at the first alone would let the
        // bad results pass.
        out.elements()[1] = c.value;
        testing::internal::CaptureStderr();
        vexa::model::runState run(sink, 1);
        run.addInput(input);
        run.setResultName("r.out");
        const int status = run.finish({&out});
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(status, c.delivered ? vexa::model::exitOk : vexa::model::exitRunFailed);
        EXPECT_EQ(sink.delivered, c.delivered ? 1 : 0);
    }
}

}  // namespace
