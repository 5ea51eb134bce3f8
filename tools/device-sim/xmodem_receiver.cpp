#include "xmodem_receiver.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device.h"

namespace devsim {
namespace {

constexpr std::uint8_t kSoh = 0x01;
constexpr std::uint8_t kEot = 0x04;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
constexpr std::uint8_t kCan = 0x18;
constexpr std::uint8_t kRequest = 'C';
constexpr int kDataSize = 128;
constexpr int kFrameRest = 2 + kDataSize + 2;  // after SOH: number, complement, data, CRC
constexpr int kRequestEveryMs = 3000;          // "C" again while no block has come
constexpr int kMaxRequests = 10;
constexpr int kInterByteMs = 1000;   // a frame stalled this long is incomplete
constexpr int kBlockWaitMs = 10000;  // silence between frames before a NAK (or giving up)
// A receiver that does not answer gets the sender's fixed pace only after its first wait.
constexpr int kUnansweredBlockWaitMs = 2 * kBlockWaitMs;
constexpr int kMaxErrors = 10;
constexpr int kCanPairMs = 1000;
constexpr auto kDrainWait = std::chrono::milliseconds(2000);
constexpr int kLostByteIndex = 2 + kDataSize / 2;  // --lose-byte: a data byte mid-frame
// --late-acks: the late ACKs after the block's second copy, this far apart. A few seconds, so
// that each one comes well inside the sender's quiet wait before EOT and the last one after
// this receiver's own wait for the next frame has run out.
constexpr auto kLateAckInterval = std::chrono::milliseconds(4000);
constexpr int kLateAcks = 4;

// Table-driven CRC-16/XMODEM, kept apart from the updater's bit-wise one.
constexpr std::array<std::uint16_t, 256> MakeCrcTable() {
    std::array<std::uint16_t, 256> table{};
    for (int i = 0; i < 256; ++i) {
        std::uint16_t crc = static_cast<std::uint16_t>(i << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<std::uint16_t>(crc << 1);
        }
        table[i] = crc;
    }
    return table;
}
constexpr std::array<std::uint16_t, 256> kCrcTable = MakeCrcTable();

std::uint16_t Crc(const std::uint8_t* data, int count) {
    std::uint16_t crc = 0;
    for (int i = 0; i < count; ++i) {
        crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ data[i]) & 0xFF]);
    }
    return crc;
}

using Clock = std::chrono::steady_clock;

class Receiver {
  public:
    Receiver(PtyLine& line, const Options& options) : line_(line), options_(options) {}

    int Run() {
        Send(kRequest);
        int requests = 1;
        for (;;) {
            const int byte = Next(!started_     ? kRequestEveryMs
                                  : Answering() ? kBlockWaitMs
                                                : kUnansweredBlockWaitMs);
            if (byte < 0) {
                if (!started_) {
                    if (requests >= kMaxRequests) return Finish(kExitTimedOut, "no block came");
                    Send(kRequest);
                    ++requests;
                } else if (options_.silent) {
                    return Finish(kExitTimedOut, "line went quiet before EOT");
                } else if (Error("time-out between blocks")) {
                    return Abort(kExitProtocol, "too many errors");
                }
                continue;
            }
            if (byte == kSoh) {
                started_ = true;
                if (const int status = OnFrame(); status >= 0) return status;
            } else if (byte == kEot) {
                if (const int status = OnEot(); status >= 0) return status;
            } else if (byte == kCan) {
                if (Next(kCanPairMs) == kCan) {
                    return Finish(kExitCancelled,
                                  "CAN CAN received: cancelled by the sender at block " +
                                      std::to_string(expected_));
                }
            }
            // Other bytes ("TE" polls, noise between frames) are ignored.
        }
    }

