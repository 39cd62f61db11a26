// The velmora executable on bad and odd inputs, one table row per situation. Each row runs the
// program in a fresh working directory that already holds a "dense.out" marker, and checks the
// exit status, the exact messages, and that a failed run leaves the directory as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/process.h"

using namespace vexa::testutil;

namespace {

namespace fs = std::filesystem;

const std::string kVelmora = VEXA_VELMORA;
constexpr long kInputValues = 1L * 256 * 256 * 3;
const std::string kMarker = "marker: an earlier result\n";

#ifdef VEXA_SANITIZED_BUILD
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Values like pixel data, `perLine` to a line, each line ended by `lineEnd`.
std::string values(long count, const std::string& lineEnd = "\n", int perLine = 3) {
    std::string s;
    s.reserve(static_cast<size_t>(count) * 5);
    for (long i = 0; i < count; ++i) {
        s += std::to_string((i * 37) % 256);
        s += (i + 1) % perLine ? " " : lineEnd;
    }
    return s;
}

// A file's contents as a digest (FNV-1a), read in pieces: the test process stays small, so the
// memory figure of the child it forks is the child's own.
std::string digest(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    uint64_t h = 1469598103934665603ull;
    uint64_t size = 0;
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        for (std::streamsize i = 0; i < in.gcount(); ++i) h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ull;
        size += static_cast<uint64_t>(in.gcount());
    }
    return std::to_string(size) + " bytes, digest " + std::to_string(h);
}

// What a directory holds: names with their kind and, for files, a digest of the contents.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        entries[rel] = e.is_directory() ? std::string("<dir>") : digest(e.path().string());
    }
    return entries;
}

std::string usageText() {
    return "\nUsage: " + kVelmora +
           " <datafile for input \"input_2\">\n\n"
           "This model has 1 input(s):\n"
           "\t 1. \"input_2\" (shape 1, 256, 256, 3):\n"
           "Output(s) will be written in file(s):\n"
           "\t 1. \"dense.out\" (shape 1, 5):\n";
}

std::string shortfall(const std::string& file, long got) {
    return "Error: input file " + file + " gave " + std::to_string(got) + " of the " + std::to_string(kInputValues) +
           " values needed; nothing was computed.\n";
}

std::string tooLarge(const std::string& file, long got) {
    return "Error: input file " + file + " gave " + std::to_string(got) + " of the " + std::to_string(kInputValues) +
           " values needed in its first 1073741824 bytes, where reading stops (a complete input is about 2 MB); "
           "nothing was computed.\n";
}

std::string notOpened(const std::string& file) { return "Error: Could not open file " + file + ".\n" + shortfall(file, 0); }

using runResult = processResult;

// Runs velmora with `args` in `dir`, under `limits`.
runResult runVelmora(const std::string& dir, const std::vector<std::string>& args, const resourceLimits& limits = {}) {
    std::vector<std::string> argv{kVelmora};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, dir, limits);
}

// How a row's run should end.
enum class ends {
    usage,        // status 1, usage text, nothing read or written
    notComputed,  // status 2: input unreadable or short
    computed,     // status 0: the network ran and "dense.out" was replaced
    notWritten,   // status 3: the network ran but "dense.out" could not be replaced
};

struct cliCase {
    const char* label;
    std::vector<std::string> args;
    std::function<void(const std::string& dir)> prepare;  // input files and other fixtures
    ends end;
    std::string err;        // exact standard error
    std::string out;        // exact standard output; for runs of the network, its first line
    long maxRssKiB = 0;     // when set, what the input adds to the child's peak resident memory
    bool needsUser = false;  // relies on permissions, which do not bind root
    resourceLimits limits = {};  // set in the child before velmora starts
};

auto file(const std::string& name, std::function<std::string()> content) {
    return [name, content](const std::string& dir) { spit(dir + "/" + name, content()); };
}

auto nothing() {
    return [](const std::string&) {};
}

std::string reading(const std::string& f) { return "reading file " + f + ".\n"; }

// Binary bytes without digits, signs, points or blanks, then NUL bytes around a few values.
std::string garbage() {
    std::string s = "\x89PNG\x1a";
    uint32_t x = 12345;
    for (int i = 0; i < 4000; ++i) {
        x = x * 1103515245u + 12345u;
        const char c = static_cast<char>(x >> 24);
        if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == ' ' || (c >= '\t' && c <= '\r')) continue;
        s += c;
    }
    s += "\n";
    s += std::string("\0\0 1 2\n", 7);  // the line starts with NUL: nothing from it
    s += std::string("7 8\0 9\n", 7);   // two values, then the NUL ends the line
    return s;
}

