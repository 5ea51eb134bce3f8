// Child processes for tests: a program run with its own environment, its output in files, and a
// time limit on the wait.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

// How a child ended. `exitCode` is meaningful only when `exited`; `timedOut` means the wait's
// limit passed and the child was killed (then `exited` is false).
struct ChildExit {
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
    bool timedOut = false;
};

class ChildProcess {
  public:
    // Starts `program` with `args` and exactly the environment `env` ("NAME=VALUE" entries),
    // SIGINT, SIGTERM and SIGHUP at their default as from a terminal (a test run started in the
    // background ignores SIGINT, which the program would inherit).
    // Standard input reads /dev/null; standard output and error go to the two files (created or
    // emptied). Throws std::runtime_error when the program cannot be started.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::string& outPath,
                 const std::string& errPath);
    // Kills the child (by its process id) and reaps it when it still runs.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits up to `limit` for the child to end. After the limit the child is killed with SIGKILL
    // and reaped; the result then has timedOut set. A second call returns the first result.
    ChildExit Wait(std::chrono::milliseconds limit);
    // Asks a running child to end (SIGTERM) and waits up to `limit`, then kills it.
    ChildExit Stop(std::chrono::milliseconds limit);
    // Sends `signal` to the child while it runs (by its process id); false once it has ended.
    bool Signal(int signal);
    bool Running() const { return pid_ > 0; }
    // The child's process id while it runs (for prlimit and the like).
    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    ChildExit result_;
};

// This process's environment with the `removed` names left out and `set` added (replacing any
// entry of the same name), as "NAME=VALUE" entries.
std::vector<std::string> EnvironmentWith(const std::map<std::string, std::string>& set,
                                         const std::vector<std::string>& removed);

// Waits up to `limit` until the file's first line is complete and returns it without its line
// end; empty when the limit passed first.
std::string WaitForFirstLine(const std::string& path, std::chrono::milliseconds limit);

}  // namespace testsupport
