// Tensor text format: the reader's notation and line rules, its messages and progress lines, the
// writer's number formatting, and the atomic replacement of the target file.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/tensor"

#include "common/files.h"

using vexa::INDEX;
using vexa::tensor;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

using namespace vexa::testutil;

namespace {

constexpr float kUntouched = 42.0f;

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string hexBits(float v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", std::bit_cast<uint32_t>(v));
    return buf;
}

// Each test works in a fresh directory of its own.
class TextFile : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vexa-textio-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        _dir = tmpl;
    }
    void TearDown() override {
        ::chmod(_dir.c_str(), 0755);
        std::filesystem::remove_all(_dir);
    }
    std::string path(const std::string& name) const { return _dir + "/" + name; }

    std::string _dir;
};

// ---------------------------------------------------------------------------------------------
// Reading

struct readCase {
    const char* label;
    std::string content;
    INDEX length;
    bool result;
    std::vector<float> stored;  // the elements read, in order; the rest must keep kUntouched
};

std::string withNul(const char* a, const char* b) { return std::string(a) + std::string(1, '\0') + b; }

const float kFltMax = std::numeric_limits<float>::max();

const readCase kReadCases[] = {
    {"TwoLines", "1 2 3\n4 5 6\n", 6, true, {1, 2, 3, 4, 5, 6}},
    {"OnePerLine", "1\n2\n3\n4\n5\n6\n", 6, true, {1, 2, 3, 4, 5, 6}},
    {"Tabs", "1\t2\t3\t4\t5\t6", 6, true, {1, 2, 3, 4, 5, 6}},
    {"AllBlanks", " \t\v\f1\r\n\n  2 \r3", 3, true, {1, 2, 3}},
    {"CrLf", "1 2 3\r\n4 5 6\r\n", 6, true, {1, 2, 3, 4, 5, 6}},
    {"SurplusIgnored", "1 2 3 4 5 6 7", 6, true, {1, 2, 3, 4, 5, 6}},
    {"SurplusTextIgnored", "1 2 x", 2, true, {1, 2}},
    {"FewerValues", "1 2 3 4 5", 6, false, {1, 2, 3, 4, 5}},
    {"Empty", "", 3, false, {}},
    {"CommaEndsLine", "1,2,3\n4 5 6\n", 6, false, {1, 4, 5, 6}},
    {"BlankAndTextLinesSkipped", "\n\nhello world\n1 2\n\n  \n3 4 5 6\n", 6, true, {1, 2, 3, 4, 5, 6}},
    {"TextEndsLineMidway", "1 2 abc 3\n4\n", 3, true, {1, 2, 4}},
    // Words for not-a-number and infinity are text, with or without a sign.
    {"NanWord", "1 nan 2\n3\n", 2, true, {1, 3}},
    {"InfWord", "inf 9\n-inf 9\n+infinity 9\nNaN 9\n7", 1, true, {7}},
    // Out of range for float ends the line; so does the same value with a sign.
    {"Overflow", "1 1e39 2\n-1e39 2\n3\n", 2, true, {1, 3}},
    {"LargestFloat", "3.4028235e38 -3.4028235e38", 2, true, {kFltMax, -kFltMax}},
    {"JustPastLargest", "3.5e38 1\n2", 1, true, {2}},
    // Underflow is no error: the value rounds to a subnormal or to zero.
    {"Subnormal", "1e-40 1e-50 -1e-50", 3, true, {1e-40f, 0.0f, -0.0f}},
    // The longest prefix in the notation is taken; what follows it is read next.
    {"HexIsZeroThenText", "0x10 5\n", 2, false, {0}},
    {"NotationForms", "+.5 5. -0 .25 1e3 2E-2 -3.5e+1 007 5.e1", 9, true, {0.5f, 5, -0.0f, 0.25f, 1000, 0.02f, -35, 7, 50}},
    {"TwoPoints", "1.5.3", 2, true, {1.5f, 0.3f}},
    {"SignSplits", "1-2+3", 3, true, {1, -2, 3}},
    {"ExponentThenLetter", "1e5x 2\n3", 2, true, {1e5f, 3}},
    {"ExponentTwice", "1e2e3 9\n4", 2, true, {100, 4}},
    // A token that stops inside its exponent or holds no digit is no number.
    {"BareExponent", "1e 2\n3", 1, true, {3}},
    {"SignedBareExponent", "1e+ 2\n3", 1, true, {3}},
    {"PointAlone", ". 2\n3", 1, true, {3}},
    {"SignAlone", "- 2\n+ 2\n3", 1, true, {3}},
    {"PointExponent", ".e5 2\n3", 1, true, {3}},
    {"DoubleSign", "--5 2\n3", 1, true, {3}},
    {"LongMantissaRounded", "0.00000000000000000000000000000000000000000000012345e46 1", 2, true, {1.2345f, 1}},
    {"NulEndsLine", withNul("1 2", " 3\n4 5 6"), 6, false, {1, 2, 4, 5, 6}},
    {"NulAfterDigit", withNul("7", "8\n9"), 2, true, {7, 9}},
    {"BinaryGarbage", "\xff\xfe\x01\x80 1 2\n\x1b[0m 3\n4 5", 2, true, {4, 5}},
    {"HighBytesAreNotBlanks", "1\xa0" "2\n3", 2, true, {1, 3}},
    {"ZeroLength", "1 2 3", 0, true, {}},
};

