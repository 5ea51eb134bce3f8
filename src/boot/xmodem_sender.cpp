#include <algorithm>

#include "boot/boot.h"

namespace quenmar::boot {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Reply { kAck, kNak, kCancel, kNone };

// What the sender knows of the receiver. A receiver that stays silent through the first wait is
// served at the fixed pace; one that has answered anything is held to the XMODEM rules.
enum class Peer { kUnheard, kSilent, kAnswering };

class Conversation {
  public:
    Conversation(IXmodemTransport& line, const XmodemTiming& timing)
        : line_(line), timing_(timing) {}

    bool Answering() const { return peer_ == Peer::kAnswering; }

    // Waits for the answer to what was just written. For a receiver not (yet) known to answer,
    // this is also the pause that keeps the fixed pace.
    Reply AwaitReply() {
        const milliseconds wait = peer_ == Peer::kUnheard  ? timing_.firstReplyWait
                                  : peer_ == Peer::kSilent ? timing_.blockPause
                                                           : timing_.replyTimeout;
        const Reply reply = Read(Clock::now() + wait);
        if (reply != Reply::kNone) {
            peer_ = Peer::kAnswering;
        } else if (peer_ == Peer::kUnheard) {
            peer_ = Peer::kSilent;
        }
        return reply;
    }

    bool Write(const std::uint8_t* data, int count) { return line_.Write(data, count) == count; }

    // Leaves the bootloader waiting for a fresh transfer; a failed write changes nothing more.
    void Cancel() {
        static constexpr std::uint8_t kCancelPair[] = {kCan, kCan};
        line_.Write(kCancelPair, 2);
    }

  private:
    Reply Read(Clock::time_point deadline) {
        bool canPending = false;
        Clock::time_point canDeadline{};
        for (;;) {
            const Clock::time_point now = Clock::now();
            const Clock::time_point until = canPending ? std::max(deadline, canDeadline) : deadline;
            if (now >= until) return Reply::kNone;
            const milliseconds left = std::chrono::ceil<milliseconds>(until - now);
            const int byte = line_.ReadByte(left);
            if (byte < 0) continue;  // the loop head decides whether time is up
            if (byte == kCan) {
                if (canPending) return Reply::kCancel;
                canPending = true;
                canDeadline = Clock::now() + timing_.canPairWait;
                continue;
            }
            canPending = false;
            if (byte == kAck) return Reply::kAck;
            if (byte == kNak) return Reply::kNak;
            // Stray "C" requests and anything else are not answers.
        }
    }

    IXmodemTransport& line_;
    const XmodemTiming& timing_;
    Peer peer_ = Peer::kUnheard;
};

std::string AttemptsFailure(const std::string& what, const std::string& noAnswerTo, int refused,
                            int unanswered) {
    const int attempts = refused + unanswered;
    if (unanswered == 0) return what + " refused " + std::to_string(refused) + " times";
    if (refused == 0) {
        return "No answer to " + noAnswerTo + " after " + std::to_string(attempts) + " attempts";
    }
    return what + " not accepted after " + std::to_string(attempts) + " attempts (" +
           std::to_string(refused) + " refused, " + std::to_string(unanswered) + " unanswered)";
}

XmodemResult Failure(int blocksSent, std::string error) {
    return XmodemResult{false, std::move(error), blocksSent};
}

}  // namespace

XmodemResult SendImage(IXmodemTransport& transport, const std::uint8_t* image,
                       std::int64_t imageSize, std::int32_t& blockNumber, const XmodemHooks& hooks,
                       const XmodemTiming& timing) {
    if (imageSize < 0) return Failure(0, "Invalid image size " + std::to_string(imageSize));
    if (image == nullptr && imageSize > 0) return Failure(0, "No image to send");
    const std::int64_t lastBlock = BlockCount(imageSize);
    if (blockNumber < 1 || blockNumber - 1 > lastBlock) {
        return Failure(0, "Block " + std::to_string(blockNumber) + " lies outside the image of " +
                              std::to_string(imageSize) + " bytes");
    }
    const int blockCount = static_cast<int>(lastBlock - (blockNumber - 1));
    const auto stopRequested = [&hooks] { return hooks.stopRequested && hooks.stopRequested(); };

    Conversation line(transport, timing);
    XmodemFrame frame{};
    int sent = 0;
    while (sent < blockCount) {
        const std::string block = "block " + std::to_string(blockNumber);
        if (stopRequested()) {
            line.Cancel();
            return Failure(sent, "Transfer stopped by request before " + block);
        }
        FillFrame(frame, image, imageSize, blockNumber);
        int refused = 0;
        int unanswered = 0;
        for (;;) {
            if (!line.Write(frame.data(), kFrameSize)) {
                line.Cancel();
                return Failure(sent, "Line write failed at " + block);
            }
            const Reply reply = line.AwaitReply();
            if (reply == Reply::kAck) break;
            if (reply == Reply::kCancel) {
                return Failure(sent, "Transfer cancelled by the device at " + block);
            }
            if (reply == Reply::kNone && !line.Answering()) break;  // fixed pace: counts as sent
            (reply == Reply::kNak ? refused : unanswered) += 1;
            if (refused + unanswered >= kMaxBlockAttempts) {
                line.Cancel();
                return Failure(sent, AttemptsFailure("Block " + std::to_string(blockNumber), block,
                                                     refused, unanswered));
            }
        }
        ++sent;
        if (hooks.blockSent) hooks.blockSent(sent, blockCount);
        ++blockNumber;
    }

    if (stopRequested()) {
        line.Cancel();
        return Failure(sent, "Transfer stopped by request before end of transfer");
    }
    int refused = 0;
    int unanswered = 0;
    for (;;) {
        if (!line.Write(&kEot, 1)) {
            line.Cancel();
            return Failure(sent, "Line write failed at end of transfer");
        }
        const Reply reply = line.AwaitReply();
        if (reply == Reply::kAck) break;
        if (reply == Reply::kCancel) {
            return Failure(sent, "Transfer cancelled by the device at end of transfer");
        }
        if (reply == Reply::kNone && !line.Answering()) break;  // a silent receiver: as designed
        (reply == Reply::kNak ? refused : unanswered) += 1;
        if (refused + unanswered >= kMaxEotAttempts) {
            line.Cancel();
            return Failure(
                sent, AttemptsFailure("End of transfer", "end of transfer", refused, unanswered));
        }
    }
    return XmodemResult{true, {}, sent};
}

}  // namespace quenmar::boot
