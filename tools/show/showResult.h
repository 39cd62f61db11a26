// Logic of velmora-show: checking the five class probabilities and the labels, and drawing
// them as a bar chart. Pure functions over the file contents, no file I/O.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

namespace vexa::show {

constexpr int kClasses = 5;
constexpr int kBarWidth = 40;

// The number notation of the tensor text files: optional sign, digits with an optional
// decimal point (at least one digit), optional exponent e/E with optional sign and digits.
// Words such as inf and nan are not numbers here.
inline bool isDecimalNumber(const std::string& s) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        return i - from;
    };
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t mantissa = digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (digits() == 0) return false;
    }
    return i == s.size();
}

// The length of the well-formed UTF-8 sequence at s[i] (no overlong forms, no surrogates, up to
// U+10FFFF), or 0 where the bytes are no UTF-8. *c1Control tells whether it encodes a C1
// control (U+0080 to U+009F).
inline std::size_t utf8SequenceLength(const std::string& s, std::size_t i, bool* c1Control = nullptr) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (c1Control) *c1Control = false;
    if (b < 0x80) return 1;
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (b >= 0xC2 && b <= 0xDF) n = 2, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) n = 3, cp = b & 0x0F;
    else if (b >= 0xF0 && b <= 0xF4) n = 4, cp = b & 0x07;
    if (n == 0 || i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    if (c1Control) *c1Control = cp >= 0x80 && cp <= 0x9F;
    return n;
}

// Text from a file made safe for a terminal: control characters (C0, DEL, the C1 range) and bytes
// that are no UTF-8 are written as \xHH, so a label cannot move the cursor, retitle the window or
// start an escape sequence; printable UTF-8 stays as it is.
inline std::string escapeControls(const std::string& s) {
    std::string out;
    const auto escape = [&](unsigned char b) {
        static const char hex[] = "0123456789abcdef";
        out += "\\x";
        out += hex[b >> 4];
        out += hex[b & 15];
    };
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            if (b < 0x20 || b == 0x7F) escape(b);
            else out += static_cast<char>(b);
            ++i;
            continue;
        }
        bool c1 = false;
        const std::size_t n = utf8SequenceLength(s, i, &c1);
        if (n == 0 || c1) {  // C1 controls: escaped byte by byte
            escape(b);
            ++i;
            continue;
        }
        out.append(s, i, n);
        i += n;
    }
    return out;
}

// Parses the result file's text into exactly `classes` probabilities (velmora's five unless a
// model card says otherwise). On failure returns false with a message (without the "Error: "
// prefix) that names the file.
inline bool parseProbabilities(const std::string& text, const std::string& fileName,
                               std::vector<double>& probabilities, std::string& error,
                               std::size_t classes = kClasses) {
    probabilities.clear();
    std::istringstream in(text);
    std::string token;
    std::size_t count = 0;
    while (in >> token) {
        ++count;
        const std::string where = fileName + ": value " + std::to_string(count) + " '" + escapeControls(token) + "'";
        if (!isDecimalNumber(token)) {
            error = where + " is not a number.";
            return false;
        }
        const double p = std::strtod(token.c_str(), nullptr);
        if (!std::isfinite(p)) {
            error = where + " is out of range.";
            return false;
        }
        if (p < 0.0) {
            error = where + " is negative; probabilities lie in [0, 1].";
            return false;
        }
        // 1e-6 allows for the last of the six written digits.
        if (p > 1.0 + 1e-6) {
            error = where + " is above 1; probabilities lie in [0, 1].";
            return false;
        }
        probabilities.push_back(p);
    }
    if (count != classes) {
        error = fileName + " holds " + std::to_string(count) + (count == 1 ? " value" : " values") +
                "; expected " + std::to_string(classes) + " class probabilities.";
        probabilities.clear();
        return false;
    }
    return true;
}

inline std::vector<std::string> defaultLabels(std::size_t classes = kClasses) {
    std::vector<std::string> labels;
    for (std::size_t k = 0; k < classes; ++k) labels.push_back("class " + std::to_string(k));
    return labels;
}

