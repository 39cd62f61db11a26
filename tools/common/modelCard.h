// The model card NAME.json that the compiler writes beside a compiled program: what velmora-prep
// needs to prepare the model's image input (its shape, layout and scaling) and velmora-show to
// read its output (the result file, the number of classes, their names). Read strictly: every
// field the tools use must be present with the right type and a sensible value; fields they do
// not use are ignored, so a card with more in it still reads. Pure functions, no file I/O.
#pragma once

#include <cctype>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "prep/imagePrep.h"

namespace vexa::card {

// A card is a few hundred bytes, a thousand labels a few tens of KB.
constexpr std::uint64_t kMaxCardBytes = std::uint64_t(1) << 20;
// Bounds that keep what a card asks for within reason before anything is allocated.
constexpr std::int64_t kMaxSide = 16384;
constexpr std::int64_t kMaxClasses = 1 << 20;

struct tensorEntry {
    std::string name;
    std::vector<std::int64_t> shape;
    std::int64_t elements = 1;
};

struct inputEntry : tensorEntry {
    std::string layout;  // "channel-first", "channel-last" or empty (not image-like)
    std::string scaleKind;
    std::vector<double> mean, std;
};

struct outputEntry : tensorEntry {
    std::string file;  // the result file the program writes, in its working directory
};

struct modelCard {
    std::string name;
    std::vector<inputEntry> inputs;
    std::vector<outputEntry> outputs;
    std::vector<std::string> labels;  // empty when the card names no classes
};

// The image input a card describes, in the terms velmora-prep works in.
using imageInput = prep::modelInput;

namespace detail {

using json = nlohmann::json;

inline bool fail(std::string& error, const std::string& message) {
    error = message;
    return false;
}

inline bool readString(const json& o, const char* key, const std::string& where, std::string& into,
                       std::string& error) {
    const auto it = o.find(key);
    if (it == o.end()) return fail(error, where + " has no \"" + key + "\".");
    if (!it->is_string()) return fail(error, where + ": \"" + key + "\" is not a string.");
    into = it->get<std::string>();
    return true;
}

inline bool readShape(const json& o, const std::string& where, tensorEntry& t, std::string& error) {
    const auto it = o.find("shape");
    if (it == o.end()) return fail(error, where + " has no \"shape\".");
    if (!it->is_array() || it->empty() || it->size() > 8)
        return fail(error, where + ": \"shape\" is not a list of 1 to 8 dimensions.");
    t.shape.clear();
    t.elements = 1;
    for (const auto& d : *it) {
        if (!d.is_number_integer() || d.get<std::int64_t>() < 1 || d.get<std::int64_t>() > (std::int64_t(1) << 31))
            return fail(error, where + ": \"shape\" holds " + d.dump() + ", not a positive whole number.");
        t.shape.push_back(d.get<std::int64_t>());
        if (t.elements > (std::int64_t(1) << 40) / t.shape.back())
            return fail(error, where + ": \"shape\" has too many elements.");
        t.elements *= t.shape.back();
    }
    return true;
}

inline bool readNumbers(const json& o, const char* key, const std::string& where, std::vector<double>& into,
                        std::string& error) {
    const auto it = o.find(key);
    if (it == o.end()) return fail(error, where + " has no \"" + key + "\".");
    if (!it->is_array() || it->empty() || it->size() > 4)
        return fail(error, where + ": \"" + key + "\" is not a list of 1 to 4 numbers.");
    into.clear();
    for (const auto& v : *it) {
        if (!v.is_number() || !std::isfinite(v.get<double>()))
            return fail(error, where + ": \"" + key + "\" holds " + v.dump() + ", not a finite number.");
        into.push_back(v.get<double>());
    }
    return true;
}

// Names the program writes into its working directory: never a path.
inline bool isPlainFileName(const std::string& s) {
    if (s.empty() || s == "." || s == "..") return false;
    for (const char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

}  // namespace detail

// Parses the card's text. On failure returns false with a message (without the "Error: "
// prefix) that names the file.
inline bool parseModelCard(const std::string& text, const std::string& fileName, modelCard& card, std::string& error) {
    using detail::fail;
    using detail::json;
    card = modelCard{};
    const std::string at = "model card " + fileName;
    json doc;
    try {
        // The parser keeps its own stack, so deep nesting cannot exhaust ours; comments are refused.
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        std::string why = e.what();
        if (const auto end = why.find("] "); why.rfind("[json.exception", 0) == 0 && end != std::string::npos)
            why = why.substr(end + 2);
        return fail(error, at + " is not JSON: " + why);
    }
    if (!doc.is_object()) return fail(error, at + " is not a JSON object.");
    if (!detail::readString(doc, "name", at, card.name, error)) return false;

    const auto inputs = doc.find("inputs");
    if (inputs == doc.end() || !inputs->is_array() || inputs->empty())
        return fail(error, at + ": \"inputs\" is missing or not a non-empty list.");
    for (std::size_t k = 0; k < inputs->size(); ++k) {
        const json& o = (*inputs)[k];
        const std::string where = at + ": input " + std::to_string(k + 1);
        if (!o.is_object()) return fail(error, where + " is not an object.");
        inputEntry in;
        if (!detail::readString(o, "name", where, in.name, error) || !detail::readShape(o, where, in, error))
            return false;
        const auto layout = o.find("layout");
        if (layout == o.end()) return fail(error, where + " has no \"layout\".");
        if (layout->is_string()) {
            in.layout = layout->get<std::string>();
            if (in.layout != "channel-first" && in.layout != "channel-last")
                return fail(error, where + ": \"layout\" is '" + in.layout +
                                       "', not channel-first or channel-last.");
        } else if (!layout->is_null()) {
            return fail(error, where + ": \"layout\" is neither a string nor null.");
        }
        const auto scale = o.find("scale");
        if (scale == o.end() || !scale->is_object()) return fail(error, where + ": \"scale\" is missing or not an object.");
        if (!detail::readString(*scale, "kind", where + " scale", in.scaleKind, error) ||
            !detail::readNumbers(*scale, "mean", where + " scale", in.mean, error) ||
            !detail::readNumbers(*scale, "std", where + " scale", in.std, error))
            return false;
        for (const double s : in.std)
            if (s == 0.0) return fail(error, where + ": the scale's \"std\" holds 0.");
        card.inputs.push_back(std::move(in));
    }

    const auto outputs = doc.find("outputs");
    if (outputs == doc.end() || !outputs->is_array() || outputs->empty())
        return fail(error, at + ": \"outputs\" is missing or not a non-empty list.");
    for (std::size_t k = 0; k < outputs->size(); ++k) {
        const json& o = (*outputs)[k];
        const std::string where = at + ": output " + std::to_string(k + 1);
        if (!o.is_object()) return fail(error, where + " is not an object.");
        outputEntry out;
        if (!detail::readString(o, "name", where, out.name, error) ||
            !detail::readString(o, "file", where, out.file, error) || !detail::readShape(o, where, out, error))
            return false;
        if (!detail::isPlainFileName(out.file))
            return fail(error, where + ": \"file\" is not a plain file name (letters, digits, '.', '_', '-').");
        card.outputs.push_back(std::move(out));
    }

    if (const auto labels = doc.find("labels"); labels != doc.end()) {
        if (!labels->is_array()) return fail(error, at + ": \"labels\" is not a list.");
        for (const auto& l : *labels) {
            if (!l.is_string() || l.get<std::string>().empty())
                return fail(error, at + ": \"labels\" holds " + l.dump() + ", not a class name.");
            card.labels.push_back(l.get<std::string>());
        }
        const std::int64_t classes = card.outputs.front().elements;
        if (static_cast<std::int64_t>(card.labels.size()) != classes)
            return fail(error, at + " names " + std::to_string(card.labels.size()) + " classes; its output " +
                                   card.outputs.front().name + " has " + std::to_string(classes) + ".");
    }
    return true;
}

// The card's one image input: rank 4 with a batch of 1, 1 (grey) or 3 (RGB) channels where its
// layout puts them, and a scale for each channel.
inline bool imageInputOf(const modelCard& card, const std::string& fileName, imageInput& image, std::string& error) {
    using detail::fail;
    const std::string at = "model card " + fileName;
    if (card.inputs.size() != 1)
        return fail(error, at + " lists " + std::to_string(card.inputs.size()) +
                               " inputs; an image prepares a model with one input.");
    const inputEntry& in = card.inputs.front();
    std::string shape;
    for (const auto d : in.shape) shape += (shape.empty() ? "" : ", ") + std::to_string(d);
    const std::string where = at + ": input " + in.name + " (" + shape + ")";
    if (in.layout.empty() || in.shape.size() != 4 || in.shape[0] != 1)
        return fail(error, where + " is no image input (1, C, H, W) or (1, H, W, C).");
    image.channelFirst = in.layout == "channel-first";
    const std::int64_t c = image.channelFirst ? in.shape[1] : in.shape[3];
    const std::int64_t h = image.channelFirst ? in.shape[2] : in.shape[1];
    const std::int64_t w = image.channelFirst ? in.shape[3] : in.shape[2];
    if (c != 1 && c != 3) return fail(error, where + " has " + std::to_string(c) + " channels; images give 1 or 3.");
    if (h > kMaxSide || w > kMaxSide)
        return fail(error, where + " is larger than " + std::to_string(kMaxSide) + " pixels a side.");
    image.channels = static_cast<int>(c);
    image.height = static_cast<int>(h);
    image.width = static_cast<int>(w);
    const auto perChannel = [&](const std::vector<double>& v, const char* what, std::vector<double>& into) {
        if (v.size() == 1) {
            into.assign(image.channels, v.front());
            return true;
        }
        if (v.size() == static_cast<std::size_t>(image.channels)) {
            into = v;
            return true;
        }
        return fail(error, where + ": the scale's \"" + what + "\" holds " + std::to_string(v.size()) +
                               " values for " + std::to_string(image.channels) + " channel(s).");
    };
    return perChannel(in.mean, "mean", image.mean) && perChannel(in.std, "std", image.std);
}

// The number of classes velmora-show reads for a card: the elements of its first output.
inline bool classesOf(const modelCard& card, const std::string& fileName, std::size_t& classes, std::string& error) {
    const std::int64_t n = card.outputs.front().elements;
    if (n > kMaxClasses)
        return detail::fail(error, "model card " + fileName + ": output " + card.outputs.front().name + " has " +
                                       std::to_string(n) + " values, more than " + std::to_string(kMaxClasses) +
                                       " classes.");
    classes = static_cast<std::size_t>(n);
    return true;
}

}  // namespace vexa::card
