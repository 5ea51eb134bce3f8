// A pseudo-terminal slave as the sender's transport, with writes that take as long as the bytes
// need on a 115200 baud 8N1 line, the way a serial write that waits for the line behaves.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "boot/boot.h"

namespace bench {

class PacedLine : public quenmar::boot::IXmodemTransport {
  public:
    explicit PacedLine(const std::string& path);  // throws std::runtime_error
    ~PacedLine() override;
    PacedLine(const PacedLine&) = delete;
    PacedLine& operator=(const PacedLine&) = delete;

    int Write(const std::uint8_t* data, int count) override;
    int ReadByte(std::chrono::milliseconds timeout) override;
    bool WriteText(std::string_view text);

    static constexpr std::chrono::nanoseconds kByteTime{86'806};  // 10 bits at 115200 baud

  private:
    int fd_ = -1;
    std::chrono::steady_clock::time_point lineFree_{};
};

}  // namespace bench