  private:
    // Returns an exit status to end the run, or -1 to go on.
    int OnFrame() {
        std::array<std::uint8_t, kFrameRest> frame{};
        for (int i = 0; i < kFrameRest; ++i) {
            if (i == kLostByteIndex && LosesAByte(frame[0])) {
                // Lost on the line: the byte is taken off the line and never seen, so the
                // frame's last byte is whatever comes next.
                if (Next(kInterByteMs) < 0) {
                    return Error("incomplete frame") ? Abort(kExitProtocol, "too many errors")
                                                     : -1;
                }
                if (options_.noiseAckMs >= 0) {
                    SendLater(kAck, std::chrono::milliseconds(options_.noiseAckMs));
                }
            }
            const int byte = Next(kInterByteMs);
            if (byte < 0) {
                return Error("incomplete frame") ? Abort(kExitProtocol, "too many errors") : -1;
            }
            frame[i] = static_cast<std::uint8_t>(byte);
        }
        const std::uint8_t number = frame[0];
        const std::uint8_t* data = frame.data() + 2;
        const std::uint16_t crc =
            static_cast<std::uint16_t>(frame[2 + kDataSize] << 8 | frame[3 + kDataSize]);
        if (static_cast<std::uint8_t>(number + frame[1]) != 0xFF) {
            return Error("bad block number complement") ? Abort(kExitProtocol, "too many errors")
                                                        : -1;
        }
        if (Crc(data, kDataSize) != crc) {
            return Error("bad CRC") ? Abort(kExitProtocol, "too many errors") : -1;
        }
        const bool again = sawFrame_ && number == lastNumber_;
        sawFrame_ = true;
        lastNumber_ = number;
        if (again && options_.staleAck) Send(kAck);  // as if the block before's ACK came late
        if (number == static_cast<std::uint8_t>(expected_)) {
            const int block = expected_;
            if (block == options_.hangupAt) {
                Summary("hung up at block " + std::to_string(block));
                line_.HangUp();
                return kExitHungUp;
            }
            if (block == options_.cancelAt) {
                return Abort(kExitCancelled, "cancelled at block " + std::to_string(block));
            }
            if (block == options_.ignoreFirstCopy && !ignoredDone_) {
                ignoredDone_ = true;  // as if lost on the line: no answer, wait for it again
                return -1;
            }
            if (options_.nakAlways || (block == options_.nakBlock && !nakBlockDone_)) {
                nakBlockDone_ = true;
                ++refusals_;
                Answer(kNak, block);
                return -1;
            }
            image_.insert(image_.end(), data, data + kDataSize);
            ++expected_;
            errors_ = 0;
            Answer(kAck, block);
            if (block == options_.lateAcks && Answering()) {
                Send(kAck);  // answered twice: the sender now doubts every answer's match
                ++extraAnswers_;
            }
            if (block == options_.extraAckAfter) {
                SendLater(kAck, std::chrono::milliseconds(options_.extraAckDelayMs));
            }
            return -1;
        }
        if (expected_ > 1 && number == static_cast<std::uint8_t>(expected_ - 1)) {
            ++duplicates_;  // our ACK was lost or late: take it again, keep the first copy
            Answer(kAck, expected_ - 1);
            if (expected_ - 1 == options_.lateAcks && !lateAcksDone_ && Answering()) {
                lateAcksDone_ = true;
                for (int i = 1; i <= kLateAcks; ++i) SendLater(kAck, i * kLateAckInterval, true);
            }
            return -1;
        }
        return Abort(kExitProtocol, "block number " + std::to_string(number) +
                                        " out of sequence, " + "expected block " +
                                        std::to_string(expected_));
    }

    int OnEot() {
        if (options_.nakEot && !eotRefused_) {
            eotRefused_ = true;
            Send(kNak);
            return -1;
        }
        if (Answering()) Send(kAck);
        if (!options_.outPath.empty()) {
            std::ofstream out(options_.outPath, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(image_.data()),
                      static_cast<std::streamsize>(image_.size()));
            if (!out) return Finish(kExitSetup, "cannot write " + options_.outPath);
        }
        if (options_.silent && frameErrors_ > 0) return Finish(kExitProtocol, "blocks were lost");
        return Finish(kExitOk, "complete");
    }

    // Whether the frame now coming, numbered `number`, is the first copy of --lose-byte's block.
    bool LosesAByte(std::uint8_t number) {
        if (options_.loseByte == 0 || byteLost_ || expected_ != options_.loseByte ||
            number != static_cast<std::uint8_t>(expected_)) {
            return false;
        }
        byteLost_ = true;
        return true;
    }

    // Whether blocks get answers at the moment.
    bool Answering() const { return !options_.silent && expected_ >= options_.answerFrom; }

