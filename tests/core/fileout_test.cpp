// The writer's treatment of what the target name is (a file, a device, a FIFO, a link, a socket)
// and its temporary files: unnamed while written, removed on a terminating signal.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/tensor"

#include "common/files.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using vexa::tensor;
using vexa::fileout::targetKind;

using namespace vexa::testutil;

namespace {

std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The kind of a name itself, not followed.
char kindOf(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return '-';
    if (S_ISREG(st.st_mode)) return 'f';
    if (S_ISLNK(st.st_mode)) return 'l';
    if (S_ISFIFO(st.st_mode)) return 'p';
    if (S_ISCHR(st.st_mode)) return 'c';
    if (S_ISSOCK(st.st_mode)) return 's';
    if (S_ISDIR(st.st_mode)) return 'd';
    return '?';
}

class FileOut : public testing::Test {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/vexa-fileout-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        _dir = tmpl;
    }
    void TearDown() override {
        for (int fd : _fds) ::close(fd);
        std::filesystem::remove_all(_dir);
    }
    std::string path(const std::string& name) const { return _dir + "/" + name; }

    // Makes `name` a FIFO held open for reading here, so that a writer neither blocks nor finds
    // it without a reader; returns the reading end.
    int fifo(const std::string& name) {
        EXPECT_EQ(::mkfifo(path(name).c_str(), 0644), 0);
        const int fd = ::open(path(name).c_str(), O_RDWR | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        _fds.push_back(fd);
        return fd;
    }

    void socket(const std::string& name) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        _fds.push_back(fd);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path(name).c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }

    std::string _dir;
    std::vector<int> _fds;
};

std::string drain(int fd) {
    std::string s;
    char buf[4096];
    ssize_t got;
    while ((got = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(got));
    return s;
}

// One row per kind of target: how the writer treats it, what it says, and what the name is after.
struct targetCase {
    const char* label;
    std::function<int(FileOut&)> prepare;  // makes "out" (and what it names); a FIFO's reading end or -1
    targetKind kind;
    bool written;     // the write reports success
    std::string err;  // exact standard error, with "DIR" for the directory
    char kindAfter;   // what "out" is afterwards
    std::vector<std::string> entries;  // the directory afterwards: nothing else, no temporary file
    bool needsRoot = false;
};

const targetCase kTargets[] = {
    {"Missing", [](FileOut&) { return -1; }, targetKind::replace, true, "", 'f', {"out"}},
    {"RegularFile", [](FileOut& t) { spit(t.path("out"), "old"); return -1; }, targetKind::replace, true, "", 'f',
     {"out"}},
    {"Fifo", [](FileOut& t) { return t.fifo("out"); }, targetKind::writeInto, true, "", 'p', {"out"}},
    {"LinkToFifo",
     [](FileOut& t) {
         const int fd = t.fifo("pipe");
         ::symlink(t.path("pipe").c_str(), t.path("out").c_str());
         return fd;
     },
     targetKind::writeInto, true, "", 'l', {"out", "pipe"}},
    // What a link to standard output names when that is a pipe.
    {"LinkThroughProcFd",
     [](FileOut& t) {
         const int fd = t.fifo("pipe");
         ::symlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), t.path("out").c_str());
         return fd;
     },
     targetKind::writeInto, true, "", 'l', {"out", "pipe"}},
    {"DanglingLink", [](FileOut& t) { ::symlink(t.path("nowhere").c_str(), t.path("out").c_str()); return -1; },
     targetKind::replace, true, "", 'f', {"out"}},
    {"LinkToFile",
     [](FileOut& t) {
         spit(t.path("theirs"), "theirs");
         ::symlink(t.path("theirs").c_str(), t.path("out").c_str());
         return -1;
     },
     targetKind::replace, true, "", 'f', {"out", "theirs"}},
    {"Socket", [](FileOut& t) { t.socket("out"); return -1; }, targetKind::socket, false,
     "Error: Could not open file DIR/out to write (it is a socket).\n", 's', {"out"}},
    {"LinkToSocket",
     [](FileOut& t) {
         t.socket("sock");
         ::symlink(t.path("sock").c_str(), t.path("out").c_str());
         return -1;
     },
     targetKind::replace, true, "", 'f', {"out", "sock"}},
    // A device of its own, like /dev/null: only root may make one.
    {"CharacterDevice", [](FileOut& t) { ::mknod(t.path("out").c_str(), S_IFCHR | 0666, makedev(1, 3)); return -1; },
     targetKind::writeInto, true, "", 'c', {"out"}, true},
};

