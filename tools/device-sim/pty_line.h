// The device's end of a pseudo-terminal. The simulator keeps its own descriptor of the slave
// open for its whole life, so the client may open and close the slave path as often as it likes
// without the master ever seeing a hang-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace devsim {

class PtyLine {
  public:
    // Opens the pair and puts the slave in raw mode at 115200 baud. Throws std::runtime_error.
    // With lineRate, received bytes are handed out no faster than 8N1 at 115200 baud would carry
    // them, and writes take that long too. Every write is held answerLatency first, as a USB
    // serial adapter holds received bytes for its latency timer before passing them on.
    explicit PtyLine(bool lineRate, std::chrono::milliseconds answerLatency = {});
    ~PtyLine();
    PtyLine(const PtyLine&) = delete;
    PtyLine& operator=(const PtyLine&) = delete;

    const std::string& SlavePath() const { return slavePath_; }
    int MasterFd() const { return master_; }
    bool HasBuffered() const { return !input_.empty(); }

    // Waits up to timeoutMs for bytes from the client and buffers them; true when any are buffered.
    bool Fill(int timeoutMs);
    // Next byte from the client, or -1 when timeoutMs (>= 0) passes without one.
    int ReadByte(int timeoutMs);
    // Writes all bytes to the client; returns false once the line is gone.
    bool Write(const void* data, std::size_t count);
    bool Write(const std::string& text) { return Write(text.data(), text.size()); }
    // Waits (at most maxWait) until the client has read what was written, so that closing the
    // master does not throw away a final answer.
    void WaitDrained(std::chrono::milliseconds maxWait);
    // Drops the line: both descriptors are closed, the client sees a hang-up.
    void HangUp();

    static constexpr std::chrono::nanoseconds kByteTime{86'806};  // 10 bits at 115200 baud

  private:
    using Clock = std::chrono::steady_clock;
    struct Received {
        std::uint8_t byte;
        Clock::time_point arrival;
    };

    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    bool lineRate_;
    std::chrono::milliseconds answerLatency_;
    std::deque<Received> input_;
    Clock::time_point inputLineFree_{};
    Clock::time_point outputLineFree_{};
};

}  // namespace devsim
