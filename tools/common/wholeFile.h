// Reads a whole input file of the tools, reporting why when it cannot.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "core/tensor"

namespace velmora {

// `what` names the file in the messages ("file", "image file"). False after a report.
inline bool readWholeFile(const std::string& name, const std::string& what, std::string& bytes) {
    std::error_code ec;
    if (std::filesystem::is_directory(name, ec)) {
        vexa::reportError("Could not read " + what + " " + name + " (it is a directory).");
        return false;
    }
    std::ifstream in(name, std::ios::binary);
    if (!in) {
        vexa::reportError("Could not open " + what + " " + name + ".");
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        vexa::reportError("Could not read " + what + " " + name + ".");
        return false;
    }
    return true;
}

}  // namespace velmora
