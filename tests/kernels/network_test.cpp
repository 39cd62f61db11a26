// The whole network on the sample input, once through the reference loops and once through the
// fast kernels: every one of the 132 node outputs must have the same shape and the same bits.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "check.h"
#include "core/tensor"
#include "kernels/dispatch"
#include "observe.h"

int velmora_model(int argc, char** argv);

namespace {

struct nodeOutput {
    int index;
    std::string name, op;
    std::vector<vexa::INDEX> shape;
    std::vector<float> values;
};

// Where the observation hooks deliver: the reference run records every output, the fast run
// compares each output with the recorded one as it appears (so only one run is held in memory).
std::vector<nodeOutput>* recorded = nullptr;
const std::vector<nodeOutput>* expected = nullptr;
std::vector<std::string>* mismatches = nullptr;
int seen = 0;

std::string shapeText(const std::vector<vexa::INDEX>& s) {
    std::string t = "(";
    for (size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
    return t + ")";
}

void compareNode(int index, const char* name, const vexa::tensor<float>& t) {
    ++seen;
    if (static_cast<size_t>(index - 1) >= expected->size()) {
        mismatches->push_back("node " + std::to_string(index) + " " + name + " has no reference output");
        return;
    }
    const nodeOutput& want = (*expected)[index - 1];
    if (want.name != name || want.shape != t.shape()) {
        mismatches->push_back("node " + std::to_string(index) + " " + name + " " + shapeText(t.shape()) +
                              ", reference node " + want.name + " " + shapeText(want.shape));
        return;
    }
    const float* e = t.elements();
    if (!e && !want.values.empty()) {
        mismatches->push_back("node " + std::to_string(index) + " " + name + " has no elements");
        return;
    }
    const auto where = [&](int64_t i) {
        std::string at;
        for (size_t k = want.shape.size(), rest = static_cast<size_t>(i); k-- > 0; rest /= want.shape[k])
            at = std::to_string(rest % want.shape[k]) + (at.empty() ? "" : ", ") + at;
        return "element (" + at + ")";
    };
    const std::string bad = kt::firstMismatch(
        e, want.values.data(), static_cast<int64_t>(want.values.size()), where,
        "node " + std::to_string(index) + " " + want.op + " " + name + " " + shapeText(want.shape));
    if (!bad.empty()) mismatches->push_back(bad);
}

// Runs velmora_model on the sample input in a fresh directory (it writes "dense.out" there).
int runNetwork() {
    char dirTemplate[] = "/tmp/vexa-network-XXXXXX";
    const char* dir = ::mkdtemp(dirTemplate);
    char cwd[4096];
    if (!dir || !::getcwd(cwd, sizeof cwd) || ::chdir(dir) != 0) std::abort();
    std::string program = "velmora", input = VEXA_SAMPLE_INPUT;
    char* argv[] = {program.data(), input.data(), nullptr};
    testing::internal::CaptureStdout();
    const int status = velmora_model(2, argv);
    testing::internal::GetCapturedStdout();
    std::remove("dense.out");
    if (::chdir(cwd) != 0 || ::rmdir(dir) != 0) std::abort();
    return status;
}

TEST(Network, FastKernelsGiveTheReferenceBitsAtEveryNode) {
    std::vector<nodeOutput> reference;
    vexa::kernels::setReferenceOnly(true);
    recorded = &reference;
    ASSERT_EQ(runNetwork(), 0);
    recorded = nullptr;
    vexa::kernels::setReferenceOnly(false);
    ASSERT_EQ(reference.size(), 132u);

    for (const int threads : kt::threadCounts()) {
        SCOPED_TRACE("threads " + std::to_string(threads));
        kt::setThreads(threads);
        std::vector<std::string> bad;
        expected = &reference, mismatches = &bad, seen = 0;
        ASSERT_EQ(runNetwork(), 0);
        expected = nullptr, mismatches = nullptr;
        EXPECT_EQ(seen, 132);
        EXPECT_TRUE(bad.empty()) << bad.size() << " node outputs differ; the first: " << bad.front();
    }
}

}  // namespace

namespace vexa {
namespace model {

void observeConstant(int, const char*, const void*, const tensor<float>&) {}
void observeConstant(int, const char*, const void*, const tensor<long>&) {}

void observeNode(int index, const char* name, const char* op, const char*, const tensor<float>& output) {
    if (recorded) {
        const float* e = output.elements();
        recorded->push_back({index, name, op, output.shape(),
                             e ? std::vector<float>(e, e + output.length()) : std::vector<float>()});
    } else if (expected) {
        compareNode(index, name, output);
    }
}

}  // namespace model
}  // namespace vexa
