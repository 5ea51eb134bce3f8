// Runs build/bin/device-sim as a child process for a test and hands over its slave path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quenmar::boot::testing {

// A private folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

class SimProcess {
  public:
    // Starts the simulator with `args`, its standard error going to `logPath`, and reads the slave
    // path from its first line of output. Throws std::runtime_error when it does not come up.
    SimProcess(const std::vector<std::string>& args, const std::string& logPath);
    // Ends the simulator (by its process id) if it still runs.
    ~SimProcess();
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    const std::string& SlavePath() const { return slavePath_; }
    // Waits up to `limit` for the simulator to exit and returns its exit status; -1 when it is
    // still running then (it is ended) or died by a signal.
    int Wait(std::chrono::milliseconds limit);
    // What the simulator wrote to its standard error so far.
    std::string Log() const;

  private:
    pid_t pid_ = -1;
    std::string slavePath_;
    std::string logPath_;
};

std::vector<std::uint8_t> ReadFileBytes(const std::string& path);

}  // namespace quenmar::boot::testing
