// Logic of velmora-classify and of every compiled image classifier's NAME-classify: the command
// line and the three ways results are written (csv, jsonl, table), for any number of classes.
// Pure functions, no I/O; the program (classifyMain.h) runs the images and prints these.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "common/imageFile.h"
#include "show/showResult.h"

namespace vexa::classify {

constexpr int kMaxJobs = 1024;      // a worker holds about 160 MiB; far more than any machine has cores
constexpr int kTableBarWidth = 20;  // columns of the table's bar at 100 %

enum class outputFormat { automatic, csv, jsonl, table };

// What sets one tool apart: its name, the network it runs and that network's classes.
struct toolFacts {
    std::string program;    // "velmora-classify"
    std::string intro;      // the usage text's paragraph on what the tool does, wrapped
    int classes = 0;        // the network's output: one probability per class
    bool scaleOption = true;  // --scale chooses the scaling; without it the model card gives it
    std::string scaleLines;   // the usage text's lines on --scale (when it has the option)
    std::string labelsLine;   // the usage text's line on --labels
};

// Words joined into lines of at most `width` characters.
inline std::string wrapText(const std::string& text, std::size_t width = 92) {
    std::string out, line, word;
    const auto flush = [&] {
        if (word.empty()) return;
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        word.clear();
    };
    for (const char c : text) {
        if (c == ' ') flush();
        else word += c;
    }
    flush();
    return line.empty() ? out : out + line + "\n";
}

// velmora-classify: the velmora network and velmora-prep's scaling presets.
inline toolFacts velmoraTool() {
    toolFacts t;
    t.program = "velmora-classify";
    t.intro = "Classifies images with the velmora network, several at once, and prints one result per\n"
              "image in the order given. Each image is decoded as velmora-prep decodes it; the\n"
              "probabilities are those of velmora-prep IMAGE -o FILE followed by velmora FILE.\n";
    t.classes = show::kClasses;
    t.scaleLines = "  --scale xception|unit|raw\n"
                   "                          the scaling of the pixel values (as velmora-prep; default\n"
                   "                          xception)\n";
    t.labelsLine = "  --labels FILE           the five class names, one a line (default class 0 .. class 4)\n";
    return t;
}

// NAME-classify: the compiled model NAME, its input prepared as its model card says.
inline toolFacts compiledTool(const std::string& name, int classes, bool cardHasLabels) {
    toolFacts t;
    t.program = name + "-classify";
    t.intro = wrapText("Classifies images with the compiled model " + name +
                       ", several at once, and prints one result per image in the order given. Each image is "
                       "decoded as velmora-prep --model " + name + ".json decodes it (the size, layout and "
                       "scaling of the model card compiled into this program); the probabilities are those of "
                       "velmora-prep --model " + name + ".json IMAGE -o FILE followed by " + name + " FILE.");
    t.classes = classes;
    t.scaleOption = false;
    const std::string n = std::to_string(classes);
    t.labelsLine = "  --labels FILE           the " + n + " class names, one a line (default " +
                   (cardHasLabels ? std::string("the model card's") : "class 0 .. class " + std::to_string(classes - 1)) +
                   ")\n";
    return t;
}

struct options {
    std::vector<std::string> images;
    bool fromStdin = false;  // the only IMAGE is "-"
    prep::decodeSettings decode;
    std::string labelsFile;
    int top = 0;  // classes shown per image in the table
    outputFormat format = outputFormat::automatic;
    bool header = true;
    int jobs = 0;  // 0: one per CPU the process may run on
    bool quiet = false;
    bool help = false;
    bool version = false;
};

inline std::string usageText(const toolFacts& t) {
    const std::string n = std::to_string(t.classes);
    return "Usage: " + t.program + " [options] IMAGE...\n"
           "  or:  " + t.program + " [options] -\n" + t.intro +
           "\n"
           "  --crop                  crop the centre to a square first (as velmora-prep)\n" +
           (t.scaleOption ? t.scaleLines : std::string()) +
           "  --max-pixels N          refuse images of more than N pixels, from their header\n"
           "                          (default 64000000)\n"
           "  --max-bytes N           read no more than N bytes of an image (default 268435456)\n" +
           t.labelsLine +
           "  --top K                 the table shows the K most probable classes (1 to " + n + ", default\n"
           "                          " + n + "); csv and jsonl always hold every class\n"
           "  --format csv            a header line, then one row per image (the default when\n"
           "                          standard output is no terminal)\n"
           "  --format jsonl          one JSON object per image\n"
           "  --format table          aligned columns with bars (the default on a terminal)\n"
           "  --no-header             no header line (csv, table): for the chunks of a pipeline\n"
           "  -j N, --jobs N          classify N images at once (default: one per CPU this process\n"
           "                          may run on); each image runs on one core\n"
           "  -q, --quiet             no progress line on standard error\n"
           "  -h, --help              print this text and exit\n"
           "  --version               print the version and exit\n"
           "\n"
           "With - the paths are read from standard input, one a line, taken as written (spaces\n"
           "included; lines that are empty or only white space are skipped), and each result is\n"
           "printed as soon as it and those before it are ready, so the program works as a filter:\n"
           "  find photos -name '*.jpg' | " + t.program + " - > results.csv\n"
           "\n"
           "csv: the columns file, status, class, probability, then one per class named by its\n"
           "label; status is ok or the reason the image failed; probabilities with 9 significant\n"
           "digits (they read back to the exact single-precision values); fields quoted as RFC 4180\n"
           "says; LF line ends. jsonl: {\"file\", \"status\", \"class\", \"probability\",\n"
           "\"probabilities\": {label: value}}; bytes of a name that are no UTF-8 appear as the text\n"
           "\\xNN. The table escapes control characters in names and labels as \\xNN.\n"
           "\n"
           "An image that cannot be read or decoded gets a row with the reason and one Error: line\n"
           "on standard error; the others go on. A progress line goes to standard error when it is\n"
           "a terminal. Exit status 0 when every image was classified, 1 when one or more failed\n"
           "or the output could not be written, 2 for a bad command line or labels file.\n";
}

namespace detail {

// A whole number in [low, high]: all of text, digits only.
inline bool parseCount(const std::string& text, std::uint64_t low, std::uint64_t high, std::uint64_t& out) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < low || n > high) return false;
    out = n;
    return true;
}

}  // namespace detail

