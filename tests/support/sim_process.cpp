/*
 * Runs the device simulator as a child process: posix_spawn starts it with standard output on a
 * pipe and standard error in a log file. The constructor reads the slave path from the pipe, and
 * Wait reaps the child, sending SIGTERM once the limit passes. TempDir makes a private folder with
 * mkdtemp and removes it on destruction; ReadFileBytes loads a whole file.
 */
#include "support/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quenmar::boot::testing {

using Clock = std::chrono::steady_clock;

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenmar-boot-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so `pattern` becomes the folder's path.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Errors while removing are ignored, so the destructor does not throw.
    std::filesystem::remove_all(path_, ignored);
}

SimProcess::SimProcess(const std::vector<std::string>& args, const std::string& logPath)
    : logPath_(logPath) {
    const std::string program = std::string(QUENMAR_BIN_DIR) + "/device-sim";
    std::vector<std::string> all{program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers point into `all`, which must outlive the spawn call.
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 clears close-on-exec on the child's standard output, so only that copy of the pipe
    // survives exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logPath_.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int failed = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end is closed, so read sees end of file if the child exits before writing
    // a line.
    close(out[1]);
    if (failed != 0) {
        close(out[0]);
        pid_ = -1;
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(failed));
    }
    // The first line is the slave's path.
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
    std::string line;
    while (Clock::now() < deadline && (line.empty() || line.back() != '\n')) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char c = 0;
        // End of file or a read error stops the wait early.
        if (read(out[0], &c, 1) != 1) break;
        line.push_back(c);
    }
    close(out[0]);
    if (line.empty() || line.back() != '\n') {
        throw std::runtime_error("device-sim printed no slave path; log: " + Log());
    }
    line.pop_back();
    slavePath_ = line;
}

SimProcess::~SimProcess() {
    // With a zero limit, a child that has not exited yet is sent SIGTERM and reaped.
    if (pid_ > 0) Wait(std::chrono::milliseconds(0));
}

int SimProcess::Wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const Clock::time_point deadline = Clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) break;
        // Any waitpid error other than an interruption gives -1 and leaves pid_ unchanged.
        if (done < 0 && errno != EINTR) return -1;
        if (Clock::now() >= deadline) {
            kill(pid_, SIGTERM);
            waitpid(pid_, &status, 0);
            pid_ = -1;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    // A child ended by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SimProcess::Log() const {
    std::ifstream in(logPath_);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace quenmar::boot::testing
