// A pseudo-terminal slave as the sender's transport, with writes that take as long as the bytes
// need on a 115200 baud 8N1 line, the way a serial write that waits for the line behaves.
#pragma once

#include <chrono>
#include <string>

#include "support/pty_transport.h"

namespace bench {

class PacedLine : public quenmar::boot::testing::PtyTransport {
  public:
    using PtyTransport::PtyTransport;
    int Write(const std::uint8_t* data, int count) override;

    static constexpr std::chrono::nanoseconds kByteTime{86'806};  // 10 bits at 115200 baud

  private:
    std::chrono::steady_clock::time_point lineFree_{};
};

}  // namespace bench
