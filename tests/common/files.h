// Whole-file read and write for tests that prepare inputs and inspect outputs on disk.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace vexa::testutil {

// The file's bytes, or "" when it cannot be opened.
inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the file with exactly `content`.
inline void spit(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

}  // namespace vexa::testutil