// Fills opts from argv; on a bad command line returns false with a message in error. --help wins
// over everything else, then --version, so both work beside a broken command line. "--" ends the
// options (an image may then begin with '-').
inline bool parseArguments(const toolFacts& tool, int argc, const char* const* argv, options& opts,
                           std::string& error) {
    opts = options{};
    opts.top = tool.classes;
    bool endOfOptions = false;
    for (int i = 1; i < argc && !endOfOptions; ++i) {
        const std::string a = argv[i];
        if (a == "--") endOfOptions = true;
        if (a == "-h" || a == "--help") {
            opts.help = true;
            return true;
        }
    }
    endOfOptions = false;
    for (int i = 1; i < argc && !endOfOptions; ++i) {
        const std::string a = argv[i];
        if (a == "--") endOfOptions = true;
        if (a == "--version") {
            opts.version = true;
            return true;
        }
    }
    bool dash = false;
    endOfOptions = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (endOfOptions || a == "-" || a.empty() || a[0] != '-') {
            if (a == "-" && !endOfOptions) dash = true;
            else opts.images.push_back(a);
            continue;
        }
        if (a == "--") {
            endOfOptions = true;
            continue;
        }
        // The value of an option: "--flag=value", "-jN" or the next argument.
        std::string flag = a, text;
        bool inlineValue = false;
        if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
            flag = a.substr(0, eq);
            text = a.substr(eq + 1);
            inlineValue = true;
        } else if (a.size() > 2 && a[0] == '-' && a[1] == 'j') {
            flag = "-j";
            text = a.substr(2);
            inlineValue = true;
        }
        const auto value = [&]() {
            if (inlineValue) return true;
            if (i + 1 >= argc) {
                error = "option " + flag + " needs a value.";
                return false;
            }
            text = argv[++i];
            return true;
        };
        const auto noValue = [&]() {
            if (!inlineValue) return true;
            error = "option " + flag + " takes no value.";
            return false;
        };
        std::uint64_t n = 0;
        if (flag == "--crop") {
            if (!noValue()) return false;
            opts.decode.crop = true;
        } else if (flag == "--no-header") {
            if (!noValue()) return false;
            opts.header = false;
        } else if (flag == "-q" || flag == "--quiet") {
            if (!noValue()) return false;
            opts.quiet = true;
        } else if (flag == "--scale") {
            if (!tool.scaleOption) {
                error = "option --scale does not go with " + tool.program + ": the model card gives the scaling.";
                return false;
            }
            if (!value()) return false;
            const auto mode = prep::parseScale(text);
            if (!mode) {
                error = "unknown scale '" + text + "'; use xception, unit or raw.";
                return false;
            }
            opts.decode.scale = *mode;
        } else if (flag == "--max-pixels" || flag == "--max-bytes") {
            if (!value()) return false;
            if (!detail::parseCount(text, 1, UINT64_MAX, n)) {
                error = "option " + flag + " takes a positive whole number, not '" + text + "'.";
                return false;
            }
            (flag == "--max-pixels" ? opts.decode.maxPixels : opts.decode.maxBytes) = n;
        } else if (flag == "--labels") {
            if (!value()) return false;
            if (text.empty()) {
                error = "the labels file name is empty.";
                return false;
            }
            opts.labelsFile = text;
        } else if (flag == "--top") {
            if (!value()) return false;
            if (!detail::parseCount(text, 1, static_cast<std::uint64_t>(tool.classes), n)) {
                error = "option --top takes a whole number from 1 to " + std::to_string(tool.classes) + ", not '" +
                        text + "'.";
                return false;
            }
            opts.top = static_cast<int>(n);
        } else if (flag == "--format") {
            if (!value()) return false;
            if (text == "csv") opts.format = outputFormat::csv;
            else if (text == "jsonl") opts.format = outputFormat::jsonl;
            else if (text == "table") opts.format = outputFormat::table;
            else {
                error = "unknown format '" + text + "'; use csv, jsonl or table.";
                return false;
            }
        } else if (flag == "-j" || flag == "--jobs") {
            if (!value()) return false;
            if (!detail::parseCount(text, 1, kMaxJobs, n)) {
                error = "option " + flag + " takes a whole number from 1 to " + std::to_string(kMaxJobs) +
                        ", not '" + text + "'.";
                return false;
            }
            opts.jobs = static_cast<int>(n);
        } else {
            error = "unknown option " + a + ".";
            return false;
        }
    }
    if (dash && !opts.images.empty()) {
        error = "- (the paths on standard input) must be the only IMAGE.";
        return false;
    }
    opts.fromStdin = dash;
    if (!dash && opts.images.empty()) {
        error = "no image given; name the images, or - to read their paths from standard input.";
        return false;
    }
    return true;
}

