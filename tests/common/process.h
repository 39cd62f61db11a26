// Runs a program as a child process in a given directory, optionally under resource limits
// (setrlimit in the child: memory, file size), and collects its streams through pipes, which no
// file size limit touches, with its exit status and peak memory.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace vexa::testutil {

struct processResult {
    int status = -1;  // the exit status; 128 + the signal when a signal ended it; -1 when it could not run
    std::string out;
    std::string err;
    long maxRssKiB = 0;
};

using resourceLimits = std::vector<std::pair<int, rlim_t>>;  // (RLIMIT_AS, bytes), ...

// argv[0] is the program's path. `input`, when not empty, is the file standard input reads.
inline processResult runProcess(const std::vector<std::string>& args, const std::string& dir,
                                const resourceLimits& limits = {}, const std::string& input = "") {
    processResult r;
    std::vector<std::string> store(args);
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return r;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return r;
    }
    const pid_t pid = ::fork();
    if (pid < 0) return r;
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (!input.empty()) {
            const int in = ::open(input.c_str(), O_RDONLY);
            if (in < 0) ::_exit(126);
            ::dup2(in, 0);
        }
        if (::chdir(dir.c_str()) != 0) ::_exit(126);
        for (const auto& [resource, value] : limits) {
            const struct rlimit lim = {value, value};
            if (::setrlimit(resource, &lim) != 0) ::_exit(126);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[1 << 16];
            const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got > 0) {
                into[k]->append(buf, static_cast<size_t>(got));
            } else {
                ::close(fds[k].fd);
                fds[k].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    struct rusage usage = {};
    // The child's own figures (getrusage(RUSAGE_CHILDREN) would fold in earlier children).
    if (::wait4(pid, &status, 0, &usage) != pid) return r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.maxRssKiB = usage.ru_maxrss;
    return r;
}

}  // namespace vexa::testutil