void PrintTo(const targetCase& c, std::ostream* os) { *os << c.label; }

class WriteTarget : public FileOut, public testing::WithParamInterface<targetCase> {};

TEST_P(WriteTarget, KeepsSpecialFilesAndReplacesTheRest) {
    const targetCase& c = GetParam();
    if (c.needsRoot && ::geteuid() != 0) GTEST_SKIP() << "making a device takes root";
    const int reader = c.prepare(*this);
    const std::string out = path("out");
    EXPECT_EQ(vexa::fileout::classifyTarget(out.c_str()), c.kind);

    tensor<float> t({3}, "", vexa::INIT_VALUE, 0.5f);
    CaptureStdout();
    CaptureStderr();
    const bool ok = t.write(out);
    std::string err = GetCapturedStderr();
    GetCapturedStdout();
    EXPECT_EQ(ok, c.written);
    if (const auto at = err.find(_dir); at != std::string::npos) err.replace(at, _dir.size(), "DIR");
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(kindOf(out), c.kindAfter);
    EXPECT_EQ(listDir(_dir), c.entries);
    if (reader >= 0) {
        EXPECT_EQ(drain(reader), "0.5 0.5 0.5");
    } else if (c.kindAfter == 'f') {
        EXPECT_EQ(slurp(out), "0.5 0.5 0.5");
    }
    if (c.kindAfter == 'f' || c.kindAfter == 'l') {
        // Whatever a replaced link named is as it was.
        if (std::string(c.label) == "LinkToFile") {
            EXPECT_EQ(slurp(path("theirs")), "theirs");
        }
        EXPECT_EQ(kindOf(path("nowhere")), '-');
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, WriteTarget, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<targetCase>& info) { return info.param.label; });

// While the data are written, the file has no name in the directory: a process killed then leaves
// nothing. The child stops with its output open and half written; the parent looks, then kills it.
TEST_F(FileOut, UnfinishedFileHasNoNameAndAKilledWriterLeavesNothing) {
    spit(path("out"), "old");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        vexa::fileout::output o;
        std::string why;
        if (!o.open(path("out"), why)) ::_exit(1);
        if (::write(o.fd(), "half", 4) != 4) ::_exit(1);
        const char c = 'w';
        if (::write(ready[1], &c, 1) != 1) ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the child could not open its output";
    ::close(ready[0]);
    EXPECT_EQ(listDir(_dir), std::vector<std::string>{"out"}) << "the unfinished file has a name";
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(listDir(_dir), std::vector<std::string>{"out"});
    EXPECT_EQ(slurp(path("out")), "old");
}

// Where only a named temporary file will do, it is visible while written, and a terminating
// signal removes it before the process dies of that signal.
TEST_F(FileOut, NamedTemporaryFileIsRemovedOnTerminatingSignals) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        spit(path("out"), "old");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            vexa::fileout::installSignalHandlers();
            vexa::fileout::output o;
            std::string why;
            if (!o.open(path("out"), why, false)) ::_exit(1);
            if (::write(o.fd(), "half", 4) != 4) ::_exit(1);
            // The temporary file is there, beside the target.
            if (listDir(_dir).size() != 2) ::_exit(2);
            ::raise(sig);
            ::_exit(3);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status)) << "signal " << sig << ": exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_EQ(listDir(_dir), std::vector<std::string>{"out"}) << "signal " << sig;
        EXPECT_EQ(slurp(path("out")), "old");
    }
}

// Both kinds of temporary file end as the target with the data, and nothing else.
TEST_F(FileOut, CommitPutsTheDataInPlace) {
    for (const bool unnamed : {true, false}) {
        spit(path("out"), "old");
        vexa::fileout::output o;
        std::string why;
        ASSERT_TRUE(o.open(path("out"), why, unnamed));
        ASSERT_EQ(::write(o.fd(), "new", 3), 3);
        EXPECT_EQ(listDir(_dir).size(), unnamed ? 1u : 2u);
        ASSERT_TRUE(o.commit());
        EXPECT_EQ(listDir(_dir), std::vector<std::string>{"out"});
        EXPECT_EQ(slurp(path("out")), "new");
    }
}

}  // namespace
