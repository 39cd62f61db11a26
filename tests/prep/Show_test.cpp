// velmora-show: parsing of the result and labels files, the chart, and the built tool.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "show/showResult.h"
#include "toolRun.h"

namespace {

using namespace toolsTest;

// Path of the built program, supplied by the build as a macro. The Show and ShowFails suites start
// it as a process through runTool, while the suites before them call the vexa::show functions
// directly, so a changed message can need edits in both places.
const std::string kShow = VELMORA_SHOW_EXE;

TEST(ParseProbabilities, AcceptsTheTensorTextNotation) {
    struct okCase {
        const char* text;
        std::vector<double> expected;
    };
    // The third row sums to 2 and is still accepted: the parser judges count, syntax and range,
    // and leaves the sum to the tool's warning. 1.0000005 comes back as written, not clamped to 1.
    const okCase cases[] = {
        {"0.1 0.2 0.3 0.15 0.25", {0.1, 0.2, 0.3, 0.15, 0.25}},  // as velmora writes it
        {"0.1\n0.2\t0.3\r\n  0.15 0.25\n\n", {0.1, 0.2, 0.3, 0.15, 0.25}},
        {"1e-05 +0.5 .25 1 0.24999", {1e-05, 0.5, 0.25, 1, 0.24999}},
        {"1.0000005 0 0 0 0", {1.0000005, 0, 0, 0, 0}},  // within the last written digit of 1
        {"-0 0 0 0 1", {0, 0, 0, 0, 1}},
    };
    for (const okCase& c : cases) {
        std::vector<double> p;
        std::string error;
        // ASSERT ends the test at the first refused row because p would then mean nothing; the
        // rejecting test below uses EXPECT and so reports each row that goes wrong.
        ASSERT_TRUE(vexa::show::parseProbabilities(c.text, "r", p, error)) << c.text << ": " << error;
        // Doubles are compared exactly, without tolerance. The row with -0 still matches 0, since
        // the two zeros compare equal.
        EXPECT_EQ(p, c.expected) << c.text;
    }
}

TEST(ParseProbabilities, RejectsBadFilesWithTheReason) {
    struct badCase {
        const char* text;
        const char* error;
    };
    // Values are counted from 1 in the messages. A bad token is reported ahead of a wrong count:
    // the comma-separated row is one token, yet the message is "is not a number", not "holds 1
    // value". The rows with nan, inf and 0x1p-2 pin down spellings that strtod would accept.
    const badCase cases[] = {
        {"", "r holds 0 values; expected 5 class probabilities."},
        {"1", "r holds 1 value; expected 5 class probabilities."},
        {"0.1 0.2 0.3 0.4", "r holds 4 values; expected 5 class probabilities."},
        {"0.1 0.2 0.3 0.2 0.1 0.1", "r holds 6 values; expected 5 class probabilities."},
        {"0.1 0.2 0.3 0.15 0.25\n0", "r holds 6 values; expected 5 class probabilities."},
        {"0.1 abc 0.3 0.15 0.25", "r: value 2 'abc' is not a number."},
        {"0.1,0.2,0.3,0.15,0.25", "r: value 1 '0.1,0.2,0.3,0.15,0.25' is not a number."},
        {"0.1 0.2 nan 0.15 0.25", "r: value 3 'nan' is not a number."},
        {"0.1 0.2 -nan 0.15 0.25", "r: value 3 '-nan' is not a number."},
        {"inf 0 0 0 0", "r: value 1 'inf' is not a number."},
        {"0x1p-2 0 0 0 0", "r: value 1 '0x1p-2' is not a number."},
        {"1e 0 0 0 0", "r: value 1 '1e' is not a number."},
        {". 0 0 0 0", "r: value 1 '.' is not a number."},
        {"1e999 0 0 0 0", "r: value 1 '1e999' is out of range."},
        {"0.5 -0.1 0.6 0 0", "r: value 2 '-0.1' is negative; probabilities lie in [0, 1]."},
        {"0 0 0 0 2.5", "r: value 5 '2.5' is above 1; probabilities lie in [0, 1]."},
    };
    for (const badCase& c : cases) {
        std::vector<double> p;
        std::string error;
        EXPECT_FALSE(vexa::show::parseProbabilities(c.text, "r", p, error)) << c.text;
        // The whole message must match, with the file name "r" passed in by the caller and the
        // final full stop. The tool puts "Error: " before it, as the kShowFails rows show.
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// One vector serves all the calls, so parseLabels has to replace its contents: if it appended, the
// second successful call would leave ten labels instead of five.
TEST(ParseLabels, OneNameALineFiveLines) {
    std::vector<std::string> labels;
    std::string error;
    // Windows line ends, surrounding blanks, inner blanks, no final line end, trailing empty lines.
    ASSERT_TRUE(vexa::show::parseLabels("cat\r\n  dog \nsea lion\nowl\nfox", "l", labels, error)) << error;
    EXPECT_EQ(labels, (std::vector<std::string>{"cat", "dog", "sea lion", "owl", "fox"}));
    ASSERT_TRUE(vexa::show::parseLabels("a\nb\nc\nd\ne\n\n \n", "l", labels, error)) << error;
    EXPECT_EQ(labels, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

    struct badCase {
        const char* text;
        const char* error;
    };
    // Blanks do not separate labels, so "a b c d e" counts as one. Empty lines are dropped at the
    // end of the file only; one in the middle is an error with its line number, because skipping
    // it would shift the later names to the wrong classes.
    const badCase cases[] = {
        {"", "l holds 0 labels; expected 5, one class name a line."},
        {"a\nb\nc\nd\n", "l holds 4 labels; expected 5, one class name a line."},
        {"a\nb\nc\nd\ne\nf\n", "l holds 6 labels; expected 5, one class name a line."},
        {"a b c d e", "l holds 1 label; expected 5, one class name a line."},
        {"a\n\nc\nd\ne\n", "l: line 2 is empty; expected a class name."},
    };
    for (const badCase& c : cases) {
        EXPECT_FALSE(vexa::show::parseLabels(c.text, "l", labels, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

TEST(RankClasses, DescendingAndStableOnTies) {
    // The result lists class numbers, not values: 0.3 stands at 1 and 3, 0.2 at 0 and 2, then 4 is
    // left. tableLayout in classify.h orders its rows with this function and topClass there takes
    // the first of equals, so both name the same top class only while ties stay in class order.
    EXPECT_EQ(vexa::show::rankClasses({0.2, 0.3, 0.2, 0.3, 0.0}), (std::vector<int>{1, 3, 0, 2, 4}));
    EXPECT_EQ(vexa::show::rankClasses({0.0, 0.0, 0.0, 0.0, 1.0}), (std::vector<int>{4, 0, 1, 2, 3}));
    EXPECT_EQ(vexa::show::rankClasses({0.2, 0.2, 0.2, 0.2, 0.2}), (std::vector<int>{0, 1, 2, 3, 4}));
}

// Bars are 40 columns for 100%: 0.5 -> 20, 0.375 -> 15, 0.1 -> 4, 0.025 -> 1, 0 -> none.
const char* const kChart =
    "class 1  ####################                      50.00%\n"
    "class 3  ###############                           37.50%\n"
    "class 0  ####                                      10.00%\n"
    "class 2  #                                          2.50%\n"
    "class 4                                             0.00%\n";

// Values go in by class number and come out ranked. A row is the padded name, two blanks, 40 bar
// columns, one blank and a percentage 7 wide: after the 20 marks of 50.00% come 20 + 1 + 1 = 22
// blanks.
TEST(RenderChart, SortedBarsWithPercentages) {
    EXPECT_EQ(vexa::show::renderChart({0.1, 0.5, 0.025, 0.375, 0.0}, vexa::show::defaultLabels()), kChart);
}

TEST(RenderChart, PadsNamesByTerminalColumns) {
    // "élan" is 5 bytes but 4 columns, so it pads like "lynx"; 100% fills all 40 columns.
    const std::string chart = vexa::show::renderChart({1.0, 0.0, 0.0, 0.0, 0.0},
                                                      {"élan", "lynx", "ox", "a", "b"});
    // Measured in bytes, the name column would be 5 wide and the bars of the other rows would
    // start one column to the right of the first.
    EXPECT_EQ(chart,
              "élan  ######################################## 100.00%\n"
              "lynx                                             0.00%\n"
              "ox                                               0.00%\n"
              "a                                                0.00%\n"
              "b                                                0.00%\n");
}

TEST(EscapeControls, EscapesControlsAndBrokenUtf8KeepsPrintableText) {
    // Some literals are split, as in "\xc2\x9b" "31m", because a hex escape takes in every hex
    // digit that follows; joined, \x9b31 would not fit a char. Each refused byte gets its own
    // \xNN, so the surrogate gives three. U+00A0 in the last row is the first code point after the
    // C1 controls and must stay.
    const std::pair<std::string, std::string> cases[] = {
        {"rose", "rose"},
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},  // would set the terminal's title
        {"a\tb\r\n", "a\\x09b\\x0d\\x0a"},
        {"del\x7f", "del\\x7f"},
        {"\xc2\x9b" "31m", "\\xc2\\x9b" "31m"},  // U+009B, the one-character CSI
        {"\x9b" "31m", "\\x9b" "31m"},              // the same as a lone byte
        {"\xc0\xaf", "\\xc0\\xaf"},              // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
        {"caf\xc3", "caf\\xc3"},                    // cut off
        {"élan 日本 \xf0\x9f\x8c\xb7 \xc2\xa0", "élan 日本 \xf0\x9f\x8c\xb7 \xc2\xa0"},  // printable UTF-8 stays
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(vexa::show::escapeControls(in), out) << in;
}

// ---------------------------------------------------------------------------------------------
// The tool

TEST(Show, ReadsDenseOutByDefault) {
    scratchDir dir;
    writeFile(dir.file("dense.out"), "0.1 0.5 0.025 0.375 0");
    // With no arguments the tool looks for dense.out in its working directory, which runTool sets
    // to the scratch directory.
    const runResult r = runTool(kShow, {}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kChart);
}

TEST(Show, TakesAFileAndLabels) {
    scratchDir dir;
    writeFile(dir.file("result.txt"), "0.05 0.1 0.7 0.1 0.05\n");
    writeFile(dir.file("labels.txt"), "daisy\ndandelion\nrose\nsunflower\ntulip\n");
    // Relative names work because the child runs inside dir; they also keep the random directory
    // name out of the messages.
    const runResult r = runTool(kShow, {"result.txt", "labels.txt"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // 0.7 -> 28 columns, 0.1 -> 4, 0.05 -> 2; ties keep class order (dandelion before sunflower).
    EXPECT_EQ(r.out,
              "rose       ############################              70.00%\n"
              "dandelion  ####                                      10.00%\n"
              "sunflower  ####                                      10.00%\n"
              "daisy      ##                                         5.00%\n"
              "tulip      ##                                         5.00%\n");
}

TEST(Show, WarnsWhenTheValuesDoNotSumToOne) {
    scratchDir dir;
    writeFile(dir.file("dense.out"), "0.5 0.5 0.5 0 0");
    const runResult r = runTool(kShow, {}, dir);
    EXPECT_EQ(r.status, 0);
    // The sum is 3 x 0.5 = 1.5 although each value is in range. This is a warning on standard
    // output with status 0, not an error; find leaves its place relative to the chart open.
    EXPECT_NE(r.out.find("Warn: the probabilities in dense.out sum to 1.5, not 1.\n"), std::string::npos) << r.out;
}

TEST(Show, LabelsCannotControlTheTerminal) {
    scratchDir dir;
    writeFile(dir.file("dense.out"), "0.6 0.1 0.1 0.1 0.1");
    writeFile(dir.file("labels.txt"), "\x1b]0;owned\x07\nb\x1b[2J\nc\nd\ne\n");
    const runResult r = runTool(kShow, {"dense.out", "labels.txt"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
    // rfind with position 0 is a starts-with test. 0.6 of 40 columns gives the 24 marks.
    EXPECT_EQ(r.out.rfind("\\x1b]0;owned\\x07  ########################", 0), 0u) << r.out;
    // Padding is measured on the escaped text: the first label is 16 columns wide, this one 8, so
    // 8 blanks of padding and 2 of separation come before the bar.
    EXPECT_NE(r.out.find("\nb\\x1b[2J          ####"), std::string::npos) << r.out;
}

// For programs: the same ranking as one JSON object, labels kept byte for byte (escaped as JSON).
TEST(Show, FormatJsonGivesTheRankingAsOneObject) {
    scratchDir dir;
    writeFile(dir.file("result.txt"), "0.05 0.1 0.7 0.1 0.05\n");
    writeFile(dir.file("labels.txt"), "daisy\n\"dandelion\"\nrose\x1b\nsunflower\ntulip\n");
    const runResult r = runTool(kShow, {"--format", "json", "result.txt", "labels.txt"}, dir);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\"classes\":[{\"class\":2,\"label\":\"rose\\u001b\",\"probability\":0.7},"
              "{\"class\":1,\"label\":\"\\\"dandelion\\\"\",\"probability\":0.1},"
              "{\"class\":3,\"label\":\"sunflower\",\"probability\":0.1},"
              "{\"class\":0,\"label\":\"daisy\",\"probability\":0.05},"
              "{\"class\":4,\"label\":\"tulip\",\"probability\":0.05}],\"file\":\"result.txt\"}\n");
    // The same option in its "=" spelling, and without a labels file, so the top class appears
    // under its default name.
    const runResult chart = runTool(kShow, {"--format=chart", "result.txt"}, dir);
    EXPECT_EQ(chart.status, 0) << chart.err;
    EXPECT_EQ(chart.out.rfind("class 2  ####", 0), 0u) << chart.out;
}

// Output that cannot be written is a failure, not a success.
TEST(Show, FailedStandardOutputIsAnError) {
    scratchDir dir;
    writeFile(dir.file("dense.out"), "0.2 0.2 0.2 0.2 0.2");
    // A full device of this directory's own where that is allowed: the machine's /dev/full is
    // shared with every other process.
    std::string full = "/dev/full";
    // Creating a device node needs a privilege ordinary users lack; if it fails, full keeps
    // /dev/full. Writes to either device fail for want of space.
    if (::mknod(dir.file("full").c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) full = dir.file("full");
    for (const char* args : {"", " --help", " --version"}) {
        // A shell does the redirecting because runTool captures standard output itself. Each args
        // string begins with a blank as it is joined straight onto the quoted program name, and 2>
        // empties err.txt on each round.
        const std::string cmd = "cd '" + dir.path().string() + "' && '" + kShow + "'" + args + " >'" + full + "' 2>err.txt";
        const int raw = std::system(cmd.c_str());
        // std::system returns a wait status; WEXITSTATUS has a meaning only after a normal exit.
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), 1) << args;
        EXPECT_EQ(readFile(dir.file("err.txt")), "Error: Could not write to standard output.\n") << args;
    }
}

TEST(Show, VersionComesFromTheVersionFile) {
    scratchDir dir;
    const runResult r = runTool(kShow, {"--version"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("velmora-show ") + VELMORA_VERSION + "\n");
}

#ifdef VEXA_SANITIZED_BUILD
constexpr bool kSanitized = true;  // the sanitizers reserve terabytes of address space
#else
constexpr bool kSanitized = false;
#endif

// One failing run of the tool. Rows fill the fields by position, so their order matters; limits
// comes last and may be left out, which means no limit.
struct showFail {
    // Becomes part of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores only.
    const char* name;
    std::vector<std::string> args;
    // 1 when a file or its contents are at fault, 2 when the command line is.
    int status;
    std::string err;  // exact standard error: one line
    resourceLimits limits = {};
};

// The files named here are written by the test body below, except those whose absence is the
// point. /dev/zero never ends, so the limit of 16777216 bytes has to act during reading. The
// 12,000,000 bytes of big.txt stay below that figure, so memory runs out first. The option rows
// run without a dense.out, yet expect the command line message: arguments are checked before a
// file is opened.
const showFail kShowFails[] = {
    {"NoDenseOut", {}, 1, "Error: Could not open file dense.out.\n"},
    {"MissingFile", {"nothere.out"}, 1, "Error: Could not open file nothere.out.\n"},
    {"Directory", {"adir"}, 1, "Error: Could not read file adir (it is a directory).\n"},
    {"FourValues", {"four.out"}, 1, "Error: four.out holds 4 values; expected 5 class probabilities.\n"},
    {"SixValues", {"six.out"}, 1, "Error: six.out holds 6 values; expected 5 class probabilities.\n"},
    {"NaN", {"nan.out"}, 1, "Error: nan.out: value 2 'nan' is not a number.\n"},
    {"Negative", {"neg.out"}, 1, "Error: neg.out: value 1 '-0.2' is negative; probabilities lie in [0, 1].\n"},
    {"MissingLabels", {"good.out", "nolabels.txt"}, 1, "Error: Could not open file nolabels.txt.\n"},
    {"FourLabels", {"good.out", "four.txt"}, 1, "Error: four.txt holds 4 labels; expected 5, one class name a line.\n"},
    // A token shown in a message is escaped like a label.
    {"EscapeInValue", {"esc.out"}, 1, "Error: esc.out: value 2 '\\x1b[31m' is not a number.\n"},
    {"DevZero", {"/dev/zero"}, 1, "Error: Could not read file /dev/zero: it holds more than 16777216 bytes.\n"},
    // 12 MB of labels under a 16 MiB address space: the allocation fails, the program says so.
    {"OutOfMemory", {"good.out", "big.txt"}, 1, "Error: out of memory showing the result.\n",
     {{RLIMIT_AS, rlim_t(16) << 20}}},
    // A bad command line: exit 2 and the one line, nothing more.
    {"TooManyArguments", {"good.out", "five.txt", "extra"}, 2,
     "Error: too many arguments; expected at most FILE and LABELS.\n"},
    {"UnknownOption", {"--width=80"}, 2, "Error: unknown option --width=80.\n"},
    {"UnknownFormat", {"--format", "xml"}, 2, "Error: unknown format xml; expected chart or json.\n"},
    {"FormatWithoutValue", {"--format"}, 2, "Error: option --format needs a value: chart or json.\n"},
    {"FormatTwice", {"--format=json", "--format=chart"}, 2, "Error: option --format given twice.\n"},
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name; otherwise it would
// dump the struct's bytes.
void PrintTo(const showFail& c, std::ostream* os) { *os << c.name; }

class ShowFails : public ::testing::TestWithParam<showFail> {};

TEST_P(ShowFails, ReportsAndExitsNonZero) {
    const showFail& c = GetParam();
    // The skip returns before any file is written. Rows without limits still run under the
    // sanitizers.
    if (kSanitized && !c.limits.empty()) GTEST_SKIP() << "an address-space limit stops the sanitizers, not the program";
    // A new directory for each row, filled with the same small files whichever one the row names.
    // Do not add a dense.out here: NoDenseOut depends on its absence.
    scratchDir dir;
    fs::create_directory(dir.file("adir"));
    writeFile(dir.file("four.out"), "0.25 0.25 0.25 0.25");
    // These six values sum to 1, as do those in four.out and neg.out, so the fault under test is
    // the only one in the file.
    writeFile(dir.file("six.out"), "0.1 0.1 0.2 0.2 0.2 0.2");
    writeFile(dir.file("nan.out"), "0.2 nan 0.2 0.2 0.2");
    writeFile(dir.file("neg.out"), "-0.2 0.4 0.4 0.2 0.2");
    writeFile(dir.file("good.out"), "0.2 0.2 0.2 0.2 0.2");
    writeFile(dir.file("four.txt"), "a\nb\nc\nd\n");
    writeFile(dir.file("five.txt"), "a\nb\nc\nd\ne\n");
    writeFile(dir.file("esc.out"), "0.2 \x1b[31m 0.2 0.2 0.2");
    // Written only for the row that sets a limit, which spares the others 12 MB of output.
    if (!c.limits.empty()) writeFile(dir.file("big.txt"), std::string(12'000'000, 'x'));
    const runResult r = runTool(kShow, c.args, dir, c.limits);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");  // no partial chart
}

// The generator must return a std::string, hence the conversion; a row then runs as
// Cases/ShowFails.ReportsAndExitsNonZero/NaN, for example.
INSTANTIATE_TEST_SUITE_P(Cases, ShowFails, ::testing::ValuesIn(kShowFails),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Show, HelpPrintsUsageAndSucceeds) {
    scratchDir dir;
    const runResult r = runTool(kShow, {"--help"}, dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // Only the opening and one phrase on exit statuses are fixed, so the rest of the help text can
    // change freely. The directory is empty, so help must not depend on a result file.
    EXPECT_EQ(r.out.rfind("Usage: velmora-show [FILE [LABELS]]", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("2 for a bad command line"), std::string::npos) << r.out;
}

}  // namespace
