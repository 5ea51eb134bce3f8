// Lets the XMODEM sender read and write the run's line to the device.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "boot/boot.h"
#include "serial/device_line.h"
#include "serial/serial_line.h"

class SerialLineTransport final : public quenmar::boot::IXmodemTransport {
  public:
    explicit SerialLineTransport(IDeviceLine& line) : line_(line) {}
    // Over a serial line opened by the caller.
    explicit SerialLineTransport(TSerialLine& line)
        : own_(std::make_unique<TSerialDeviceLine>(line)), line_(*own_) {}

    int Write(const std::uint8_t* data, int count) override { return line_.Write(data, count); }
    // Returns the next received byte as soon as it arrives, or -1 after `timeout`. One read takes
    // all that came: an answer costs one wait and one read, and a timeout of 0 a single read.
    int ReadByte(std::chrono::milliseconds timeout) override {
        if (pos_ < pending_.size()) return static_cast<unsigned char>(pending_[pos_++]);
        pending_ = line_.Read(IDeviceLine::Clock::now() + timeout);
        pos_ = 0;
        if (pending_.empty()) return -1;
        return static_cast<unsigned char>(pending_[pos_++]);
    }

    // Lets the written bytes leave the port and hands back what came in meanwhile: it cannot
    // answer them. A port that had nothing queued (a pseudo-terminal) cannot tell: nothing then.
    std::string Drain() override {
        if (line_.Drain(std::chrono::milliseconds{TSerialLine::kWriteTimeoutMs}) <= 0) return {};
        std::string early = pending_.substr(pos_) + line_.Read(IDeviceLine::Clock::now());
        pending_.clear();
        pos_ = 0;
        return early;
    }

  private:
    std::unique_ptr<TSerialDeviceLine> own_;
    IDeviceLine& line_;
    std::string pending_;
    std::size_t pos_ = 0;
};