// One class name a line, `classes` lines (five for velmora). Surrounding white space of a name and a carriage return
// (files written on Windows) are dropped; empty lines at the end of the file are ignored.
inline bool parseLabels(const std::string& text, const std::string& fileName,
                        std::vector<std::string>& labels, std::string& error, std::size_t classes = kClasses) {
    labels.clear();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t\r\v\f");
        const auto last = line.find_last_not_of(" \t\r\v\f");
        labels.push_back(first == std::string::npos ? "" : line.substr(first, last - first + 1));
    }
    while (!labels.empty() && labels.back().empty()) labels.pop_back();
    if (labels.size() != classes) {
        error = fileName + " holds " + std::to_string(labels.size()) +
                (labels.size() == 1 ? " label" : " labels") + "; expected " +
                std::to_string(classes) + ", one class name a line.";
        labels.clear();
        return false;
    }
    for (std::size_t k = 0; k < labels.size(); ++k)
        if (labels[k].empty()) {
            error = fileName + ": line " + std::to_string(k + 1) + " is empty; expected a class name.";
            labels.clear();
            return false;
        }
    return true;
}

// Columns on a terminal: UTF-8 continuation bytes take no column of their own.
inline std::size_t displayWidth(const std::string& s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char ch) {
        return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
    }));
}

// Class indices from the most to the least probable; equal probabilities keep class order.
inline std::vector<int> rankClasses(const std::vector<double>& probabilities) {
    std::vector<int> order(probabilities.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return probabilities[a] > probabilities[b]; });
    return order;
}

// One line per class, most probable first:
//   "<name padded>  <bar of '#', kBarWidth columns for 100%, space padded> <percent>%\n"
inline std::string renderChart(const std::vector<double>& probabilities,
                               const std::vector<std::string>& labels) {
    std::vector<std::string> names;
    for (const auto& l : labels) names.push_back(escapeControls(l));
    std::size_t nameWidth = 0;
    for (const auto& l : names) nameWidth = std::max(nameWidth, displayWidth(l));
    std::string out;
    for (const int k : rankClasses(probabilities)) {
        const double p = probabilities[k];
        const int bar = std::clamp(static_cast<int>(std::lround(p * kBarWidth)), 0, kBarWidth);
        char percent[32];
        std::snprintf(percent, sizeof percent, "%6.2f%%", 100.0 * p);
        out += names[k] + std::string(nameWidth - displayWidth(names[k]), ' ') + "  " +
               std::string(bar, '#') + std::string(kBarWidth - bar, ' ') + " " + percent + "\n";
    }
    return out;
}

inline const char* usageText() {
    return "Usage: velmora-show [FILE [LABELS]] [--model NAME.json] [--format chart|json] [--help] [--version]\n"
           "Shows the class probabilities written by velmora as a bar chart, most probable\n"
           "first.\n"
           "\n"
           "  --format json  one JSON object instead: {\"file\": ..., \"classes\": [{\"class\": k,\n"
           "              \"label\": ..., \"probability\": p}, ...]}, most probable first\n"
           "  --model NAME.json  a compiled model's result instead: as many classes as its model\n"
           "              card's first output holds, FILE defaulting to that output's file and\n"
           "              the class names to the card's (else class 0 .. class N-1); a bad card\n"
           "              is exit status 1\n"
           "  FILE        the result file: five probabilities separated by white space\n"
           "              (default: dense.out in the current directory)\n"
           "  LABELS      a text file with the five class names, one a line, in class order\n"
           "              (default: class 0 .. class 4)\n"
           "  -h, --help  print this text and exit\n"
           "  --version   print the version and exit\n"
           "\n"
           "Control characters in the labels are shown escaped (\\x1b). Exit status 0; 1 for a\n"
           "missing or malformed file or output that could not be written; 2 for a bad command line.\n";
}

}  // namespace vexa::show
