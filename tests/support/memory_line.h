// A device line in memory (IDeviceLine) for cases a pseudo-terminal cannot stage on demand: a
// device that answers each write with the bytes a test gives, CTS off, a port that does not open,
// a port that takes seconds to open, and a device that goes away. A Read with nothing to give
// waits until its deadline, as a real line does. One thread at a time uses it, as the interface
// says.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "serial/device_line.h"

class MemoryLine final : public IDeviceLine {
  public:
    // Answers each write (the written bytes in, what the device sends back out).
    std::function<std::string(const std::string& written)> device;
    // The ports that exist; any other does not open (NotFound).
    std::vector<std::string> ports;
    bool cts = true;
    // The device goes away once this many more writes have been taken (0: never).
    int goneAfterWrites = 0;
    // Every Open takes this long, as the open of a port behind a slow driver (a radio link, a
    // hub that resets) can; nothing cuts it short.
    std::chrono::milliseconds openDelay{0};
    // Counts the Opens begun, where a test can read it from any thread and after the line is gone
    // (the engine owns the line).
    std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);

    // Everything written since the last Open, and every port opened, in order.
    std::string written;
    std::vector<std::string> opened;
    int baud = 0;
    int reads = 0;

    bool Open(const std::string& port, int rate) override {
        ++*opens;
        if (openDelay.count() > 0) std::this_thread::sleep_for(openDelay);
        Close();
        port_ = port;
        opened.push_back(port);
        written.clear();
        gone_ = false;
        if (std::find(ports.begin(), ports.end(), port) == ports.end()) {
            error_ = {TOpenCause::NotFound, "No such file or directory"};
            return false;
        }
        error_ = {};
        open_ = true;
        baud = rate;
        return true;
    }
    bool IsOpen() const override { return open_; }
    std::string Port() const override { return port_; }
    TOpenError OpenError() const override { return error_; }
    bool Cts() override { return open_ && cts; }
    int Write(const void* data, int count) override {
        if (!open_ || gone_) return 0;
        const std::string bytes(static_cast<const char*>(data), static_cast<std::size_t>(count));
        written += bytes;
        if (device) input_ += device(bytes);
        if (goneAfterWrites > 0 && --goneAfterWrites == 0) gone_ = true;
        return count;
    }
    using IDeviceLine::Write;
    std::string Read(Clock::time_point deadline) override {
        ++reads;
        if (!open_ || input_.empty()) {
            if (open_ && gone_) gone_seen_ = true;
            std::this_thread::sleep_until(deadline);
            return {};
        }
        std::string bytes;
        bytes.swap(input_);
        return bytes;
    }
    int Drain(std::chrono::milliseconds) override { return 0; }
    bool Gone() const override { return gone_seen_; }
    void Close() override {
        open_ = false;
        gone_seen_ = false;
        input_.clear();
    }

  private:
    std::string port_;
    TOpenError error_;
    std::string input_;
    bool open_ = false;
    bool gone_ = false;
    bool gone_seen_ = false;
};
