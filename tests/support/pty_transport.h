// The sender's transport over a real serial line device (here the simulator's pseudo-terminal
// slave), in raw mode at 115200 baud, waiting with poll() so that a byte is seen the moment it
// arrives.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "boot/boot.h"

namespace quenmar::boot::testing {

class PtyTransport : public IXmodemTransport {
  public:
    // Opens `path` read-write without making it the controlling terminal. Throws
    // std::runtime_error naming the path.
    explicit PtyTransport(const std::string& path);
    ~PtyTransport() override;
    PtyTransport(const PtyTransport&) = delete;
    PtyTransport& operator=(const PtyTransport&) = delete;

    int Write(const std::uint8_t* data, int count) override;
    // After a hang-up the line has nothing more to give: waits out the time-out and returns -1.
    int ReadByte(std::chrono::milliseconds timeout) override;

    bool WriteText(std::string_view text);
    // Collects bytes until `last` has arrived or `limit` has passed.
    std::string ReadUntil(char last, std::chrono::milliseconds limit);

  private:
    int fd_ = -1;
};

}  // namespace quenmar::boot::testing
