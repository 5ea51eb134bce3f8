/*
 * Starts the device-sim binary from QUENMAR_BIN_DIR as a ChildProcess that inherits this process's
 * environment unchanged. Its standard output and standard error go to files in a private temporary
 * folder. The constructor adds the default --out and --timeout options, then blocks until the
 * first output line, the pty path, appears. Wait and Unplug turn the child's exit into the
 * simulator's exit code, or -1.
 */
#include "support/device_sim.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace {

bool Has(const std::vector<std::string>& options, const char* name) {
    return std::find(options.begin(), options.end(), name) != options.end();
}

}  // namespace

DeviceSim::DeviceSim(std::vector<std::string> options) {
    // With --rx-cmd given, no default --out is added.
    if (!Has(options, "--out") && !Has(options, "--rx-cmd"))
        options.insert(options.end(), {"--out", ImagePath()});
    if (!Has(options, "--timeout")) options.insert(options.end(), {"--timeout", "90"});
    const std::string out = dir_.File("device-sim.out");
    process_ = std::make_unique<testsupport::ChildProcess>(
        std::string(QUENMAR_BIN_DIR) + "/device-sim", options, testsupport::EnvironmentWith({}, {}),
        out, dir_.File("device-sim.log"));
    // The constructor blocks for at most 10 s waiting for the path line.
    path_ = testsupport::WaitForFirstLine(out, std::chrono::seconds(10));
    if (path_.empty()) throw std::runtime_error("device-sim printed no pty path; log: " + Log());
}

DeviceSim::~DeviceSim() = default;

int DeviceSim::Wait(std::chrono::milliseconds limit) {
    const testsupport::ChildExit exit = process_->Wait(limit);
    // -1 covers both a child killed at the limit and one that died by a signal.
    return exit.exited ? exit.exitCode : -1;
}

bool DeviceSim::WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (Log().find(text) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

int DeviceSim::Unplug(std::chrono::milliseconds limit) {
    const testsupport::ChildExit exit = process_->Stop(limit);
    return exit.exited ? exit.exitCode : -1;
}

bool DeviceSim::Received(std::vector<std::uint8_t>& bytes) const {
    // Checking that the file exists tells "stored nothing" apart from an image that was stored
    // empty.
    if (!std::filesystem::exists(ImagePath())) return false;
    bytes = ReceivedImage();
    return true;
}
