// Helpers for running the built tools in a scratch directory and looking at what they left.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"

namespace toolsTest {

namespace fs = std::filesystem;

// A fresh directory per test, removed afterwards.
class scratchDir {
public:
    scratchDir() {
        std::string pattern = (fs::temp_directory_path() / "vexa-tools-XXXXXX").string();
        if (!mkdtemp(pattern.data())) ADD_FAILURE() << "mkdtemp failed";
        _path = pattern;
    }
    ~scratchDir() {
        std::error_code ec;
        fs::remove_all(_path, ec);
    }
    scratchDir(const scratchDir&) = delete;
    scratchDir& operator=(const scratchDir&) = delete;

    std::string file(const std::string& name) const { return (_path / name).string(); }
    const fs::path& path() const { return _path; }

private:
    fs::path _path;
};

inline std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
}

using runResult = vexa::testutil::processResult;
using vexa::testutil::resourceLimits;

// Runs exe with args inside dir, under limits (setrlimit in the child), capturing both streams.
inline runResult runTool(const std::string& exe, const std::vector<std::string>& args, const scratchDir& dir,
                         const resourceLimits& limits = {}) {
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    return vexa::testutil::runProcess(argv, dir.path().string(), limits);
}

// The names in a directory, sorted.
inline std::vector<std::string> listDir(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The tensor text file as numbers; a token that is not a number fails the test.
inline std::vector<double> readValues(const std::string& name) {
    std::istringstream in(readFile(name));
    std::vector<double> values;
    std::string token;
    while (in >> token) {
        std::size_t used = 0;
        values.push_back(std::stod(token, &used));
        EXPECT_EQ(used, token.size()) << "not a number: " << token;
    }
    return values;
}

}  // namespace toolsTest