    // Answers block `block` with `byte` after the configured pauses.
    void Answer(std::uint8_t byte, int block) {
        if (options_.silent || block < options_.answerFrom) return;
        int delayMs = options_.answerDelayMs + (byte == kAck ? options_.ackDelayMs : 0);
        if (!answered_) delayMs += options_.firstAnswerDelayMs;
        answered_ = true;
        if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        Send(byte);
        if (byte == kAck && options_.noiseByte >= 0) {
            Send(static_cast<std::uint8_t>(options_.noiseByte));
            ++extraAnswers_;
        }
        if (byte == kAck && options_.doubleAckMs >= 0) {
            SendLater(kAck, std::chrono::milliseconds(options_.doubleAckMs));
        }
    }

    // Queues `byte` to go out `delay` from now, while reception goes on. `late`: one of
    // --late-acks' answers, counted as it goes out (the sender may end the transfer first).
    void SendLater(std::uint8_t byte, std::chrono::milliseconds delay, bool late = false) {
        const Clock::time_point at = Clock::now() + delay;
        auto pos = later_.begin();
        while (pos != later_.end() && pos->at <= at) ++pos;
        later_.insert(pos, {at, byte, late});
        ++extraAnswers_;
    }

    // The next byte from the sender within timeoutMs (-1 if none), sending queued answers
    // when they fall due meanwhile.
    int Next(int timeoutMs) {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            while (!later_.empty() && later_.front().at <= Clock::now()) {
                Send(later_.front().byte);
                if (later_.front().late) ++lateAcksSent_;
                later_.pop_front();
            }
            Clock::time_point until = deadline;
            if (!later_.empty()) until = std::min(until, later_.front().at);
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
            const int byte = line_.ReadByte(static_cast<int>(std::max<long long>(0, left.count())));
            if (byte >= 0) return byte;
            if (Clock::now() >= deadline) return -1;
        }
    }

    // Counts a bad or missing frame and asks for it again; true when it is one too many.
    bool Error(const char* what) {
        ++frameErrors_;
        std::fprintf(stderr, "device-sim: %s (expecting block %d)\n", what, expected_);
        // Let the rest of a broken frame pass before refusing it.
        while (Next(100) >= 0) {
        }
        if (++errors_ >= kMaxErrors) return true;
        if (!options_.silent) Send(kNak);
        return false;
    }

    void Send(std::uint8_t byte) { line_.Write(&byte, 1); }

    int Abort(int status, const std::string& why) {
        const std::uint8_t cancel[] = {kCan, kCan};
        line_.Write(cancel, sizeof cancel);
        return Finish(status, why);
    }

    int Finish(int status, const std::string& why) {
        line_.WaitDrained(kDrainWait);
        Summary(why);
        return status;
    }

    void Summary(const std::string& why) {
        std::fprintf(stderr,
                     "device-sim: %s; %zu block(s), %zu byte(s) received, %d duplicate(s), "
                     "%d refusal(s), %d bad frame(s)%s%s\n",
                     why.c_str(), image_.size() / kDataSize, image_.size(), duplicates_, refusals_,
                     frameErrors_,
                     extraAnswers_ > 0
                         ? (", " + std::to_string(extraAnswers_) + " extra answer(s)").c_str()
                         : "",
                     options_.lateAcks > 0
                         ? (", " + std::to_string(lateAcksSent_) + " late ACK(s) sent").c_str()
                         : "");
    }

    PtyLine& line_;
    const Options& options_;
    std::vector<std::uint8_t> image_;
    int expected_ = 1;  // 1-based number of the next new block
    bool started_ = false;
    bool nakBlockDone_ = false;
    bool eotRefused_ = false;
    bool ignoredDone_ = false;
    bool byteLost_ = false;
    bool lateAcksDone_ = false;
    int extraAnswers_ = 0;
    struct Later {
        Clock::time_point at;
        std::uint8_t byte;
        bool late;
    };
    std::deque<Later> later_;  // answers not yet due, soonest first
    int lateAcksSent_ = 0;
    bool answered_ = false;
    bool sawFrame_ = false;
    std::uint8_t lastNumber_ = 0;
    int errors_ = 0;  // consecutive
    int frameErrors_ = 0;
    int duplicates_ = 0;
    int refusals_ = 0;
};

}  // namespace

int ReceiveImage(PtyLine& line, const Options& options) {
    return Receiver(line, options).Run();
}

}  // namespace devsim
