// The XMODEM sender against a receiver whose every answer comes from the fuzzer, through the
// public SendImage only. The line keeps its own clock, so waits cost no time. Whatever the
// answers, the transfer ends, and it is only "ok" when it counted every block as sent.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "boot/boot.h"

namespace {

using namespace std::chrono_literals;
using quenmar::boot::IXmodemTransport;

// Each input byte is one answer; 0xFE stands for silence until the read's time-out.
class ScriptedLine final : public IXmodemTransport {
  public:
    ScriptedLine(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    int Write(const std::uint8_t*, int count) override {
        now_ += 1ms;
        return ++writes_ > 100000 ? -1 : count;
    }
    int ReadByte(std::chrono::milliseconds timeout) override {
        if (at_ >= size_ || data_[at_] == 0xFE) {
            if (at_ < size_) ++at_;
            now_ += timeout;
            return -1;
        }
        now_ += 1ms;
        return data_[at_++];
    }
    Clock::time_point Now() override { return now_; }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
    long writes_ = 0;
    Clock::time_point now_{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte sets the image: 1 to 4 blocks.
    const std::int64_t imageSize = 128 * (1 + data[0] % 4);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(imageSize), 0x5A);
    ScriptedLine line(data + 1, size - 1);
    std::int32_t block = 1;
    quenmar::boot::XmodemTiming timing;
    timing.blockPause = 0ms;
    const quenmar::boot::XmodemResult result =
        quenmar::boot::SendImage(line, image.data(), imageSize, block, {}, timing);
    if (result.ok && result.blocksSent != imageSize / 128) std::abort();
    if (result.ok && !result.error.empty()) std::abort();
    return 0;
}
