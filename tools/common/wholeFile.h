// Reads a whole input file of the tools, reporting why when it cannot.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "core/tensor"

namespace velmora {

// `what` names the file in the messages ("file", "image file"). Reads no more than maxBytes:
// a larger file, or an endless stream such as /dev/zero, is refused. False after a report.
inline bool readWholeFile(const std::string& name, const std::string& what, std::string& bytes,
                          std::uint64_t maxBytes) {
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
    bytes.clear();
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        bytes.append(buf, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > maxBytes) {
            vexa::reportError("Could not read " + what + " " + name + ": it holds more than " +
                              std::to_string(maxBytes) + " bytes.");
            bytes.clear();
            return false;
        }
    }
    if (in.bad()) {
        vexa::reportError("Could not read " + what + " " + name + ".");
        return false;
    }
    return true;
}

}  // namespace velmora
