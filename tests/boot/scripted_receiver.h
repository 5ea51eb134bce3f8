// An in-memory XMODEM receiver for the sender's reply rules. Everything the sender writes is kept
// in `wire`; each complete frame, EOT or CAN pair becomes an Event, and the script's answer bytes
// are queued for the sender to read. Reads with nothing queued really wait out their time-out, so
// the pace of the sender can be observed.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "boot/boot.h"

namespace quenmar::boot::testing {

struct Event {
    enum class Kind { kFrame, kEot, kCancel, kOther };
    Kind kind;
    int number = 0;  // block number byte of a frame
    int copy = 0;    // 1 for the first send of this frame or EOT in a row, 2 for a repeat, ...
};

class ScriptedReceiver : public IXmodemTransport {
  public:
    using Clock = std::chrono::steady_clock;
    using Script = std::function<std::string(const Event&)>;

    explicit ScriptedReceiver(Script script, std::string waiting = {})
        : script_(std::move(script)), pending_(waiting.begin(), waiting.end()) {}

    int Write(const std::uint8_t* data, int count) override {
        writeTimes.push_back(Clock::now());
        wire.insert(wire.end(), data, data + count);
        if (failWritesFrom >= 0 && writeTimes.size() > static_cast<std::size_t>(failWritesFrom)) {
            return count / 2;
        }
        Event event{Event::Kind::kOther};
        if (count == kFrameSize && data[0] == kSoh) {
            event = {Event::Kind::kFrame, data[1]};
        } else if (count == 1 && data[0] == kEot) {
            event = {Event::Kind::kEot};
        } else if (count == 2 && data[0] == kCan && data[1] == kCan) {
            event = {Event::Kind::kCancel};
        }
        const std::vector<std::uint8_t> written(data, data + count);
        event.copy = written == lastWrite_ ? lastCopy_ + 1 : 1;
        lastWrite_ = written;
        lastCopy_ = event.copy;
        events.push_back(event);
        for (char c : script_(event)) pending_.push_back(static_cast<std::uint8_t>(c));
        return count;
    }

    int ReadByte(std::chrono::milliseconds timeout) override {
        if (pending_.empty()) {
            std::this_thread::sleep_for(timeout);
            return -1;
        }
        const int byte = pending_.front();
        pending_.pop_front();
        return byte;
    }

    std::vector<std::uint8_t> wire;
    std::vector<Clock::time_point> writeTimes;
    std::vector<Event> events;
    int failWritesFrom = -1;  // writes from this index on report a short count

  private:
    Script script_;
    std::deque<std::uint8_t> pending_;
    std::vector<std::uint8_t> lastWrite_;
    int lastCopy_ = 0;
};

}  // namespace quenmar::boot::testing
