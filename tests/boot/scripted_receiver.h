// In-memory XMODEM receivers for the sender's reply rules. They keep their own clock: a read with
// nothing due moves the clock on by its time-out instead of sleeping, so a case with 10-second
// time-outs runs at once and the same way every time.
//
// ScriptedReceiver keeps everything the sender writes in `wire`; each complete frame, EOT or CAN
// pair becomes an Event, and the script's answer bytes are queued at once for the sender to read.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "boot/boot.h"

namespace quenmar::boot::testing {

struct Event {
    enum class Kind { kFrame, kEot, kCancel, kOther };
    Kind kind;
    int number = 0;  // block number byte of a frame
    int copy = 0;    // 1 for the first send of this frame or EOT in a row, 2 for a repeat, ...
};

// A line whose bytes from the receiver arrive at set times on a clock of its own.
class VirtualLine : public IXmodemTransport {
  public:
    int ReadByte(std::chrono::milliseconds timeout) override {
        if (incoming_.empty() || incoming_.front().first > now_ + timeout) {
            now_ += timeout;
            return -1;
        }
        now_ = std::max(now_, incoming_.front().first);
        const int byte = incoming_.front().second;
        incoming_.pop_front();
        return byte;
    }
    Clock::time_point Now() override { return now_; }
    // The line lets the written bytes go at byteTime each: returns once the last has reached the
    // receiver, with what arrived from it before then.
    std::string Drain() override {
        now_ = std::max(now_, lineFree_);
        std::string early;
        while (!incoming_.empty() && incoming_.front().first < now_) {
            early.push_back(static_cast<char>(incoming_.front().second));
            incoming_.pop_front();
        }
        return early;
    }

    // Time one byte takes on the line; 0: bytes reach the receiver as they are written.
    std::chrono::nanoseconds byteTime{0};

    // Queues `bytes` to arrive at `at` (bytes due earlier stay ahead of them).
    void Arrive(Clock::time_point at, const std::string& bytes) {
        auto pos = incoming_.begin();
        while (pos != incoming_.end() && pos->first <= at) ++pos;
        for (char c : bytes) {
            pos = incoming_.insert(pos, {at, static_cast<std::uint8_t>(c)});
            ++pos;
        }
    }

  protected:
    // Puts `count` written bytes on the line; returns when the last reaches the receiver.
    Clock::time_point Sent(int count) {
        lineFree_ = std::max(now_, lineFree_) +
                    std::chrono::duration_cast<Clock::duration>(byteTime * count);
        return lineFree_;
    }

    Clock::time_point now_{};  // starts at the clock's epoch
    Clock::time_point lineFree_{};

  private:
    std::deque<std::pair<Clock::time_point, std::uint8_t>> incoming_;
};

// The event that a write of `data` is, with `copy` counted against the previous write.
inline Event ClassifyWrite(const std::uint8_t* data, int count) {
    if (count == kFrameSize && data[0] == kSoh) return {Event::Kind::kFrame, data[1]};
    if (count == 1 && data[0] == kEot) return {Event::Kind::kEot};
    if (count == 2 && data[0] == kCan && data[1] == kCan) return {Event::Kind::kCancel};
    return {Event::Kind::kOther};
}

class ScriptedReceiver : public VirtualLine {
  public:
    using Script = std::function<std::string(const Event&)>;

    explicit ScriptedReceiver(Script script, std::string waiting = {})
        : script_(std::move(script)) {
        Arrive(now_, waiting);
    }

    int Write(const std::uint8_t* data, int count) override {
        writeTimes.push_back(now_);
        wire.insert(wire.end(), data, data + count);
        if (failWritesFrom >= 0 && writeTimes.size() > static_cast<std::size_t>(failWritesFrom)) {
            return count / 2;
        }
        Event event = ClassifyWrite(data, count);
        const std::vector<std::uint8_t> written(data, data + count);
        event.copy = written == lastWrite_ ? lastCopy_ + 1 : 1;
        lastWrite_ = written;
        lastCopy_ = event.copy;
        events.push_back(event);
        Arrive(now_, script_(event));
        return count;
    }

    std::vector<std::uint8_t> wire;
    std::vector<Clock::time_point> writeTimes;  // on the receiver's clock
    std::vector<Event> events;
    int failWritesFrom = -1;  // writes from this index on report a short count

  private:
    Script script_;
    std::vector<std::uint8_t> lastWrite_;
    int lastCopy_ = 0;
};

}  // namespace quenmar::boot::testing
