// The short-decimal conversion must give exactly the full conversion's value, or decline.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "core/tensor"

namespace {

template <typename T>
T fullConversion(const std::string& token) {
    const char* p = token.c_str();
    if (*p == '+') ++p;
    T value{};
    std::from_chars(p, token.c_str() + token.size(), value, std::chars_format::general);
    return value;
}

template <typename T>
bool sameBits(T a, T b) {
    return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// Tokens the short path takes, and the value each must give: the full conversion's bits.
TEST(ConvertShort, TakenTokensGiveTheFullConversionsBits) {
    for (const char* token : {"0", "-0", "+0", "-0.0", "0.1", "-0.299416", "0.0749122", "16777215", "1677721.5",
                              "0.0000000001", "9.999999", "000123.4500", "1", "-1", "3.402823"}) {
        float f = 1.0f;
        ASSERT_TRUE(vexa::textio::convertShort(token, token + std::strlen(token), f)) << token;
        EXPECT_TRUE(sameBits(f, fullConversion<float>(token))) << token;
        double d = 1.0;
        ASSERT_TRUE(vexa::textio::convertShort(token, token + std::strlen(token), d)) << token;
        EXPECT_TRUE(sameBits(d, fullConversion<double>(token))) << token;
    }
}

// Tokens beyond exact integers or exact powers of ten, or in another notation, are declined and
// left to the full conversion, with the output untouched.
TEST(ConvertShort, DeclinesWhatItCannotConvertExactly) {
    for (const char* token : {"16777216", "0.00000000001", "1e5", "1.5E-3", ".5", "5.", "-", "", "1.2.3", "0x10",
                              "inf", "nan", "12a", "- 1"}) {
        float f = 7.0f;
        EXPECT_FALSE(vexa::textio::convertShort(token, token + std::strlen(token), f)) << token;
        EXPECT_EQ(f, 7.0f) << token;
    }
    double d = 7.0;
    const char* longDouble = "9007199254740992";  // 2^53
    EXPECT_FALSE(vexa::textio::convertShort(longDouble, longDouble + std::strlen(longDouble), d));
    const char* manyDigits = "0.12345678901234567890123";
    EXPECT_FALSE(vexa::textio::convertShort(manyDigits, manyDigits + std::strlen(manyDigits), d));
}

// A sweep of random short decimals (the input files' kind, and halfway cases near the float
// grid): through convert, every value has the bits of the full conversion.
TEST(ConvertShort, RandomDecimalsMatchTheFullConversion) {
    std::mt19937_64 gen(11);
    for (int n = 0; n < 200000; ++n) {
        const int digits = 1 + int(gen() % 16);
        std::string token = gen() % 2 ? "-" : "";
        std::string mantissa;
        for (int i = 0; i < digits; ++i) mantissa += char('0' + gen() % 10);
        const int point = int(gen() % (digits + 1));
        // point digits before the point (at least one), the rest after it.
        const size_t whole = point == 0 ? 1 : size_t(point);
        token.append(mantissa, 0, whole);
        if (whole < mantissa.size()) {
            token.push_back('.');
            token.append(mantissa, whole, std::string::npos);
        }
        float f = 0.0f;
        ASSERT_TRUE(vexa::textio::convert(token.data(), token.data() + token.size(), f)) << token;
        ASSERT_TRUE(sameBits(f, fullConversion<float>(token))) << token;
        double d = 0.0;
        ASSERT_TRUE(vexa::textio::convert(token.data(), token.data() + token.size(), d)) << token;
        ASSERT_TRUE(sameBits(d, fullConversion<double>(token))) << token;
    }
}


// The one-pass scanner of the reader: it reads 8 characters at a time when at least 24 remain in
// the buffer and one at a time otherwise. Both ways must take exactly the white-space delimited
// short decimals (up to 18 digits) convertShort takes, give the same bits and stop at the blank;
// anything else is declined and left to the general path.
struct scanOutcome {
    bool taken;
    float value;
    size_t length;  // of the token taken
};

scanOutcome scanIn(const std::string& word, const std::string& tail, size_t room) {
    // word, then tail, in a buffer that ends `room` characters after the word's start (at least
    // the word and its tail).
    std::string buffer = word + tail;
    if (buffer.size() < room) buffer.append(room - buffer.size(), ' ');
    buffer.resize(std::max(room, word.size() + tail.size()));
    float v = -7.0f;
    const char* q = vexa::textio::scanShort(buffer.data(), buffer.data() + room, v);
    return {q != nullptr, v, q ? size_t(q - buffer.data()) : 0};
}

TEST(ScanShort, TakesShortDecimalsBeforeABlankEitherWay) {
    const struct {
        std::string word;
        std::string tail;
        bool taken;
    } cases[] = {
        {"-0.299416", " ", true}, {"0.0749122", "\n", true}, {"7", "\t", true},  {"+3.25", "\r", true},
        {"-0", " ", true},        {"1234567", " ", true},    {"12345678", " ", true},  // 8 digits: the slow way
        {"0.1234567", " ", true}, {"0.12345678", " ", true}, {"000123.4500", " ", true},
        {"16777215", " ", true},  {"16777216", " ", false},  {"1677721.6", " ", false},
        {"0.0000000001", " ", true}, {"0.00000000001", " ", false},
        {"5.", " ", false},       {".5", " ", false},        {"-", " ", false},      {"+.", " ", false},
        {"1e5", " ", false},      {"1.5E-3", " ", false},    {"1.2.3", " ", false},  {"12a", " ", false},
        {"0x10", " ", false},     {"7", "", false},          {"7", std::string(1, '\0'), false},
        {"1,2", " ", false},      {"--5", " ", false},       {"1-2", " ", false},    {"1\xa0", " ", false},
    };
    for (const auto& c : cases) {
        const size_t used = c.word.size() + c.tail.size();
        for (size_t room : {used, size_t(23), size_t(24), size_t(64)}) {
            if (room < used) continue;
            // A tail that is missing must stay missing: the buffer ends right after the word.
            if (c.tail.empty() && room != c.word.size()) continue;
            const scanOutcome r = scanIn(c.word, c.tail, room);
            EXPECT_EQ(r.taken, c.taken) << c.word << " room " << room;
            if (!r.taken || !c.taken) continue;
            EXPECT_EQ(r.length, c.word.size()) << c.word;
            float want = 0.0f;
            ASSERT_TRUE(vexa::textio::convertShort(c.word.data(), c.word.data() + c.word.size(), want)) << c.word;
            EXPECT_TRUE(sameBits(r.value, want)) << c.word << " room " << room;
        }
    }
}

// Random words over the characters that matter, in buffers long and short: the scanner agrees
// with convertShort on every word, and takes every one convertShort takes.
TEST(ScanShort, AgreesWithConvertShortOnRandomWords) {
    std::mt19937_64 gen(5);
    const char alphabet[] = "0123456789000000000.-+eEx ,\n";
    for (int n = 0; n < 300000; ++n) {
        const int length = int(gen() % 22);
        std::string word;
        for (int i = 0; i < length; ++i) word += alphabet[gen() % (sizeof alphabet - 1)];
        // The word as the reader sees it: up to the first blank, followed by one.
        const size_t blank = word.find_first_of(" \n");
        if (blank != std::string::npos) word.resize(blank);
        if (word.empty()) continue;
        std::string tail = std::string(1, gen() % 2 ? ' ' : '\n');
        for (int i = 0; i < 30; ++i) tail += alphabet[gen() % (sizeof alphabet - 1)];
        const size_t room = word.size() + 1 + size_t(gen() % 31);
        const scanOutcome r = scanIn(word, tail, room);
        float want = 0.0f;
        const bool short_ = vexa::textio::convertShort(word.data(), word.data() + word.size(), want);
        size_t digits = 0;
        for (char ch : word) digits += ch >= '0' && ch <= '9';
        if (r.taken) {
            ASSERT_TRUE(short_) << word;
            ASSERT_EQ(r.length, word.size()) << word;
            ASSERT_TRUE(sameBits(r.value, want)) << word;
        } else {
            ASSERT_FALSE(short_ && digits <= 18) << word << " room " << room;
        }
    }
}

}  // namespace

#if defined(__SSE2__)
namespace {

// The word scanner of runs reads 16 characters at once and up to 17 past the word's start: every
// case sits in a buffer with room after it, here filled with digits that must not join the word.
TEST(ShortWord, TakesSignedDecimalsOfUpToEightAndEightDigits) {
    if (!vexa::textio::runsSupported()) GTEST_SKIP() << "no SSSE3: words take the one-word path";
    const struct {
        std::string word;
        bool taken;
    } cases[] = {
        {"-0.299416", true},   {"0.0749122", true},  {"7", true},          {"+3.25", true},
        {"-0", true},          {"12345678", true},   {"0.12345678", true}, {"000123.4500", true},
        {"16777215", true},    {"16777216", false},  {"1677721.6", false}, {"12345678.1", false},
        {"0.00000001", true},  {"0.000000001", false},  // 9 digits after the point
        {"123456789", false},  {"5.", false},        {".5", false},        {"-", false},
        {"+.", false},         {"1e5", false},       {"1.2.3", false},     {"12a", false},
        {"0x10", false},       {"1,2", false},       {"--5", false},       {"+-5", false},
        {"1-2", false},        {"1\xa0", false},     {std::string("7\0", 2), false},
        {"1234567812345678", false},  // 16 digits: no blank within the 16 characters read
    };
    for (const auto& c : cases)
        for (const char* blank : {" ", "\n", "\t", "\r", "\v", "\f"}) {
            const std::string buffer = c.word + blank + "98765432109876543210987654321";
            float v = -7.0f;
            const char* after = vexa::textio::shortWord(buffer.data(), v);
            const bool wordHasBlankEnd = c.word.find('\0') == std::string::npos;
            EXPECT_EQ(after != nullptr, c.taken && wordHasBlankEnd) << c.word;
            if (!after) {
                EXPECT_TRUE(sameBits(v, -7.0f)) << c.word << ": a declined word stores nothing";
                continue;
            }
            EXPECT_EQ(after, buffer.data() + c.word.size()) << c.word;
            float want = 0.0f;
            ASSERT_TRUE(vexa::textio::convertShort(c.word.data(), c.word.data() + c.word.size(), want)) << c.word;
            EXPECT_TRUE(sameBits(v, want)) << c.word;
            double d = 0.0;
            ASSERT_NE(vexa::textio::shortWord(buffer.data(), d), nullptr) << c.word;
            EXPECT_TRUE(sameBits(d, fullConversion<double>(c.word))) << c.word;
        }
}

// Random words: whatever shortWord takes, convertShort takes with the same bits; and it takes
// every word of the shape it promises.
TEST(ShortWord, AgreesWithConvertShortOnRandomWords) {
    if (!vexa::textio::runsSupported()) GTEST_SKIP() << "no SSSE3: words take the one-word path";
    std::mt19937_64 gen(9);
    const char alphabet[] = "0123456789000.-+ex,";
    for (int n = 0; n < 300000; ++n) {
        std::string word;
        const int length = 1 + int(gen() % 19);
        for (int i = 0; i < length; ++i) word += alphabet[gen() % (sizeof alphabet - 1)];
        const std::string buffer = word + (gen() % 2 ? " " : "\n") + std::string(32, '1');
        float v = 0.0f, want = 0.0f;
        const char* after = vexa::textio::shortWord(buffer.data(), v);
        const bool short_ = vexa::textio::convertShort(word.data(), word.data() + word.size(), want);
        // The promised shape: sign, 1-8 digits, optionally a point and 1-8 digits, below 2^24.
        size_t at = word[0] == '-' || word[0] == '+';
        const size_t whole = std::strspn(word.c_str() + at, "0123456789");
        size_t part = 0;
        bool shaped = whole >= 1 && whole <= 8;
        at += whole;
        if (shaped && at < word.size() && word[at] == '.') {
            part = std::strspn(word.c_str() + at + 1, "0123456789");
            shaped = part >= 1 && part <= 8;
            at += 1 + part;
        }
        shaped = shaped && at == word.size() && short_;  // convertShort checks the 2^24 limit
        ASSERT_EQ(after != nullptr, shaped) << word;
        if (after) {
            ASSERT_EQ(after, buffer.data() + word.size()) << word;
            ASSERT_TRUE(sameBits(v, want)) << word;
        }
    }
}

// Doubles take words of up to 15 characters after the sign (14 digits and the point): both
// groups of the digits count, in their order.
TEST(ShortWord, DoublesTakeUpToFourteenDigits) {
    if (!vexa::textio::runsSupported()) GTEST_SKIP() << "no SSSE3: words take the one-word path";
    const struct {
        std::string word;
        bool taken;
    } cases[] = {
        {"1234567.1234567", true},  {"-7654321.7654321", true}, {"12345678.123456", true},
        {"+98765432.10987", true},  {"00000001.000002", true},  {"12345678.1234567", false},
        {"1.234567891", false},  // 9 digits after the point
    };
    for (const auto& c : cases) {
        const std::string buffer = c.word + " 98765432109876543210987654321";
        double d = -7.0;
        const char* after = vexa::textio::shortWord(buffer.data(), d);
        ASSERT_EQ(after != nullptr, c.taken) << c.word;
        if (after) {
            EXPECT_EQ(after, buffer.data() + c.word.size()) << c.word;
            EXPECT_TRUE(sameBits(d, fullConversion<double>(c.word))) << c.word;
        }
    }
}

}  // namespace
#endif