class ReadCase : public TextFile, public testing::WithParamInterface<readCase> {};

TEST_P(ReadCase, StoresValuesByTheRules) {
    const readCase& c = GetParam();
    spit(path("in.txt"), c.content);
    tensor<float> t({c.length + 2}, "t", vexa::INIT_VALUE, kUntouched);  // two guard elements
    // Read through a tensor over the first `length` elements; the guards show any write past them.
    tensor<float> v(t.elements(), {c.length}, "t", true);
    INDEX got = 12345;
    CaptureStdout();
    CaptureStderr();
    const bool ok = v.readCounted(path("in.txt"), &got);
    const std::string err = GetCapturedStderr();
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(ok, c.result);
    EXPECT_EQ(got, c.stored.size());
    EXPECT_EQ(err, "");  // text that is not a number is never reported
    EXPECT_EQ(out, "reading file " + path("in.txt") + " for tensor t.\n");
    for (INDEX i = 0; i < c.length + 2; ++i) {
        const float want = i < c.stored.size() ? c.stored[i] : kUntouched;
        EXPECT_EQ(hexBits(t[i]), hexBits(want)) << "element " << i << ": " << t[i] << " instead of " << want;
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, ReadCase, testing::ValuesIn(kReadCases),
                         [](const testing::TestParamInfo<readCase>& info) { return info.param.label; });

// Tokens and blank runs that straddle the reader's 64 KiB buffer boundary.
TEST_F(TextFile, ReadAcrossBufferBoundaries) {
    const size_t kBuf = 1 << 16;
    struct split {
        size_t pad;       // blanks before the token
        std::string tail;  // token and what follows
        std::vector<float> stored;
    };
    const split cases[] = {
        {kBuf - 3, "12345.5 7", {12345.5f, 7}},   // token crosses the boundary
        {kBuf - 2, "1e5 7", {1e5f, 7}},           // the exponent mark ends the first buffer
        {kBuf - 1, "-3 7", {-3, 7}},              // the sign ends the first buffer
        {kBuf, "8 7", {8, 7}},                    // token starts the second buffer
        {kBuf - 2, "1e 7\n9 7", {9, 7}},          // "1e" ends at the boundary: no number
        {3 * kBuf + 17, "1,5\n6", {1, 6}},         // a blank run of several buffers, then text
        {kBuf - 4, "0x10\n2", {0, 2}},
    };
    for (const split& s : cases) {
        spit(path("in.txt"), std::string(s.pad, ' ') + s.tail);
        tensor<float> t({2}, "", vexa::INIT_VALUE, kUntouched);
        CaptureStdout();
        const bool ok = t.read(path("in.txt"));
        GetCapturedStdout();
        EXPECT_TRUE(ok) << "pad " << s.pad << " tail " << s.tail;
        EXPECT_EQ(t[0], s.stored[0]) << "pad " << s.pad << " tail " << s.tail;
        EXPECT_EQ(t[1], s.stored[1]) << "pad " << s.pad << " tail " << s.tail;
    }
}

// Numbers of thousands of digits: converted exactly as written, from a bounded summary.
TEST_F(TextFile, ReadVeryLongNumbers) {
    const std::string zeros(5000, '0');
    const std::string half = "1.000000059604644775390625";  // exactly between 1 and the next float
    struct longCase {
        const char* label;
        std::string content;
        std::vector<float> stored;
    };
    const longCase cases[] = {
        {"LeadingZeros", zeros + "1 2", {1, 2}},
        {"FractionZerosThenExponent", "0." + zeros + "1e5001 2", {1, 2}},
        {"TrailingZerosThenExponent", "1" + zeros + "e-5000 2", {1, 2}},
        {"PastTheRange", "1" + zeros + " 9\n3 2", {3, 2}},
        {"HalfwayRoundsToEven", half + zeros + " 2", {1, 2}},
        {"JustPastHalfwayRoundsUp", half + zeros + "1 2", {std::nextafter(1.0f, 2.0f), 2}},
        {"NegativeZero", "-" + zeros + " 2", {-0.0f, 2}},
        {"Underflow", "0." + zeros + "1 2", {0, 2}},
        {"ExponentWithLeadingZeros", "1e-" + zeros + "3 2", {0.001f, 2}},
        {"HugeExponent", "1e-" + std::string(5000, '9') + " 2", {0, 2}},
    };
    for (const longCase& c : cases) {
        spit(path("in.txt"), c.content);
        tensor<float> t({2}, "", vexa::INIT_VALUE, kUntouched);
        CaptureStdout();
        const bool ok = t.read(path("in.txt"));
        GetCapturedStdout();
        EXPECT_TRUE(ok) << c.label;
        EXPECT_EQ(hexBits(t[0]), hexBits(c.stored[0])) << c.label;
        EXPECT_EQ(hexBits(t[1]), hexBits(c.stored[1])) << c.label;
    }
}

// A line longer than the buffer: text at its start discards all of it, however long it is.
TEST_F(TextFile, TextDiscardsAWholeLongLine) {
    std::string line = "x";
    for (int i = 0; i < 100000; ++i) line += " 1";
    spit(path("in.txt"), line + "\n5 6");
    tensor<float> t({2}, "", vexa::INIT_VALUE, kUntouched);
    CaptureStdout();
    EXPECT_TRUE(t.read(path("in.txt")));
    GetCapturedStdout();
    EXPECT_EQ(t[0], 5);
    EXPECT_EQ(t[1], 6);
}

// Many values on one long line come out exactly as the C library converts them.
TEST_F(TextFile, ManyValuesMatchStrtof) {
    std::mt19937 gen(11);
    std::uniform_int_distribution<uint32_t> bits;
    std::vector<std::string> words;
    std::string content;
    for (int i = 0; i < 50000; ++i) {
        float f;
        do f = std::bit_cast<float>(bits(gen));
        while (!std::isfinite(f));
        char buf[64];
        std::snprintf(buf, sizeof buf, i % 3 ? "%.9g" : "%.3e", f);
        words.push_back(buf);
        if (i) content += ' ';
        content += words.back();
    }
    spit(path("in.txt"), content);
    tensor<float> t({words.size()}, "");
    CaptureStdout();
    ASSERT_TRUE(t.read(path("in.txt")));
    GetCapturedStdout();
    for (size_t i = 0; i < words.size(); ++i) {
        const float want = std::strtof(words[i].c_str(), nullptr);
        ASSERT_EQ(hexBits(t[i]), hexBits(want)) << "value " << i << " \"" << words[i] << "\"";
    }
}

// Long files of mixed words: the reader with its runs of short decimals stores exactly what the
// one-word-at-a-time paths store, through line rules, buffer boundaries and the count limit.
template <typename T>
void expectRunsChangeNothing(const std::string& file, INDEX n) {
    std::vector<T> withRuns(n + 1, T(42)), without(n + 1, T(42));
    const long long a = vexa::textio::readValues<T, true>(file, withRuns.data(), n, false, "");
    const long long b = vexa::textio::readValues<T, false>(file, without.data(), n, false, "");
    ASSERT_EQ(a, b) << "n " << n;
    ASSERT_EQ(std::memcmp(withRuns.data(), without.data(), sizeof(T) * (n + 1)), 0) << "n " << n;
}

TEST_F(TextFile, RunsOfShortDecimalsStoreWhatSingleWordsStore) {
    std::mt19937_64 gen(3);
    const char* words[] = {"-0.299416", "0.0749122", "7", "+3.25", "-0", "12345678", "0.12345678", "16777216",
                           "123456789", "1e5", "-2.5E-3", "5.", ".5", "x", "1,5", "0x10", "nan", "1.2.3",
                           "-", "000000000001", "3.4028235e38", "1e39"};
    const char* blanks[] = {" ", " ", " ", " ", "\n", "  ", "\t", "\r\n", " \v\f "};
    for (int file = 0; file < 12; ++file) {
        // Mostly input-like words; in some files rare others (which may end lines), in some none.
        const int rare = file % 3 == 0 ? 0 : file % 3 == 1 ? 50 : 5;
        std::string content;
        int count = 0;
        while (content.size() < (1u << 16) * 3 + 1000) {
            const bool other = rare && int(gen() % 100) < rare;
            content += other ? words[3 + gen() % (std::size(words) - 3)] : words[gen() % 3];
            content += blanks[gen() % std::size(blanks)];
            ++count;
        }
        if (file % 4 == 3) content += std::string(1, '\0') + "1 2 3\n4";  // a NUL ends the line
        spit(path("in.txt"), content);
        for (INDEX n : {INDEX(count), INDEX(count / 2), INDEX(count + 10), INDEX(1), INDEX(0)}) {
            expectRunsChangeNothing<float>(path("in.txt"), n);
            expectRunsChangeNothing<double>(path("in.txt"), n);
        }
    }
}

TEST_F(TextFile, ReadMissingFile) {
    tensor<float> t({3}, "x", vexa::INIT_VALUE, kUntouched);
    INDEX got = 99;
    CaptureStdout();
    CaptureStderr();
    EXPECT_FALSE(t.readCounted(path("absent.txt"), &got));
    EXPECT_EQ(GetCapturedStderr(), "Error: Could not open file " + path("absent.txt") + ".\n");
    EXPECT_EQ(GetCapturedStdout(), "");  // no progress line without a file
    EXPECT_EQ(got, 0u);
    for (INDEX i = 0; i < 3; ++i) EXPECT_EQ(t[i], kUntouched);
}

TEST_F(TextFile, ReadDirectoryIsAnUnopenableFile) {
    tensor<float> t({3}, "", vexa::INIT_VALUE, kUntouched);
    CaptureStdout();
    CaptureStderr();
    EXPECT_FALSE(t.read(_dir));
    EXPECT_EQ(GetCapturedStderr(), "Error: Could not open file " + _dir + ".\n");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(t[0], kUntouched);
}

TEST_F(TextFile, ReadProgressLineNamesTheTensorOnlyWhenNamed) {
    spit(path("in.txt"), "1");
    tensor<float> named({1}, "x");
    tensor<float> unnamed({1}, "");
    CaptureStdout();
    named.read(path("in.txt"));
    unnamed.read(path("in.txt"));
    EXPECT_EQ(GetCapturedStdout(),
              "reading file " + path("in.txt") + " for tensor x.\n" + "reading file " + path("in.txt") + ".\n");
}

TEST_F(TextFile, ReadIntoTheEmptyTensorTouchesNothing) {
    spit(path("in.txt"), "1 2 3");
    tensor<float> empty = vexa::NULL_TENSOR<float>();
    CaptureStdout();
    CaptureStderr();
    EXPECT_TRUE(empty.read(path("in.txt")));
    EXPECT_EQ(GetCapturedStderr(), "");
    GetCapturedStdout();
}

// ---------------------------------------------------------------------------------------------
// Writing

std::string writeAndSlurp(const tensor<float>& t, const std::string& file) {
    CaptureStdout();
    const bool ok = t.write(file);
    GetCapturedStdout();
    EXPECT_TRUE(ok);
    return slurp(file);
}

TEST_F(TextFile, WriteFormatsLikePrintfG) {
    struct formatCase {
        float value;
        const char* text;
    };
    const formatCase cases[] = {
        {1.0f, "1"},
        {127.5f, "127.5"},
        {0.0001f, "0.0001"},         // exponent -4: still fixed
        {0.00001f, "1e-05"},         // below -4: exponent form, two exponent digits
        {1234567.8f, "1.23457e+06"},  // from 6 on: exponent form, 6 significant digits
        {123456.7f, "123457"},
        {100000.0f, "100000"},
        {1000000.0f, "1e+06"},
        {-0.25f, "-0.25"},
        {0.1f, "0.1"},               // the float's double value rounds back to 0.1
        {-0.0f, "-0"},
        {0.0f, "0"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
        {-std::numeric_limits<float>::quiet_NaN(), "-nan"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::denorm_min(), "1.4013e-45"},
        {kFltMax, "3.40282e+38"},
        {1e-30f, "1e-30"},
        {2.5e20f, "2.5e+20"},
    };
    std::vector<float> values;
    std::string want;
    for (const formatCase& c : cases) {
        values.push_back(c.value);
        if (!want.empty()) want += ' ';
        want += c.text;
    }
    tensor<float> t({values.size()}, "");
    t.copyValues(values);
    EXPECT_EQ(writeAndSlurp(t, path("out.txt")), want);
}

// Random bit patterns, well past one 64 KiB output buffer, against the C library's %g.
TEST_F(TextFile, WriteMatchesSnprintfOnRandomBits) {
    std::mt19937 gen(5);
    std::uniform_int_distribution<uint32_t> bits;
    tensor<float> t({100000}, "");
    std::string want;
    for (INDEX i = 0; i < t.length(); ++i) {
        t[i] = std::bit_cast<float>(bits(gen));
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", static_cast<double>(t[i]));
        if (i) want += ' ';
        want += buf;
    }
    const std::string got = writeAndSlurp(t, path("out.txt"));
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want) << "first difference at byte " << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
}

TEST_F(TextFile, WriteOneLineSingleSpacesNoLineEnd) {
    tensor<float> t({1, 5}, "dense");
    t.copyValues(std::vector<float>{0.1f, 0.2f, 0.3f, 0.15f, 0.25f});
    CaptureStdout();
    EXPECT_TRUE(t.write(path("dense.out")));
    EXPECT_EQ(GetCapturedStdout(), "writing file " + path("dense.out") + " for tensor dense.\n");
    EXPECT_EQ(slurp(path("dense.out")), "0.1 0.2 0.3 0.15 0.25");
}

TEST_F(TextFile, WriteProgressLineWithoutName) {
    tensor<float> t({1}, "");
    CaptureStdout();
    t.write(path("o.txt"));
    EXPECT_EQ(GetCapturedStdout(), "writing file " + path("o.txt") + ".\n");
}

TEST_F(TextFile, WriteEmptyTensorGivesEmptyFile) {
    spit(path("o.txt"), "old contents");
    EXPECT_EQ(writeAndSlurp(vexa::NULL_TENSOR<float>(), path("o.txt")), "");
}

TEST_F(TextFile, WriteThenReadKeepsSixDigits) {
    std::mt19937 gen(3);
    std::normal_distribution<float> dist(0.0f, 1000.0f);
    tensor<float> t({2, 500}, "");
    for (INDEX i = 0; i < t.length(); ++i) t[i] = dist(gen);
    writeAndSlurp(t, path("o.txt"));
    tensor<float> back({1000}, "");
    CaptureStdout();
    ASSERT_TRUE(back.read(path("o.txt")));
    GetCapturedStdout();
    for (INDEX i = 0; i < t.length(); ++i) EXPECT_NEAR(back[i], t[i], std::fabs(t[i]) * 5e-6f) << "element " << i;
}

// Replacing a file leaves exactly the target behind: no temporary file, the new contents, and
// the permissions a newly created file gets.
TEST_F(TextFile, WriteReplacesTargetAndLeavesNoTemporary) {
    spit(path("dense.out"), "marker");
    tensor<float> t({3}, "", vexa::INIT_VALUE, 2.0f);
    EXPECT_EQ(writeAndSlurp(t, path("dense.out")), "2 2 2");
    EXPECT_EQ(listDir(_dir), std::vector<std::string>{"dense.out"});
    struct stat st;
    ASSERT_EQ(::stat(path("dense.out").c_str(), &st), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~mask);
}

// The target's name gets the new file; other names of the old file keep it: a second hard link
// keeps the old contents, and a symbolic link named as the target is replaced, not followed.
TEST_F(TextFile, WriteReplacesTheNameOnly) {
    spit(path("dense.out"), "marker");
    ASSERT_EQ(::link(path("dense.out").c_str(), path("other").c_str()), 0);
    spit(path("pointee"), "pointee");
    ASSERT_EQ(::symlink("pointee", path("link.out").c_str()), 0);
    tensor<float> t({2}, "", vexa::INIT_VALUE, 3.0f);
    EXPECT_EQ(writeAndSlurp(t, path("dense.out")), "3 3");
    EXPECT_EQ(writeAndSlurp(t, path("link.out")), "3 3");
    EXPECT_EQ(slurp(path("other")), "marker");
    EXPECT_EQ(slurp(path("pointee")), "pointee");
    struct stat st;
    ASSERT_EQ(::lstat(path("link.out").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(listDir(_dir), (std::vector<std::string>{"dense.out", "link.out", "other", "pointee"}));
}

TEST_F(TextFile, WriteInMissingDirectory) {
    tensor<float> t({3}, "x");
    CaptureStdout();
    CaptureStderr();
    EXPECT_FALSE(t.write(path("nodir/o.txt")));
    EXPECT_EQ(GetCapturedStderr(), "Error: Could not open file " + path("nodir/o.txt") + " to write.\n");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(listDir(_dir), std::vector<std::string>{});
}

// The target is a directory: the data goes to a temporary file that cannot replace it; the
// directory and what it holds stay, and the temporary file is removed.
TEST_F(TextFile, WriteOverDirectoryFailsCleanly) {
    ASSERT_EQ(::mkdir(path("dense.out").c_str(), 0755), 0);
    spit(path("dense.out/inside"), "marker");
    tensor<float> t({3}, "");
    CaptureStdout();
    CaptureStderr();
    EXPECT_FALSE(t.write(path("dense.out")));
    EXPECT_EQ(GetCapturedStderr(), "Error: Could not open file " + path("dense.out") + " to write.\n");
    GetCapturedStdout();
    EXPECT_EQ(listDir(_dir), std::vector<std::string>{"dense.out"});
    EXPECT_EQ(slurp(path("dense.out/inside")), "marker");
}

TEST_F(TextFile, WriteInReadOnlyDirectoryKeepsTarget) {
    if (::geteuid() == 0) GTEST_SKIP() << "running as root: directory permissions do not stop writes";
    spit(path("dense.out"), "marker");
    ASSERT_EQ(::chmod(_dir.c_str(), 0555), 0);
    tensor<float> t({3}, "");
    CaptureStdout();
    CaptureStderr();
    EXPECT_FALSE(t.write(path("dense.out")));
    EXPECT_EQ(GetCapturedStderr(), "Error: Could not open file " + path("dense.out") + " to write.\n");
    GetCapturedStdout();
    EXPECT_EQ(slurp(path("dense.out")), "marker");
    EXPECT_EQ(listDir(_dir), std::vector<std::string>{"dense.out"});
}

// A write that fails midway (here the file size limit stops it after 4 KiB, ulimit -f) must leave
// the old target whole and no partial file. Runs in a child: the limit applies to the whole process.
TEST_F(TextFile, WriteFailingMidwayKeepsTarget) {
    spit(path("dense.out"), "marker");
    const std::string errFile = _dir + "-stderr";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        vexa::fileout::installSignalHandlers();  // SIGXFSZ ignored: the write fails instead
        struct rlimit lim = {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        std::FILE* err = std::freopen(errFile.c_str(), "w", stderr);
        std::FILE* out = std::freopen("/dev/null", "w", stdout);
        if (!err || !out) ::_exit(3);
        tensor<float> t({100000}, "", vexa::INIT_VALUE, 1.5f);  // about 400 KB of text
        ::_exit(t.write(path("dense.out")) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the write should have reported failure";
    EXPECT_EQ(slurp(errFile), "Error: Could not open file " + path("dense.out") + " to write.\n");
    std::remove(errFile.c_str());
    EXPECT_EQ(slurp(path("dense.out")), "marker");
    EXPECT_EQ(listDir(_dir), std::vector<std::string>{"dense.out"});
}

// A relative name writes its temporary file in the working directory, beside the target.
TEST_F(TextFile, WriteRelativeName) {
    char old[4096];
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(_dir.c_str()), 0);
    tensor<float> t({2}, "", vexa::INIT_VALUE, 0.5f);
    CaptureStdout();
    const bool ok = t.write("dense.out");
    const std::string out = GetCapturedStdout();
    ASSERT_EQ(::chdir(old), 0);
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "writing file dense.out.\n");
    EXPECT_EQ(slurp(path("dense.out")), "0.5 0.5");
    EXPECT_EQ(listDir(_dir), std::vector<std::string>{"dense.out"});
}

}  // namespace
