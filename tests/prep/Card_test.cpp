// Model cards: the strict reading of NAME.json, and velmora-prep --model / velmora-show --model
// run on small cards whose expected values are worked out from the card's own numbers.
#include <gtest/gtest.h>
#include <stb/stb_image_write.h>

#include <cmath>
#include <string>
#include <vector>

#include "common/modelCard.h"
#include "toolRun.h"

namespace {

using namespace toolsTest;

// The build supplies both program paths as macros. They are named objects because toolFail rows
// hold pointers to them.
const std::string kPrep = VELMORA_PREP_EXE;
const std::string kShow = VELMORA_SHOW_EXE;

// A card as the compiler writes it, with placeholders for the parts a case changes.
std::string cardText(const std::string& input, const std::string& outputs = R"([{"name": "probs", "file": "probs.out", "shape": [1, 3]}])",
                     const std::string& more = "") {
    // The pieces are spliced in as raw text. Several inputs may be passed as one string joined by
    // commas, and more must begin with its own comma, because it follows the outputs list
    // directly.
    return R"({"name": "m", "inputs": [)" + input + R"(], "outputs": )" + outputs + more + "}";
}

// The arguments are raw JSON, not plain values: a layout brings its own quotes, as in
// "channel-first", while null is passed bare.
std::string inputText(const std::string& shape, const std::string& layout, const std::string& scale) {
    return R"({"name": "image", "shape": )" + shape + R"(, "layout": )" + layout + R"(, "scale": )" + scale + "}";
}

// With mean 0 and std 255 a pixel p becomes p / 255, so 255 gives 1. It must stay above
// kGoodInput, which copies its text while the file's globals are initialised in order.
const std::string kUnit = R"({"kind": "unit", "formula": "p / 255", "mean": [0.0], "std": [255.0]})";
const std::string kGoodInput = inputText("[1, 1, 8, 8]", R"("channel-first")", kUnit);

// The card also carries "exact_rounding" and "extra", which must not stop the parse. Reading has
// two steps: parseModelCard takes the text, then imageInputOf derives the image view from the
// parsed card.
TEST(ParseModelCard, ReadsWhatTheCompilerWrites) {
    vexa::card::modelCard card;
    std::string error;
    ASSERT_TRUE(vexa::card::parseModelCard(
        cardText(kGoodInput, R"([{"name": "probs", "file": "probs.out", "shape": [1, 3]}])",
                 R"(, "labels": ["zero", "one", "two"], "exact_rounding": false, "extra": {"x": [1]})"),
        "m.json", card, error))
        << error;
    EXPECT_EQ(card.name, "m");
    ASSERT_EQ(card.inputs.size(), 1u);
    EXPECT_EQ(card.inputs[0].shape, (std::vector<std::int64_t>{1, 1, 8, 8}));
    EXPECT_EQ(card.inputs[0].layout, "channel-first");
    EXPECT_EQ(card.outputs[0].file, "probs.out");
    // The element count is the product of the shape: 1 * 3 = 3, which is also the number of labels
    // given.
    EXPECT_EQ(card.outputs[0].elements, 3);
    EXPECT_EQ(card.labels, (std::vector<std::string>{"zero", "one", "two"}));
    vexa::card::imageInput image;
    ASSERT_TRUE(vexa::card::imageInputOf(card, "m.json", image, error)) << error;
    // With channel-first, the shape [1, 1, 8, 8] is read as batch, channels, height and width.
    EXPECT_EQ(image.channels, 1);
    EXPECT_EQ(image.height, 8);
    EXPECT_EQ(image.width, 8);
    EXPECT_TRUE(image.channelFirst);
    EXPECT_EQ(image.std, std::vector<double>{255.0});
}

// Cards are refused at one of two stages. Without forImage the parser itself must refuse; with it
// the parser must accept the card and imageInputOf must refuse it.
TEST(ParseModelCard, RefusesWhatTheToolsCannotUse) {
    struct badCard {
        const char* name;
        std::string text;
        std::string error;  // the whole message
        bool forImage = false;  // refused only as an image input (by velmora-prep)
    };
    // Three means and deviations, used below with a one-channel input so that the count is what
    // does not fit.
    const std::string three = R"({"kind": "imagenet", "mean": [1, 2, 3], "std": [4, 5, 6]})";
    // Messages are compared whole, so positions count as well: the text {"name": followed by a
    // space is nine characters, and the error is reported at column 10, where the input ends.
    // Inputs and outputs are numbered from 1 in the messages.
    const badCard cases[] = {
        {"not JSON", "{\"name\": ", "model card m.json is not JSON: parse error at line 1, column 10: syntax error "
                                    "while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {"comment", "// card\n" + cardText(kGoodInput),
         "model card m.json is not JSON: parse error at line 1, column 1: syntax error while parsing value - "
         "invalid literal; last read: '/'"},
        {"trailing text", "{\"name\": \"m\"}\n{}",
         "model card m.json is not JSON: parse error at line 2, column 1: syntax error while parsing value - "
         "unexpected '{'; expected end of input"},
        {"a list", "[1, 2]", "model card m.json is not a JSON object."},
        {"no name", R"({"inputs": []})", "model card m.json has no \"name\"."},
        {"no inputs", R"({"name": "m", "inputs": []})", "model card m.json: \"inputs\" is missing or not a non-empty list."},
        {"shape of words", cardText(inputText("[1, \"x\"]", "null", kUnit)),
         "model card m.json: input 1: \"shape\" holds \"x\", not a positive whole number."},
        {"zero extent", cardText(inputText("[1, 0, 8, 8]", "null", kUnit)),
         "model card m.json: input 1: \"shape\" holds 0, not a positive whole number."},
        {"fractional extent", cardText(inputText("[1, 1.5]", "null", kUnit)),
         "model card m.json: input 1: \"shape\" holds 1.5, not a positive whole number."},
        {"unknown layout", cardText(inputText("[1, 1, 8, 8]", "\"NCHW\"", kUnit)),
         "model card m.json: input 1: \"layout\" is 'NCHW', not channel-first or channel-last."},
        {"no scale", cardText(R"({"name": "image", "shape": [1, 1, 8, 8], "layout": null})"),
         "model card m.json: input 1: \"scale\" is missing or not an object."},
        {"zero std", cardText(inputText("[1, 1, 8, 8]", "null", R"({"kind": "k", "mean": [0], "std": [0.0]})")),
         "model card m.json: input 1: the scale's \"std\" holds 0."},
        {"std of a word", cardText(inputText("[1, 1, 8, 8]", "null", R"({"kind": "k", "mean": [0], "std": ["a"]})")),
         "model card m.json: input 1 scale: \"std\" holds \"a\", not a finite number."},
        {"output path", cardText(kGoodInput, R"([{"name": "p", "file": "../p.out", "shape": [1, 3]}])"),
         "model card m.json: output 1: \"file\" is not a plain file name (letters, digits, '.', '_', '-')."},
        {"labels too few", cardText(kGoodInput, R"([{"name": "p", "file": "p.out", "shape": [1, 3]}])", R"(, "labels": ["a", "b"])"),
         "model card m.json names 2 classes; its output p has 3."},
        {"empty label", cardText(kGoodInput, R"([{"name": "p", "file": "p.out", "shape": [1, 3]}])", R"(, "labels": ["a", "", "c"])"),
         "model card m.json: \"labels\" holds \"\", not a class name."},
        {"two inputs", cardText(kGoodInput + ", " + kGoodInput),
         "model card m.json lists 2 inputs; an image prepares a model with one input.", true},
        {"no layout", cardText(inputText("[1, 64]", "null", kUnit)),
         "model card m.json: input image (1, 64) is no image input (1, C, H, W) or (1, H, W, C).", true},
        {"batch of two", cardText(inputText("[2, 3, 8, 8]", R"("channel-first")", kUnit)),
         "model card m.json: input image (2, 3, 8, 8) is no image input (1, C, H, W) or (1, H, W, C).", true},
        {"four channels", cardText(inputText("[1, 8, 8, 4]", R"("channel-last")", kUnit)),
         "model card m.json: input image (1, 8, 8, 4) has 4 channels; images give 1 or 3.", true},
        {"huge side", cardText(inputText("[1, 3, 20000, 8]", R"("channel-first")", kUnit)),
         "model card m.json: input image (1, 3, 20000, 8) is larger than 16384 pixels a side.", true},
        {"mean per channel of grey", cardText(inputText("[1, 1, 8, 8]", R"("channel-first")", three)),
         "model card m.json: input image (1, 1, 8, 8): the scale's \"mean\" holds 3 values for 1 channel(s).", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vexa::card::modelCard card;
        vexa::card::imageInput image;
        std::string error;
        // The card comes from the string, and no file is written in this test; "m.json" serves as
        // the name shown in the messages.
        const bool parsed = vexa::card::parseModelCard(c.text, "m.json", card, error);
        EXPECT_EQ(parsed, c.forImage) << error;
        // imageInputOf needs a card that was parsed completely, so it is skipped after a refusal
        // and error then still holds the parser's message.
        if (parsed) {
            EXPECT_FALSE(vexa::card::imageInputOf(card, "m.json", image, error));
        }
        EXPECT_EQ(error, c.error);
    }
}

// The 4x2 fixture of Prep_test.cpp: R runs along x, G along y, B names the pixel.
int fixture(int y, int x, int c) {
    // For the pixel at y 1, x 2 this gives R 255, G 255 and B 10 * (1 + 2 + 4) = 70. B runs from
    // 10 to 80 without repeating, so a swapped row or column shows in the values.
    const int r[4] = {0, 128, 255, 127};
    return c == 0 ? r[x] : c == 1 ? 255 * y : 10 * (1 + x + 4 * y);
}

// Bytes go out by row, then column, then channel, the interleaved layout stb expects, with a
// stride of 4 * 3 = 12 bytes. A failed ASSERT in a helper returns from the helper only, and the
// calling test goes on.
void writeFixture(const std::string& name) {
    std::vector<unsigned char> bytes;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c) bytes.push_back(static_cast<unsigned char>(fixture(y, x, c)));
    ASSERT_NE(stbi_write_png(name.c_str(), 4, 2, 3, bytes.data(), 4 * 3), 0);
}

// The weights add up to 1000, so grey stays within 0 to 255. It is kept as a double without
// rounding: the pixel at y 1, x 2 gives (76245 + 149685 + 7980) / 1000 = 233.91.
double grey(int y, int x) {
    return (299.0 * fixture(y, x, 0) + 587.0 * fixture(y, x, 1) + 114.0 * fixture(y, x, 2)) / 1000.0;
}

// Runs the prep tool on one image with four cards and compares its text output with values
// computed here from the same fixture and the card's numbers.
TEST(PrepModel, FollowsTheCardsShapeLayoutAndScale) {
    // Each channel has different numbers, so mixed-up channels are noticed, and one deviation is
    // negative, which is allowed. The pixel at y 1, x 2 gives (255 - 10) / 2 = 122.5, (255 - 20) /
    // -4 = -58.75 and (70 - 30) / 0.5 = 80.
    const std::string perChannel = R"({"kind": "imagenet", "mean": [10, 20, 30], "std": [2, -4, 0.5]})";
    const double mean[3] = {10, 20, 30}, stdev[3] = {2, -4, 0.5};
    struct prepCase {
        const char* name;
        std::string input;
        std::vector<double> expected;  // in the file's order
    };
    // The expected lists start empty and are filled below by position, cases[0] to cases[3], so
    // reordering the rows means changing those indices as well.
    std::vector<prepCase> cases = {
        {"channel-last RGB", inputText("[1, 2, 4, 3]", R"("channel-last")", perChannel), {}},
        {"channel-first RGB", inputText("[1, 3, 2, 4]", R"("channel-first")", perChannel), {}},
        {"grey, one mean for all", inputText("[1, 1, 2, 4]", R"("channel-first")", kUnit), {}},
        {"grey shrunk to 1 x 2", inputText("[1, 1, 1, 2]", R"("channel-first")",
                                            R"({"kind": "ink", "mean": [255], "std": [-255]})"), {}},
    };
    // Channel-last order: the channel changes fastest, so the three values of one pixel are
    // neighbours.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 3; ++c)
                cases[0].expected.push_back(static_cast<float>((fixture(y, x, c) - mean[c]) / stdev[c]));
    // The same values in channel-first order: the channel loop is outermost, giving one full 2 x 4
    // plane after another.
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x)
                cases[1].expected.push_back(static_cast<float>((fixture(y, x, c) - mean[c]) / stdev[c]));
    // One channel asks for grey, and the mean of 0 and std of 255 leave grey / 255.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) cases[2].expected.push_back(static_cast<float>(grey(y, x) / 255.0));
    // Each output averages a 2 x 2 block of R, G and B (weights 1/2 per axis) before grey is taken.
    for (int x0 : {0, 2}) {
        // For x0 = 0 the block averages are R 64, G 127.5 and B 35; B comes from row averages of
        // 15 and 55.
        double rgb[3] = {0, 0, 0};
        for (int c = 0; c < 3; ++c) {
            double rows[2];
            for (int y = 0; y < 2; ++y) rows[y] = 0.5 * fixture(y, x0, c) + 0.5 * fixture(y, x0 + 1, c);
            rgb[c] = 0.5 * rows[0] + 0.5 * rows[1];
        }
        // With the averages of the first block this is (19136 + 74842.5 + 3990) / 1000 = 97.9685.
        const double g = (299.0 * rgb[0] + 587.0 * rgb[1] + 114.0 * rgb[2]) / 1000.0;
        // A mean of 255 and std of -255 invert the scale: white gives 0 and black gives 1. The
        // first block's 97.9685 becomes about 0.6158.
        cases[3].expected.push_back(static_cast<float>((g - 255.0) / -255.0));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case keeps one case's t.txt from being read as the result of
        // the next.
        scratchDir dir;
        writeFixture(dir.file("f.png"));
        writeFile(dir.file("m.json"), cardText(c.input));
        const runResult r = runTool(kPrep, {"f.png", "-o", "t.txt", "--model", "m.json"}, dir);
        // ASSERT rather than EXPECT, because without a successful run there is no output worth
        // reading. The size check below likewise guards the indexing in the loop.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const std::vector<double> got = readValues(dir.file("t.txt"));
        ASSERT_EQ(got.size(), c.expected.size());
        // Compared exactly, but as floats: the expected values were rounded to float when stored,
        // so the printed text must carry enough digits to read back as the same float.
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(static_cast<float>(got[i]), static_cast<float>(c.expected[i])) << "value " << i;
    }
}