// 100 MB on one line, no line feed: one value short of the input, each value followed by a long
// run of blanks. A reader that keeps the line in memory needs more than 100 MB.
constexpr long kLongLineBytes = 100'000'000;
void longLine(const std::string& dir) {
    const long count = kInputValues - 1;
    const long pad = kLongLineBytes / count;
    std::ofstream out(dir + "/long.txt", std::ios::binary);
    const std::string blanks(static_cast<size_t>(pad), ' ');
    for (long i = 0; i < count; ++i) {
        const std::string v = std::to_string(i % 256);
        out << v;
        out.write(blanks.data(), pad - static_cast<long>(v.size()));
    }
}

const std::string kFull = "in.txt";

const cliCase kCases[] = {
    // Usage: a file named like the option holds a full input, so a run would show in dense.out.
    {"NoArgument", {}, nothing(), ends::usage, "", usageText()},
    {"DashH", {"-h"}, file("-h", [] { return values(kInputValues); }), ends::usage, "", usageText()},
    {"DashHelp", {"-help"}, file("-help", [] { return values(kInputValues); }), ends::usage, "", usageText()},
    {"DashHx", {"-hx"}, file("-hx", [] { return values(kInputValues); }), ends::usage, "", usageText()},
    {"DashHWithFile", {"-h", kFull}, file(kFull, [] { return values(kInputValues); }), ends::usage, "", usageText()},
    // Not usage requests: file names.
    {"DoubleDashHelp", {"--help"}, nothing(), ends::notComputed, notOpened("--help"), ""},
    {"EmptyArgument", {""}, nothing(), ends::notComputed, notOpened(""), ""},
    {"MissingFile", {"absent.txt"}, nothing(), ends::notComputed, notOpened("absent.txt"), ""},
    {"Directory", {"indir"}, [](const std::string& d) { fs::create_directory(d + "/indir"); }, ends::notComputed,
     notOpened("indir"), ""},
    {"EmptyFile", {"empty.txt"}, file("empty.txt", [] { return std::string(); }), ends::notComputed,
     shortfall("empty.txt", 0), reading("empty.txt")},
    {"FewerValues", {"short.txt"}, file("short.txt", [] { return values(kInputValues - 1); }), ends::notComputed,
     shortfall("short.txt", kInputValues - 1), reading("short.txt")},
    {"BinaryGarbageAndNul", {"bin.dat"}, file("bin.dat", garbage), ends::notComputed, shortfall("bin.dat", 2),
     reading("bin.dat")},
    // Number notation: the count in the message shows what each line yielded. Words for infinity
    // and not-a-number, out-of-range values and other text end the line.
    {"CarriageReturnsAreBlanks", {"t.txt"}, file("t.txt", [] { return "1\r2\r3\r\n4\r\n"; }), ends::notComputed,
     shortfall("t.txt", 4), reading("t.txt")},
    {"Nan", {"t.txt"}, file("t.txt", [] { return "1 nan 2\nNaN 3\n"; }), ends::notComputed, shortfall("t.txt", 1),
     reading("t.txt")},
    {"Inf", {"t.txt"}, file("t.txt", [] { return "inf 1\n-inf 2\ninfinity 3\n"; }), ends::notComputed,
     shortfall("t.txt", 0), reading("t.txt")},
    {"OutOfRange", {"t.txt"}, file("t.txt", [] { return "1e39 1\n-1e39 2\n4 1e39 5\n"; }), ends::notComputed,
     shortfall("t.txt", 1), reading("t.txt")},
    {"Hex", {"t.txt"}, file("t.txt", [] { return "0x10 1\n"; }), ends::notComputed, shortfall("t.txt", 1),
     reading("t.txt")},  // "0", then "x10" is text
    {"Commas", {"t.txt"}, file("t.txt", [] { return "1,2,3\n"; }), ends::notComputed, shortfall("t.txt", 1),
     reading("t.txt")},
    {"PlusPoint", {"t.txt"}, file("t.txt", [] { return "+.5 1\n"; }), ends::notComputed, shortfall("t.txt", 2),
     reading("t.txt")},
    {"TrailingPoint", {"t.txt"}, file("t.txt", [] { return "5. 1\n"; }), ends::notComputed, shortfall("t.txt", 2),
     reading("t.txt")},
    // A number ends where its notation ends: 1.5, then .5, then 1.
    {"PointsRun", {"t.txt"}, file("t.txt", [] { return "1.5.5 1\n"; }), ends::notComputed, shortfall("t.txt", 3),
     reading("t.txt")},
    // Reading stops after 1 GiB: a file of NUL bytes has no line end to go on from, and /dev/zero
    // never ends.
    {"DevZero", {"/dev/zero"}, nothing(), ends::notComputed, tooLarge("/dev/zero", 0), reading("/dev/zero")},
    {"NegativeZero", {"t.txt"}, file("t.txt", [] { return "-0 1\n"; }), ends::notComputed, shortfall("t.txt", 2),
     reading("t.txt")},
    {"LongLine", {"long.txt"}, longLine, ends::notComputed, shortfall("long.txt", kInputValues - 1),
     reading("long.txt"), 16 * 1024},  // what the line may add: a sixth of its size
    // Runs of the network.
    {"SurplusValues", {kFull}, file(kFull, [] { return values(kInputValues + 30) + "text after\n"; }), ends::computed,
     "", reading(kFull)},
    {"CrLf", {kFull}, file(kFull, [] { return values(kInputValues, "\r\n"); }), ends::computed, "", reading(kFull)},
    {"OutputIsDirectory", {kFull},
     [](const std::string& d) {
         fs::remove(d + "/dense.out");
         fs::create_directory(d + "/dense.out");
         spit(d + "/dense.out/inside", kMarker);
         spit(d + "/" + kFull, values(kInputValues));
     },
     ends::notWritten, "Error: Could not open file dense.out to write.\n", reading(kFull)},
    {"ReadOnlyDirectory", {kFull},
     [](const std::string& d) {
         spit(d + "/" + kFull, values(kInputValues));
         ::chmod(d.c_str(), 0555);
     },
     ends::notWritten, "Error: Could not open file dense.out to write.\n", reading(kFull), 0, true},
    // ulimit -f 0: the write fails with an error line instead of SIGXFSZ killing the process.
    {"FileSizeLimit", {kFull}, file(kFull, [] { return values(kInputValues); }), ends::notWritten,
     "Error: Could not open file dense.out to write.\n", reading(kFull), 0, false, {{RLIMIT_FSIZE, 0}}},
};

