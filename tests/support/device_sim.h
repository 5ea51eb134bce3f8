// build/bin/device-sim, the simulated device, as a child process of a test. Its first line of
// output is the path of its pseudo-terminal; its summary goes to a log file in a private folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

class DeviceSim {
  public:
    // Exit codes of the simulator.
    static constexpr int kOk = 0;
    static constexpr int kCancelled = 2;
    static constexpr int kHungUp = 3;
    static constexpr int kTimedOut = 4;
    static constexpr int kProtocol = 5;

    // Starts the simulator with `options`. Unless they say otherwise, the image it receives is
    // stored at ImagePath() ("--out"; not with "--rx-cmd") and it ends by itself after 90 s
    // ("--timeout"), a safety net for a test that leaves it waiting. Throws std::runtime_error
    // when it does not come up.
    explicit DeviceSim(std::vector<std::string> options);
    // Ends the simulator (by its process id) if it still runs.
    ~DeviceSim();
    DeviceSim(const DeviceSim&) = delete;
    DeviceSim& operator=(const DeviceSim&) = delete;

    // The slave path of its pseudo-terminal, for the code under test to open.
    const std::string& Path() const { return path_; }
    std::string ImagePath() const { return dir_.File("received.bin"); }
    // Waits up to `limit` for the simulator to end; its exit code, or -1 when it still ran then
    // (it is ended) or died by a signal.
    int Wait(std::chrono::milliseconds limit);
    // Unplugs it (SIGTERM; with --link its name goes, then its line) and waits up to `limit`;
    // its exit code as Wait gives it.
    int Unplug(std::chrono::milliseconds limit);
    // Waits up to `limit` until its standard error holds `text` (e.g. "staying plugged in", which
    // a --stay device writes once its image is stored); false when the limit passed first.
    bool WaitForLog(const std::string& text, std::chrono::milliseconds limit) const;
    // What it wrote to its standard error so far.
    std::string Log() const { return ReadWholeFile(dir_.File("device-sim.log")); }
    // The image it stored; false when it stored none.
    bool Received(std::vector<std::uint8_t>& bytes) const;
    std::vector<std::uint8_t> ReceivedImage() const { return ReadFileBytes(ImagePath()); }

  private:
    TempDir dir_;
    std::unique_ptr<testsupport::ChildProcess> process_;
    std::string path_;
};
