/*
 * Runs a test program as a child through posix_spawn. Its argument list and environment are given
 * exactly, standard input comes from /dev/null, and standard output and error go to files. Wait
 * polls waitpid every 10 ms until the child ends or the limit passes; it then sends SIGKILL and
 * reaps with a blocking wait. After any reap, pid_ becomes -1 and result_ is kept, so Wait, Stop,
 * Signal and the destructor all see an ended child from then on. EnvironmentWith builds
 * environments for the constructor, and WaitForFirstLine polls an output file.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

ChildExit FromStatus(int status) {
    ChildExit e;
    if (WIFEXITED(status)) {
        e.exited = true;
        e.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        e.signal = WTERMSIG(status);
    }
    return e;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& outPath,
                           const std::string& errPath) {
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The char pointers point into the strings in all and envCopy, so both vectors must outlive
    // the posix_spawn call. envCopy exists because env is const.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (std::string& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
    // The default-signal set takes effect only together with the POSIX_SPAWN_SETSIGDEF flag set
    // next.
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // posix_spawn returns its error number instead of setting errno, which is why strerror is
    // given failed.
    const int failed =
        posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        // pid_ is reset so the destructor does not try to wait for a child that never started.
        pid_ = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(failed));
    }
}

ChildProcess::~ChildProcess() {
    // With a zero limit, a child that is still running fails the first poll and passes the
    // deadline at once. It is then killed with SIGKILL and reaped.
    if (pid_ > 0) Wait(std::chrono::milliseconds(0));
}

ChildExit ChildProcess::Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return result_;
    const Clock::time_point deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
        // With WNOHANG, waitpid returns 0 while the child still runs, and the loop goes on.
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            result_ = FromStatus(status);
            break;
        }
        // For any waitpid error other than EINTR, result_ is the default ChildExit: not exited,
        // exitCode -1.
        if (done < 0 && errno != EINTR) {
            result_ = ChildExit{};
            break;
        }
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            // After SIGKILL, the blocking wait is repeated when a signal interrupts it, so the
            // child is always reaped.
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            result_ = FromStatus(status);
            result_.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Clearing pid_ makes later calls return result_ and makes Signal return false.
    pid_ = -1;
    return result_;
}

bool ChildProcess::Signal(int signal) {
    return pid_ > 0 && kill(pid_, signal) == 0;
}

ChildExit ChildProcess::Stop(std::chrono::milliseconds limit) {
    if (pid_ > 0) kill(pid_, SIGTERM);
    return Wait(limit);
}

std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& set,
                                         const std::vector<std::string>& removed) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The name is the text before the first '='. An entry without '=' is taken whole as its
        // name.
        const std::string name = entry.substr(0, entry.find('='));
        // Names given in set are dropped here and added back after the loop, so each name appears
        // once, with the new value. The added entries come last, in the map's sorted order.
        bool drop = set.count(name) != 0;
        for (const std::string& r : removed) drop = drop || r == name;
        if (!drop) env.push_back(entry);
    }
    for (const auto& [name, value] : set) env.push_back(name + "=" + value);
    return env;
}

std::string WaitForFirstLine(const std::string& path, std::chrono::milliseconds limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    for (;;) {
        // The whole file is read again on each 20 ms poll. Only a complete line counts, so a line
        // that is still being written is not returned.
        const std::string text = ReadWholeFile(path);
        const std::size_t end = text.find('\n');
        // The newline is cut off, but a '\r' before it would stay.
        if (end != std::string::npos) return text.substr(0, end);
        if (Clock::now() >= deadline) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace testsupport