// The sanitizer build runs the whole network once, in this row.
constexpr const char* kSanitizedNetworkRow = "SurplusValues";

class Velmora : public testing::TestWithParam<cliCase> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vexa-cli-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        _dir = tmpl;
        spit(_dir + "/dense.out", kMarker);
    }
    void TearDown() override {
        ::chmod(_dir.c_str(), 0755);
        fs::remove_all(_dir);
    }
    std::string _dir;
};

TEST_P(Velmora, ShowsWhatHappenedAndKeepsEarlierResult) {
    const cliCase& c = GetParam();
    const bool network = c.end == ends::computed || c.end == ends::notWritten;
    if (kSanitized && network && std::string(c.label) != kSanitizedNetworkRow)
        GTEST_SKIP() << "the sanitizer build runs the whole network once, in row " << kSanitizedNetworkRow;
    if (c.needsUser && ::geteuid() == 0)
        GTEST_SKIP() << "running as root: directory permissions do not stop root from writing";

    c.prepare(_dir);
    auto before = snapshot(_dir);
    const runResult r = runVelmora(_dir, c.args, c.limits);

    const int status[] = {1, 2, 0, 3};
    EXPECT_EQ(r.status, status[static_cast<int>(c.end)]);
    EXPECT_EQ(r.err, c.err);
    if (network) {
        EXPECT_EQ(r.out.substr(0, c.out.size()), c.out);
        if (c.end == ends::computed || std::string(c.label) == "OutputIsDirectory") {
            EXPECT_NE(r.out.find("writing file dense.out.\n"), std::string::npos) << r.out;
        }
    } else {
        EXPECT_EQ(r.out, c.out);
    }

    ::chmod(_dir.c_str(), 0755);
    auto after = snapshot(_dir);
    if (c.end == ends::computed) {
        // Only dense.out changed: a new result replaced the marker, and no temporary file is left.
        ASSERT_TRUE(after.count("dense.out"));
        const std::string result = slurp(_dir + "/dense.out");
        EXPECT_NE(result, kMarker);
        EXPECT_FALSE(result.empty());
        after["dense.out"] = before["dense.out"];
    }
    EXPECT_TRUE(after == before) << "the working directory changed";

    if (c.maxRssKiB) {
        // The same program on a file of three values gives the fixed part of the peak (the heap
        // set-up, a sanitizer's shadow memory); what the long line adds must stay small. A long
        // read also lets the helpers fault in the head of the heap (4 MiB), which a run that
        // fails at once may end before.
        spit(_dir + "/three.txt", "1 2 3\n");
        const runResult small = runVelmora(_dir, {"three.txt"});
        EXPECT_EQ(small.status, 2);
        const long added = r.maxRssKiB - small.maxRssKiB;
        std::printf("velmora on a %ld MB line: peak resident memory %ld KiB; on a file of three values %ld KiB; "
                    "the line adds %ld KiB (limit %ld KiB)\n",
                    kLongLineBytes / 1000000, r.maxRssKiB, small.maxRssKiB, added, c.maxRssKiB);
        EXPECT_LT(added, c.maxRssKiB);
#ifndef VEXA_SANITIZED_BUILD  // a sanitizer's shadow memory alone comes near this bound
        EXPECT_LT(r.maxRssKiB, kLongLineBytes / 2 / 1024);
#endif
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, Velmora, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<cliCase>& info) { return info.param.label; });

}  // namespace