// Labels become csv columns and JSON keys: they must differ from each other.
inline bool distinctLabels(const std::vector<std::string>& labels, const std::string& fileName, std::string& error) {
    for (std::size_t a = 0; a < labels.size(); ++a)
        for (std::size_t b = a + 1; b < labels.size(); ++b)
            if (labels[a] == labels[b]) {
                error = fileName + ": lines " + std::to_string(a + 1) + " and " + std::to_string(b + 1) +
                        " both name the class '" + show::escapeControls(labels[a]) +
                        "'; each class needs a name of its own.";
                return false;
            }
    return true;
}

// What became of one image.
struct result {
    std::string file;
    bool ok = false;
    std::vector<float> probabilities;  // one per class, when it was classified
    std::string error;      // why it failed, when it did
    bool reported = false;  // that reason is already on standard error
};

// 9 significant digits: every float reads back exactly. Shortest form (no trailing zeros).
inline std::string number9(float v) {
    char text[40];
    const auto r = std::to_chars(text, text + sizeof text, static_cast<double>(v), std::chars_format::general, 9);
    return std::string(text, r.ptr);
}

// The most probable class; the first of equals.
inline int topClass(const std::vector<float>& p) {
    return static_cast<int>(std::max_element(p.begin(), p.end()) - p.begin());
}

