// Helpers for running the built tools in a scratch directory and looking at what they left.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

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

struct runResult {
    int status = -1;  // the exit status, or -1 when the process did not exit normally
    std::string out;
    std::string err;
};

inline std::string readFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& name, const std::string& text) {
    std::ofstream(name, std::ios::binary) << text;
}

inline std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += (c == '\'') ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs exe with args inside dir, capturing both streams.
inline runResult runTool(const std::string& exe, const std::vector<std::string>& args,
                         const scratchDir& dir) {
    const std::string outFile = dir.file(".stdout"), errFile = dir.file(".stderr");
    std::string cmd = "cd ";
    cmd += quote(dir.path().string());
    cmd += " && ";
    cmd += quote(exe);
    for (const auto& a : args) {
        cmd += ' ';
        cmd += quote(a);
    }
    cmd += " >";
    cmd += quote(outFile);
    cmd += " 2>";
    cmd += quote(errFile);
    const int raw = std::system(cmd.c_str());
    runResult r;
    r.status = (raw != -1 && WIFEXITED(raw)) ? WEXITSTATUS(raw) : -1;
    r.out = readFile(outFile);
    r.err = readFile(errFile);
    fs::remove(outFile);
    fs::remove(errFile);
    return r;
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
