// velmora-classify run as a user runs it, on images generated here: the same numbers as
// velmora-prep followed by velmora whatever -j is, the exact csv and jsonl it writes, bad images
// among good ones, paths on standard input, every option's error, and GNU Parallel around it.
// A pass of the network takes about 0.1 s per image and worker, so the image sets are small.
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../prep/toolRun.h"

namespace {

using namespace toolsTest;

const std::string kClassify = VELMORA_CLASSIFY_EXE;
const std::string kPrep = VELMORA_PREP_EXE;
const std::string kVelmora = VELMORA_EXE;

// A smooth pattern with some structure, different per seed, so every image gets its own result.
std::vector<unsigned char> pattern(int width, int height, int channels, int seed) {
    std::vector<unsigned char> px(static_cast<std::size_t>(width) * height * channels);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                px[(static_cast<std::size_t>(y) * width + x) * channels + c] =
                    static_cast<unsigned char>((x * (3 + seed) + y * (5 + c) + seed * 37 + c * 80 + (x * y) / 7) & 255);
    return px;
}

// A GIF of grey levels (stb_image_write writes none). Its LZW stream sends every pixel as a code
// of its own and a clear code every 250 pixels, so the codes stay 9 bits wide.
void writeGif(const std::string& name, int width, int height, const std::vector<unsigned char>& grey) {
    std::string out = "GIF89a";
    const auto u16 = [&](int v) {
        out += static_cast<char>(v & 255);
        out += static_cast<char>(v >> 8);
    };
    u16(width);
    u16(height);
    out += static_cast<char>(0xF7);  // a global colour table of 256 entries
    out += '\0';
    out += '\0';
    for (int i = 0; i < 256; ++i) out += std::string(3, static_cast<char>(i));
    out += ',';
    u16(0);
    u16(0);
    u16(width);
    u16(height);
    out += '\0';
    out += static_cast<char>(8);  // the minimum code size
    std::string data;
    std::uint32_t bits = 0;
    int count = 0;
    const auto code = [&](int c) {
        bits |= static_cast<std::uint32_t>(c) << count;
        count += 9;
        while (count >= 8) {
            data += static_cast<char>(bits & 255);
            bits >>= 8;
            count -= 8;
        }
    };
    code(256);
    for (std::size_t i = 0; i < grey.size(); ++i) {
        if (i && i % 250 == 0) code(256);
        code(grey[i]);
    }
    code(257);
    if (count) data += static_cast<char>(bits & 255);
    for (std::size_t at = 0; at < data.size(); at += 255) {
        const std::size_t n = std::min<std::size_t>(255, data.size() - at);
        out += static_cast<char>(n);
        out += data.substr(at, n);
    }
    out += '\0';
    out += ';';
    writeFile(name, out);
}

// The images of one format and size: name, then how to write it.
struct imageCase {
    const char* name;
    int width, height;
};
const imageCase kImages[] = {
    {"wide.png", 300, 200},   // shrinking, PNG
    {"photo.jpg", 640, 480},  // photo-sized JPEG
    {"tall.bmp", 100, 150},   // enlarging one axis, shrinking none
    {"grey.gif", 64, 48},     // GIF, grey
    {"tiny.tga", 31, 17},     // TGA, enlarging both axes
};

void writeImage(const scratchDir& dir, const imageCase& c, int seed) {
    const std::string name = dir.file(c.name);
    const std::string ext = name.substr(name.rfind('.') + 1);
    if (ext == "gif") return writeGif(name, c.width, c.height, pattern(c.width, c.height, 1, seed));
    const auto px = pattern(c.width, c.height, 3, seed);
    int ok = 0;
    if (ext == "png") ok = stbi_write_png(name.c_str(), c.width, c.height, 3, px.data(), c.width * 3);
    if (ext == "jpg") ok = stbi_write_jpg(name.c_str(), c.width, c.height, 3, px.data(), 90);
    if (ext == "bmp") ok = stbi_write_bmp(name.c_str(), c.width, c.height, 3, px.data());
    if (ext == "tga") ok = stbi_write_tga(name.c_str(), c.width, c.height, 3, px.data());
    ASSERT_NE(ok, 0) << name;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The fields of a csv row without quotes.
std::vector<std::string> fields(const std::string& row) {
    std::vector<std::string> out;
    std::size_t from = 0;
    for (std::size_t at; (at = row.find(',', from)) != std::string::npos; from = at + 1)
        out.push_back(row.substr(from, at - from));
    out.push_back(row.substr(from));
    return out;
}

// How velmora writes a float: 6 significant digits, printf's %g.
std::string sixDigits(float v) {
    char text[40];
    const auto r = std::to_chars(text, text + sizeof text, static_cast<double>(v), std::chars_format::general, 6);
    return std::string(text, r.ptr);
}

float parseFloat(const std::string& s) {
    float v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    EXPECT_TRUE(r.ec == std::errc() && r.ptr == s.data() + s.size()) << "not a number: " << s;
    return v;
}

// dense.out of velmora-prep IMAGE -o t.txt [prepArgs] && velmora t.txt, as its five words.
std::vector<std::string> referenceRun(const scratchDir& dir, const std::string& image,
                                      const std::vector<std::string>& prepArgs) {
    std::vector<std::string> args{image, "-o", "t.txt"};
    args.insert(args.end(), prepArgs.begin(), prepArgs.end());
    const runResult prep = runTool(kPrep, args, dir);
    EXPECT_EQ(prep.status, 0) << prep.err;
    // Nine significant digits: every value is written as the shortest 9-digit form of its float.
    std::istringstream values(readFile(dir.file("t.txt")));
    std::string word;
    for (int i = 0; i < 3000 && values >> word; ++i) {
        char text[40];
        const auto end = std::to_chars(text, text + sizeof text, static_cast<double>(parseFloat(word)),
                                       std::chars_format::general, 9).ptr;
        if (word != std::string(text, end)) {
            ADD_FAILURE() << "value " << i << " of velmora-prep's file is " << word << ", not "
                          << std::string(text, end);
            break;
        }
    }
    const runResult net = runTool(kVelmora, {"t.txt"}, dir);
    EXPECT_EQ(net.status, 0) << net.err;
    std::istringstream in(readFile(dir.file("dense.out")));
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The five probabilities of each ok row, by file.
std::map<std::string, std::vector<std::string>> probabilities(const std::string& csv) {
    std::map<std::string, std::vector<std::string>> out;
    const auto lines = splitLines(csv);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const auto f = fields(lines[i]);
        if (f.size() == 9 && f[1] == "ok") out[f[0]] = std::vector<std::string>(f.begin() + 4, f.end());
    }
    return out;
}

class ClassifyImages : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new scratchDir;
        for (std::size_t i = 0; i < std::size(kImages); ++i) writeImage(*dir, kImages[i], static_cast<int>(i));
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static std::vector<std::string> names() {
        std::vector<std::string> n;
        for (const auto& c : kImages) n.push_back(c.name);
        return n;
    }
    static runResult classify(std::vector<std::string> args, const std::string& input = "") {
        std::vector<std::string> argv{kClassify};
        argv.insert(argv.end(), args.begin(), args.end());
        return vexa::testutil::runProcess(argv, dir->path().string(), {}, input);
    }
    static scratchDir* dir;
};
scratchDir* ClassifyImages::dir = nullptr;

// The bit-for-bit promise: whatever -j is, and run after run, the same 9-digit values, and those
// are the floats whose 6-digit form velmora writes for velmora-prep's file of the same image.
TEST_F(ClassifyImages, SameNumbersAsPrepAndVelmoraWhateverTheJobs) {
    for (const std::vector<std::string>& options : {std::vector<std::string>{}, {"--crop", "--scale", "unit"}}) {
        SCOPED_TRACE(options.empty() ? "default decoding" : "--crop --scale unit");
        std::vector<std::string> args = options;
        args.push_back("-j");
        args.push_back("1");
        for (const auto& n : names()) args.push_back(n);
        const runResult one = classify(args);
        ASSERT_EQ(one.status, 0) << one.err;
        EXPECT_EQ(one.err, "");
        args[options.size() + 1] = "4";
        const runResult four = classify(args);
        ASSERT_EQ(four.status, 0) << four.err;
        EXPECT_EQ(four.out, one.out);

        const auto values = probabilities(one.out);
        ASSERT_EQ(values.size(), std::size(kImages));
        std::set<std::vector<std::string>> distinct;
        for (const auto& name : names()) {
            SCOPED_TRACE(name);
            const auto reference = referenceRun(*dir, name, options);
            std::vector<std::string> ours;
            for (const auto& v : values.at(name)) {
                EXPECT_LE(v.size(), std::string("0.123456789").size() + 4) << "more than 9 digits: " << v;
                ours.push_back(sixDigits(parseFloat(v)));
            }
            EXPECT_EQ(ours, reference);
            distinct.insert(values.at(name));
        }
        EXPECT_EQ(distinct.size(), std::size(kImages)) << "images with the same result tell nothing";
    }
}

// Bad images among good ones: each gets its row with the reason and one Error: line, in the
// order given; the good ones are classified all the same. Names are quoted as RFC 4180 says.
TEST_F(ClassifyImages, CsvRowsForGoodAndBadImagesInOrder) {
    writeFile(dir->file("text.png"), "this is no image at all, just words");
    writeFile(dir->file("cut.jpg"), readFile(dir->file("photo.jpg")).substr(0, 600));
    writeFile(dir->file("odd, \"name\".png"), readFile(dir->file("tiny.tga")));
    fs::create_directories(dir->file("folder"));
    const runResult good = classify({"tiny.tga"});
    ASSERT_EQ(good.status, 0) << good.err;
    const std::string values = splitLines(good.out).at(1).substr(std::string("tiny.tga,ok,").size());

    runResult r = classify({"-j", "2", "missing.png", "tiny.tga", "text.png", "cut.jpg", "folder",
                            "odd, \"name\".png", "/dev/null"});
    EXPECT_EQ(r.status, 1);
    // The words in parentheses are stb_image's own.
    for (std::string* text : {&r.out, &r.err}) {
        const std::size_t at = text->find("corrupt (");
        if (at != std::string::npos)
            text->replace(at + 9, text->find(')', at) - at - 9, "REASON");
    }
    EXPECT_EQ(r.out,
              "file,status,class,probability,class 0,class 1,class 2,class 3,class 4\n"
              "missing.png,Could not open image file missing.png.,,,,,,,\n"
              "tiny.tga,ok," + values + "\n"
              "text.png,\"Could not decode image text.png: it is no JPEG, PNG, BMP, GIF, TGA, PSD, HDR or binary "
              "PNM image.\",,,,,,,\n"
              "cut.jpg,Could not decode image cut.jpg: the JPEG file is truncated or corrupt (REASON).,,,,,,,\n"
              "folder,Could not read image file folder (it is a directory).,,,,,,,\n"
              "\"odd, \"\"name\"\".png\",ok," + values + "\n"
              "/dev/null,\"Could not decode image /dev/null: it is no JPEG, PNG, BMP, GIF, TGA, PSD, HDR or binary "
              "PNM image.\",,,,,,,\n");
    EXPECT_EQ(r.err,
              "Error: Could not open image file missing.png.\n"
              "Error: Could not decode image text.png: it is no JPEG, PNG, BMP, GIF, TGA, PSD, HDR or binary PNM "
              "image.\n"
              "Error: Could not decode image cut.jpg: the JPEG file is truncated or corrupt (REASON).\n"
              "Error: Could not read image file folder (it is a directory).\n"
              "Error: Could not decode image /dev/null: it is no JPEG, PNG, BMP, GIF, TGA, PSD, HDR or binary PNM "
              "image.\n");
}

// jsonl with labels: one object per image, every class keyed by its label, strings escaped for
// JSON; bytes of a name that are no UTF-8 appear as the text \xNN, control characters as \u00NN.
TEST_F(ClassifyImages, JsonlObjectsWithLabels) {
    writeFile(dir->file("labels.txt"), "cat\ndog \"big\"\n\xc3\xa9l\xc3\xa9phant\r\nback\\slash\nfish\n");
    const runResult good = classify({"--format", "csv", "--no-header", "tiny.tga"});
    ASSERT_EQ(good.status, 0) << good.err;
    const auto f = fields(splitLines(good.out).at(0));
    ASSERT_EQ(f.size(), 9u);
    std::vector<float> p;
    for (int k = 0; k < 5; ++k) p.push_back(parseFloat(f[4 + k]));
    const int top = static_cast<int>(std::max_element(p.begin(), p.end()) - p.begin());
    const std::string keys[] = {"\"cat\"", "\"dog \\\"big\\\"\"", "\"\xc3\xa9l\xc3\xa9phant\"", "\"back\\\\slash\"",
                                "\"fish\""};
    std::string object = "{\"file\":\"tiny.tga\",\"status\":\"ok\",\"class\":" + keys[top] +
                         ",\"probability\":" + f[4 + top] + ",\"probabilities\":{";
    for (int k = 0; k < 5; ++k) object += (k ? "," : "") + keys[k] + ":" + f[4 + k];
    object += "}}\n";

    const runResult r = classify({"--labels", "labels.txt", "--format=jsonl", "tiny.tga", "no\xff\x1b.png"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, object +
                         "{\"file\":\"no\\\\xff\\u001b.png\",\"status\":\"Could not open image file "
                         "no\\\\xff\\u001b.png.\",\"class\":null,\"probability\":null,\"probabilities\":null}\n");
    EXPECT_EQ(r.err, "Error: Could not open image file no\\xff\\x1b.png.\n");

    const runResult csv = classify({"--labels", "labels.txt", "--format", "csv", "tiny.tga"});
    EXPECT_EQ(splitLines(csv.out).at(0),
              "file,status,class,probability,cat,\"dog \"\"big\"\"\",\xc3\xa9l\xc3\xa9phant,back\\slash,fish");
}

// "-": one path a line, taken as written; empty and white-space lines skipped; a last line without
// its line end counts; a line no path can be is a failed row of its own. Output in input order.
TEST_F(ClassifyImages, PathsFromStandardInput) {
    writeFile(dir->file("with space.gif"), readFile(dir->file("grey.gif")));
    const runResult direct = classify({"--no-header", "grey.gif", "tiny.tga"});
    ASSERT_EQ(direct.status, 0) << direct.err;
    const auto rows = splitLines(direct.out);
    const std::string grey = rows.at(0).substr(std::string("grey.gif").size());
    const std::string tiny = rows.at(1).substr(std::string("tiny.tga").size());

    writeFile(dir->file("list.txt"), "\ntiny.tga\n   \n\t\nwith space.gif\n" + std::string(5000, 'x') +
                                         "\n missing.png\ntiny.tga");
    const runResult r = classify({"-j", "2", "--no-header", "-"}, dir->file("list.txt"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "tiny.tga" + tiny + "\nwith space.gif" + grey + "\n" + std::string(4096, 'x') +
                         ",\"line 6 of standard input is longer than 4096 bytes, longer than any path.\",,,,,,,\n"
                         " missing.png,Could not open image file  missing.png.,,,,,,,\n"
                         "tiny.tga" + tiny + "\n");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;

    writeFile(dir->file("empty.txt"), "\n\n");
    const runResult none = classify({"-"}, dir->file("empty.txt"));
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "file,status,class,probability,class 0,class 1,class 2,class 3,class 4\n");
}

// The table: the top K classes with bars, names and labels escaped, a failed image in one line.
TEST_F(ClassifyImages, TableShowsTopClassesEscaped) {
    writeFile(dir->file("labels2.txt"), "red\x1b[31m\ngreen\nblue\ncyan\nmagenta\n");
    writeFile(dir->file("bell\a.tga"), readFile(dir->file("tiny.tga")));
    const runResult r = classify({"--format", "table", "--top", "2", "--labels", "labels2.txt", "bell\a.tga",
                                  "missing.png"});
    EXPECT_EQ(r.status, 1);
    const auto lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;  // the header, two classes, the failure
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(r.out.find('\a'), std::string::npos);
    EXPECT_EQ(lines[0].rfind("class", 0), 0u);
    EXPECT_NE(lines[1].find("%  #"), std::string::npos) << lines[1];
    EXPECT_EQ(lines[1].substr(lines[1].size() - std::string("bell\\x07.tga").size()), "bell\\x07.tga");
    EXPECT_EQ(lines[3].rfind("failed ", 0), 0u);
    EXPECT_EQ(lines[3].substr(lines[3].find("Could")), "Could not open image file missing.png.");
    // The file column starts at the same place in every row that has one.
    EXPECT_EQ(lines[0].find("file"), lines[1].find("bell"));
    EXPECT_EQ(lines[0].find("file"), lines[3].find("Could"));
}

// On a terminal: the table by default, and a progress line on standard error unless --quiet.
TEST_F(ClassifyImages, TerminalGetsTableAndProgress) {
    for (const bool quiet : {false, true}) {
        int master = -1;
        const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (::chdir(dir->path().c_str()) != 0) ::_exit(126);
            if (quiet) ::execl(kClassify.c_str(), kClassify.c_str(), "-q", "tiny.tga", nullptr);
            else ::execl(kClassify.c_str(), kClassify.c_str(), "tiny.tga", nullptr);
            ::_exit(127);
        }
        std::string seen;
        char buf[4096];
        for (ssize_t got; (got = ::read(master, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(got));
        int status = 0;
        ::waitpid(pid, &status, 0);
        ::close(master);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_NE(seen.find("class    probability"), std::string::npos) << seen;
        EXPECT_EQ(seen.find("file,status"), std::string::npos);
        EXPECT_EQ(seen.find("1/1 images") != std::string::npos, !quiet) << seen;
    }
}

// Every bad command line: status 2, one Error: line, nothing on standard output.
struct usageCase {
    const char* name;
    std::vector<std::string> args;
    std::string error;
};

const usageCase kUsageCases[] = {
    {"NoImage", {}, "no image given; name the images, or - to read their paths from standard input."},
    {"DashWithOthers", {"-", "a.png"}, "- (the paths on standard input) must be the only IMAGE."},
    {"UnknownOption", {"--colour", "a.png"}, "unknown option --colour."},
    {"TopZero", {"--top", "0", "a.png"}, "option --top takes a whole number from 1 to 5, not '0'."},
    {"TopSix", {"--top=6", "a.png"}, "option --top takes a whole number from 1 to 5, not '6'."},
    {"TopMissing", {"a.png", "--top"}, "option --top needs a value."},
    {"FormatUnknown", {"--format", "xml", "a.png"}, "unknown format 'xml'; use csv, jsonl or table."},
    {"JobsZero", {"-j", "0", "a.png"}, "option -j takes a whole number from 1 to 1024, not '0'."},
    {"JobsWord", {"--jobs=many", "a.png"}, "option --jobs takes a whole number from 1 to 1024, not 'many'."},
    {"JobsTooMany", {"-j2000", "a.png"}, "option -j takes a whole number from 1 to 1024, not '2000'."},
    {"ScaleUnknown", {"--scale", "big", "a.png"}, "unknown scale 'big'; use xception, unit or raw."},
    {"MaxPixelsZero", {"--max-pixels", "0", "a.png"}, "option --max-pixels takes a positive whole number, not '0'."},
    {"MaxBytesNegative", {"--max-bytes=-1", "a.png"}, "option --max-bytes takes a positive whole number, not '-1'."},
    {"CropWithValue", {"--crop=yes", "a.png"}, "option --crop takes no value."},
    {"LabelsEmptyName", {"--labels=", "a.png"}, "the labels file name is empty."},
    {"LabelsMissing", {"--labels", "none.txt", "a.png"}, "Could not open labels file none.txt."},
    {"LabelsFour", {"--labels", "four.txt", "a.png"},
     "four.txt holds 4 labels; expected 5, one class name a line."},
    {"LabelsTwice", {"--labels", "twice.txt", "a.png"},
     "twice.txt: lines 2 and 5 both name the class 'b'; each class needs a name of its own."},
};

class ClassifyUsage : public ::testing::TestWithParam<usageCase> {};

TEST_P(ClassifyUsage, RefusedWithStatus2) {
    scratchDir dir;
    writeFile(dir.file("four.txt"), "a\nb\nc\nd\n");
    writeFile(dir.file("twice.txt"), "a\nb\nc\nd\nb\n");
    const runResult r = runTool(kClassify, GetParam().args, dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: " + GetParam().error + "\n");
}

INSTANTIATE_TEST_SUITE_P(Options, ClassifyUsage, ::testing::ValuesIn(kUsageCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Classify, HelpAndVersion) {
    scratchDir dir;
    const runResult help = runTool(kClassify, {"--format", "bad", "--help"}, dir);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: velmora-classify [options] IMAGE...\n", 0), 0u);
    for (const char* option : {"--crop", "--scale", "--max-pixels", "--max-bytes", "--labels", "--top", "--format",
                               "--no-header", "--jobs", "--quiet", "--version"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    const runResult version = runTool(kClassify, {"--version"}, dir);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "velmora-classify " VELMORA_VERSION "\n");
}

// The limits of velmora-prep hold per image, before decoding; the other images go on.
TEST_F(ClassifyImages, LimitsRefuseSingleImages) {
    const runResult r = classify({"--no-header", "--max-pixels", "60000", "--max-bytes", "300000", "wide.png",
                                  "photo.jpg", "tall.bmp"});
    EXPECT_EQ(r.status, 1);
    const auto lines = splitLines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0].rfind("wide.png,ok,", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1],
              "photo.jpg,\"Image photo.jpg is 640 x 480 = 307200 pixels, above the limit of 60000 pixels; "
              "--max-pixels N raises it.\",,,,,,,");
    EXPECT_EQ(lines[2].rfind("tall.bmp,ok,", 0), 0u) << lines[2];
    const runResult bytes = classify({"--no-header", "--max-bytes", "1000", "tall.bmp"});
    EXPECT_EQ(bytes.out, "tall.bmp,\"Image file tall.bmp is " + std::to_string(fs::file_size(dir->file("tall.bmp"))) +
                             " bytes, above the limit of 1000 bytes; --max-bytes N raises it.\",,,,,,,\n");
}

// Output that cannot be written is a failure, said once.
TEST_F(ClassifyImages, FullOutputIsAnError) {
    const runResult r = vexa::testutil::runProcess(
        {"/bin/sh", "-c", "exec \"$0\" tiny.tga > /dev/full", kClassify}, dir->path().string());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: Could not write to standard output.\n");
}

// GNU Parallel around it, as its man page shows it for several hosts, here with the local host only
// (-S :): every image exactly once, each with the result of a direct run.
TEST_F(ClassifyImages, GnuParallelChunksGiveTheDirectResults) {
    if (std::system("command -v parallel > /dev/null 2>&1") != 0) GTEST_SKIP() << "GNU Parallel is not installed";
    fs::create_directories(dir->file("photos"));
    std::string list;
    for (int i = 0; i < 30; ++i) {
        const imageCase c{"", 40 + i, 30 + 2 * i};
        const std::string name = "photos/p" + std::to_string(i) + (i % 2 ? ".png" : ".jpg");
        const auto px = pattern(c.width, c.height, 3, 100 + i);
        const std::string path = dir->file(name);
        ASSERT_NE(i % 2 ? stbi_write_png(path.c_str(), c.width, c.height, 3, px.data(), c.width * 3)
                        : stbi_write_jpg(path.c_str(), c.width, c.height, 3, px.data(), 90),
                  0);
        list += name + "\n";
    }
    writeFile(dir->file("photos.txt"), list);
    const runResult direct = classify({"--no-header", "-j", "4", "-"}, dir->file("photos.txt"));
    ASSERT_EQ(direct.status, 0) << direct.err;
    const runResult chunks = vexa::testutil::runProcess(
        {"/bin/sh", "-c",
         "find photos -type f | parallel --will-cite -S : -j 2 --pipe -N 8 \"$0\" --format csv --no-header -j 4 -",
         kClassify},
        dir->path().string());
    ASSERT_EQ(chunks.status, 0) << chunks.err;
    EXPECT_EQ(chunks.err, "");
    auto expected = splitLines(direct.out);
    auto got = splitLines(chunks.out);
    ASSERT_EQ(expected.size(), 30u);
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
}

}  // namespace