// RFC 4180: a field holding a comma, a double quote or a line break is quoted, its quotes doubled.
inline std::string csvField(const std::string& s) {
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

inline std::string csvHeader(const std::vector<std::string>& labels) {
    std::string out = "file,status,class,probability";
    for (const auto& l : labels) {
        out += ',';
        out += csvField(l);
    }
    return out + "\n";
}

inline std::string csvRow(const result& r, const std::vector<std::string>& labels) {
    std::string out = csvField(r.file) + ",";
    if (!r.ok) return out + csvField(r.error) + std::string(2 + labels.size(), ',') + "\n";
    const int top = topClass(r.probabilities);
    out += "ok," + csvField(labels[top]) + ',' + number9(r.probabilities[top]);
    for (float p : r.probabilities) {
        out += ',';
        out += number9(p);
    }
    return out + "\n";
}

// A JSON string. Bytes that are no UTF-8 become the text \xNN (the backslash escaped, so the line
// stays JSON that every parser reads).
inline std::string jsonString(const std::string& s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        if (b >= 0x80) {
            const std::size_t n = show::utf8SequenceLength(s, i);
            if (n == 0) {
                out += "\\\\x";
                out += hex[b >> 4];
                out += hex[b & 15];
                ++i;
            } else {
                out.append(s, i, n);
                i += n;
            }
            continue;
        }
        ++i;
        switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (b < 0x20) {
                out += "\\u00";
                out += hex[b >> 4];
                out += hex[b & 15];
            } else {
                out += static_cast<char>(b);
            }
        }
    }
    return out + "\"";
}

inline std::string jsonRow(const result& r, const std::vector<std::string>& labels) {
    std::string out = "{\"file\":" + jsonString(r.file) + ",\"status\":";
    if (!r.ok) return out + jsonString(r.error) + ",\"class\":null,\"probability\":null,\"probabilities\":null}\n";
    const int top = topClass(r.probabilities);
    out += "\"ok\",\"class\":" + jsonString(labels[top]) + ",\"probability\":" + number9(r.probabilities[top]) +
           ",\"probabilities\":{";
    for (std::size_t k = 0; k < labels.size(); ++k) {
        if (k) out += ',';
        out += jsonString(labels[k]);
        out += ':';
        out += number9(r.probabilities[k]);
    }
    return out + "}}\n";
}

// The table: a label column as wide as the widest (escaped) label, the percentage, a bar, and the
// file name last, so rows line up however long the names are and stream as they come.
//   "<label>  <percent>  <bar>  <file>"; further classes below, without the file; a failed image
//   "failed" in the label column and the reason in the file column.
class tableLayout {
public:
    tableLayout(const std::vector<std::string>& labels, int top) : _top(top) {
        for (const auto& l : labels) _labels.push_back(show::escapeControls(l));
        _labelWidth = std::string("failed").size();
        for (const auto& l : _labels) _labelWidth = std::max(_labelWidth, show::displayWidth(l));
    }

    std::string header() const {
        return pad("class", _labelWidth) + "  " + pad("probability", 7 + 2 + kTableBarWidth) + "  file\n";
    }

    std::string row(const result& r) const {
        const std::string blank(7 + 2 + kTableBarWidth, ' ');
        if (!r.ok) return pad("failed", _labelWidth) + "  " + blank + "  " + show::escapeControls(r.error) + "\n";
        std::vector<double> p(r.probabilities.begin(), r.probabilities.end());
        const std::vector<int> order = show::rankClasses(p);
        std::string out;
        for (int shown = 0; shown < _top; ++shown) {
            const int k = order[shown];
            const int bar = std::clamp(static_cast<int>(std::lround(p[k] * kTableBarWidth)), 0, kTableBarWidth);
            char percent[32];
            std::snprintf(percent, sizeof percent, "%6.2f%%", 100.0 * p[k]);
            std::string line = pad(_labels[k], _labelWidth) + "  " + percent + "  " + std::string(bar, '#');
            if (shown == 0) line += std::string(kTableBarWidth - bar, ' ') + "  " + show::escapeControls(r.file);
            out += line + "\n";
        }
        return out;
    }

private:
    static std::string pad(const std::string& s, std::size_t width) {
        const std::size_t w = show::displayWidth(s);
        return w >= width ? s : s + std::string(width - w, ' ');
    }

    std::vector<std::string> _labels;
    std::size_t _labelWidth = 0;
    int _top;
};

}  // namespace vexa::classify
