// Lets the XMODEM sender read and write the window's serial line directly.
#pragma once

#include <chrono>
#include <string>

#include "boot/boot.h"
#include "serial/serial_line.h"

class SerialLineTransport final : public quenmar::boot::IXmodemTransport {
  public:
    explicit SerialLineTransport(TSerialLine& line) : line_(line) {}
    int Write(const std::uint8_t* data, int count) override {
        return line_.SendBuffer(data, count);
    }
    // Returns the next received byte as soon as it arrives, or -1 after `timeout`. The wait comes
    // first (it returns at once when input is already waiting), then one read takes all that
    // came: an answer costs one wait and one read, and a timeout of 0 a single read.
    int ReadByte(std::chrono::milliseconds timeout) override {
        if (pos_ < pending_.size()) return static_cast<unsigned char>(pending_[pos_++]);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            const bool arrived = left.count() > 0 && line_.CanRead(static_cast<int>(left.count()));
            // After a wait that ran out, one last look: input may have come at its very end.
            pending_ = line_.Receive();
            pos_ = 0;
            if (!pending_.empty()) return static_cast<unsigned char>(pending_[pos_++]);
            if (!arrived) return -1;
        }
    }

    // Lets the written bytes leave the port and hands back what came in meanwhile: it cannot
    // answer them. A port that had nothing queued (a pseudo-terminal) cannot tell: nothing then.
    std::string Drain() override {
        if (line_.Drain() <= 0) return {};
        std::string early = pending_.substr(pos_) + line_.Receive();
        pending_.clear();
        pos_ = 0;
        return early;
    }

  private:
    TSerialLine& line_;
    std::string pending_;
    std::size_t pos_ = 0;
};