// exe points at kPrep or kShow, which lets one table drive both programs.
struct toolFail {
    const char* name;
    const std::string* exe;
    std::vector<std::string> args;
    int status;
    std::string err;  // exact standard error: one line
};

// The expected statuses follow a rule: 2 for a command line that is wrong in itself, 1 when the
// arguments are well formed but a file is missing or its content does not fit.
TEST(ModelOption, BadCardsAndCommandLinesAreOneErrorLine) {
    const std::string bad = "model card bad.json: input 1: \"layout\" is 'NCHW', not channel-first or channel-last.";
    // In "card before image" both the image and the card are unusable, and the card's message is
    // expected, so the card has to be checked first. The probability and label counts are held
    // against 3, from the output shape [1, 3] in m.json.
    const toolFail cases[] = {
        {"prep, bad card", &kPrep, {"f.png", "-o", "t.txt", "--model", "bad.json"}, 1, "Error: " + bad + "\n"},
        {"prep, missing card", &kPrep, {"f.png", "-o", "t.txt", "--model=none.json"}, 1,
         "Error: Could not open model card none.json.\n"},
        {"prep, card before image", &kPrep, {"none.png", "-o", "t.txt", "--model", "bad.json"}, 1,
         "Error: " + bad + "\n"},
        {"prep, no value", &kPrep, {"f.png", "-o", "t.txt", "--model"}, 2, "Error: option --model needs a value.\n"},
        {"prep, twice", &kPrep, {"f.png", "-o", "t.txt", "--model", "m.json", "--model", "m.json"}, 2,
         "Error: option --model given twice.\n"},
        {"prep, with --scale", &kPrep, {"f.png", "-o", "t.txt", "--model", "m.json", "--scale", "unit"}, 2,
         "Error: --scale and --model do not go together: the model card gives the scaling.\n"},
        {"show, bad card", &kShow, {"--model", "bad.json"}, 1, "Error: " + bad + "\n"},
        {"show, empty name", &kShow, {"--model="}, 2, "Error: the model card file name is empty.\n"},
        {"show, no value", &kShow, {"--model"}, 2, "Error: option --model needs a value.\n"},
        {"show, too few values", &kShow, {"--model", "m.json", "five.out"}, 1,
         "Error: five.out holds 5 values; expected 3 class probabilities.\n"},
        {"show, labels that do not fit", &kShow, {"--model", "m.json", "probs.out", "five.txt"}, 1,
         "Error: five.txt holds 5 labels; expected 3, one class name a line.\n"},
    };
    // The same files are written for each case, so only the arguments differ. none.json and
    // none.png are never created, which is what makes them missing.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratchDir dir;
        writeFixture(dir.file("f.png"));
        writeFile(dir.file("m.json"), cardText(kGoodInput));
        writeFile(dir.file("bad.json"), cardText(inputText("[1, 1, 8, 8]", "\"NCHW\"", kUnit)));
        writeFile(dir.file("probs.out"), "0.2 0.5 0.3");
        writeFile(dir.file("five.out"), "0.2 0.2 0.2 0.2 0.2");
        writeFile(dir.file("five.txt"), "a\nb\nc\nd\ne\n");
        const runResult r = runTool(*c.exe, c.args, dir);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // A failed run must not leave an output file behind, not even a partly written one.
        EXPECT_FALSE(fs::exists(dir.file("t.txt")));
    }
}

