// Times the device's answers during the transfer for the latency meter, without touching the
// bytes: every write and read passes through to the line unchanged.
#pragma once

#include <chrono>
#include <cstdint>

#include "boot/boot.h"
#include "serial/answer_latency.h"

class AnswerTimingTransport final : public quenmar::boot::IXmodemTransport {
  public:
    // The meter gets one sample per block the device accepts: the time from the return of the
    // block's write to its ACK. A refused or cancelled block gives none, nor does the EOT.
    AnswerTimingTransport(IXmodemTransport& line, TAnswerLatencyMeter& meter)
        : line_(line), meter_(meter) {}

    int Write(const std::uint8_t* data, int count) override {
        const int written = line_.Write(data, count);
        awaiting_ = count == quenmar::boot::kFrameSize && written == count;
        if (awaiting_) wroteAt_ = line_.Now();
        return written;
    }
    int ReadByte(std::chrono::milliseconds timeout) override {
        const int byte = line_.ReadByte(timeout);
        if (awaiting_ && byte == quenmar::boot::kAck) {
            meter_.AddSample(
                std::chrono::duration_cast<std::chrono::microseconds>(line_.Now() - wroteAt_));
            awaiting_ = false;
        } else if (byte == quenmar::boot::kNak || byte == quenmar::boot::kCan) {
            awaiting_ = false;
        }
        return byte;
    }
    Clock::time_point Now() override { return line_.Now(); }
    // The sender tells stale answers from real ones by what came in before the frame left.
    std::string Drain() override { return line_.Drain(); }

    // What the line itself needs between the return of a block's write and its ACK: the frame
    // going out and the ACK coming back, 8N1 at the detection and transfer rate.
    static std::chrono::microseconds LineTimeOfAnAnswer() {
        return LineTime(quenmar::boot::kFrameSize + 1, quenmar::boot::kBaudRate);
    }

  private:
    IXmodemTransport& line_;
    TAnswerLatencyMeter& meter_;
    bool awaiting_ = false;  // a frame went out and its answer has not come yet
    Clock::time_point wroteAt_{};
};
