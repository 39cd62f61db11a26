// Logic of velmora-show: checking the five class probabilities and the labels, and drawing
// them as a bar chart. Pure functions over the file contents, no file I/O.
#pragma once

#include <algorithm>
#include <cctype>
#include <cmath>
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

// Parses the result file's text into exactly five probabilities. On failure returns false
// with a message (without the "Error: " prefix) that names the file.
inline bool parseProbabilities(const std::string& text, const std::string& fileName,
                               std::vector<double>& probabilities, std::string& error) {
    probabilities.clear();
    std::istringstream in(text);
    std::string token;
    std::size_t count = 0;
    while (in >> token) {
        ++count;
        const std::string where = fileName + ": value " + std::to_string(count) + " '" + token + "'";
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
    if (count != kClasses) {
        error = fileName + " holds " + std::to_string(count) + (count == 1 ? " value" : " values") +
                "; expected " + std::to_string(kClasses) + " class probabilities.";
        probabilities.clear();
        return false;
    }
    return true;
}

inline std::vector<std::string> defaultLabels() {
    std::vector<std::string> labels;
    for (int k = 0; k < kClasses; ++k) labels.push_back("class " + std::to_string(k));
    return labels;
}

// One class name a line, five lines. Surrounding white space of a name and a carriage return
// (files written on Windows) are dropped; empty lines at the end of the file are ignored.
inline bool parseLabels(const std::string& text, const std::string& fileName,
                        std::vector<std::string>& labels, std::string& error) {
    labels.clear();
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const auto first = line.find_first_not_of(" \t\r\v\f");
        const auto last = line.find_last_not_of(" \t\r\v\f");
        labels.push_back(first == std::string::npos ? "" : line.substr(first, last - first + 1));
    }
    while (!labels.empty() && labels.back().empty()) labels.pop_back();
    if (labels.size() != kClasses) {
        error = fileName + " holds " + std::to_string(labels.size()) +
                (labels.size() == 1 ? " label" : " labels") + "; expected " +
                std::to_string(kClasses) + ", one class name a line.";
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
    std::size_t nameWidth = 0;
    for (const auto& l : labels) nameWidth = std::max(nameWidth, displayWidth(l));
    std::string out;
    for (const int k : rankClasses(probabilities)) {
        const double p = probabilities[k];
        const int bar = std::clamp(static_cast<int>(std::lround(p * kBarWidth)), 0, kBarWidth);
        char percent[32];
        std::snprintf(percent, sizeof percent, "%6.2f%%", 100.0 * p);
        out += labels[k] + std::string(nameWidth - displayWidth(labels[k]), ' ') + "  " +
               std::string(bar, '#') + std::string(kBarWidth - bar, ' ') + " " + percent + "\n";
    }
    return out;
}

inline const char* usageText() {
    return "Usage: velmora-show [FILE [LABELS]]\n"
           "Shows the class probabilities written by velmora as a bar chart, most probable\n"
           "first.\n"
           "\n"
           "  FILE        the result file: five probabilities separated by white space\n"
           "              (default: dense.out in the current directory)\n"
           "  LABELS      a text file with the five class names, one a line, in class order\n"
           "              (default: class 0 .. class 4)\n"
           "  -h, --help  print this text and exit\n";
}

}  // namespace vexa::show