// The card supplies the probability file and the class names when the command line gives neither.
// Without labels in the card, names of the form "class 0" are expected.
TEST(ShowModel, TheCardGivesTheClassesTheirNamesAndTheFile) {
    const std::string outputs = R"([{"name": "probs", "file": "probs.out", "shape": [1, 3]}])";
    struct showCase {
        const char* name;
        std::string card;
        std::vector<std::string> args;
        std::string out;
    };
    // Rows are sorted by falling probability, and the two at 0% keep their class order. A full bar
    // is 40 marks, so 0.5 gives 20, 0.3 gives 12 and 0.2 gives 8. Name padding counts characters,
    // not bytes: the accented name takes seven bytes but five columns, so "dog" gets two spaces of
    // padding before the two-space gap.
    const showCase cases[] = {
        {"default names", cardText(kGoodInput, outputs), {"--model", "m.json"},
         "class 1  ####################                      50.00%\n"
         "class 2  ############                              30.00%\n"
         "class 0  ########                                  20.00%\n"},
        {"the card's names", cardText(kGoodInput, outputs, R"(, "labels": ["cat", "dog", "\u00e9l\u00e8ve"])"),
         {"--model=m.json"},
         "dog    ####################                      50.00%\n"
         "\xc3\xa9l\xc3\xa8ve  ############                              30.00%\n"
         "cat    ########                                  20.00%\n"},
        {"a file and labels given", cardText(kGoodInput, outputs, R"(, "labels": ["cat", "dog", "eel"])"),
         {"other.out", "--model", "m.json", "three.txt"},
         "z  ######################################## 100.00%\n"
         "x                                             0.00%\n"
         "y                                             0.00%\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratchDir dir;
        // The last case names other.out and three.txt on the command line. They must win over the
        // card's probs.out and labels, which is why the result shows z at 100% and not the card's
        // names.
        writeFile(dir.file("m.json"), c.card);
        writeFile(dir.file("probs.out"), "0.2 0.5 0.3");
        writeFile(dir.file("other.out"), "0 0 1");
        writeFile(dir.file("three.txt"), "x\ny\nz\n");
        const runResult r = runTool(kShow, c.args, dir);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out);
    }
}

}  // namespace
