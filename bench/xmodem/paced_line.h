// A pseudo-terminal slave as the sender's transport, behaving as a 115200 baud 8N1 serial port:
// a write hands the bytes over at once, and draining waits until their time on the line has
// passed, handing back what came in meanwhile (what a real port's drain does).
#pragma once

#include <chrono>
#include <string>

#include "support/pty_transport.h"

namespace bench {

class PacedLine : public quenmar::boot::testing::PtyTransport {
  public:
    using PtyTransport::PtyTransport;
    int Write(const std::uint8_t* data, int count) override;
    std::string Drain() override;
    int ReadByte(std::chrono::milliseconds timeout) override;

    static constexpr std::chrono::nanoseconds kByteTime{86'806};  // 10 bits at 115200 baud

  private:
    std::chrono::steady_clock::time_point lineFree_{};
    std::string held_;  // came in after the drain's end: answers
};

}  // namespace bench
