// The short-decimal conversion must give exactly the full conversion's value, or decline.
#include <gtest/gtest.h>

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

}  // namespace
