#include <algorithm>

#include "boot/boot.h"

namespace quenmar::boot {
namespace {

using Clock = IXmodemTransport::Clock;
using std::chrono::milliseconds;

enum class Reply { kAck, kNak, kCancel, kNone };

// What the sender knows of the receiver. A receiver that stays silent through the first wait is
// served at the fixed pace; one that has answered anything is held to the XMODEM rules.
enum class Peer { kUnheard, kSilent, kAnswering };

// How one frame or the EOT went.
struct Delivery {
    bool ok = true;
    std::string error;
    bool cancelSent = false;  // the failure has already written CAN CAN (or needs none)
};

// One frame or the EOT as the messages name it.
struct Item {
    const std::uint8_t* data;
    int count;
    int maxAttempts;
    std::string what;   // "Block 3" / "End of transfer"
    std::string where;  // "block 3" / "end of transfer"
};

class Conversation {
  public:
    Conversation(IXmodemTransport& line, const XmodemTiming& timing)
        : line_(line), timing_(timing) {}

    bool Silent() const { return peer_ == Peer::kSilent; }

    // Writes the item until the receiver accepts it (or, for a silent receiver, once at the
    // fixed pace).
    Delivery Deliver(const Item& item) {
        if (peer_ == Peer::kSilent) return Paced(item);
        int sends = 0;
        int answers = 0;
        int refused = 0;
        int unanswered = 0;
        bool accepted = false;
        bool writeDue = true;
        Clock::time_point wroteAt{};
        Clock::time_point deadline{};
        for (;;) {
            if (writeDue) {
                writeDue = false;
                // Whatever is already waiting came before this write, so it cannot answer it.
                for (int n = 0; n < kPurgeLimit; ++n) {
                    const Reply r = Stale();
                    if (r == Reply::kNone) break;
                    if (r == Reply::kCancel) return CancelledByDevice(item);
                    if (!anyWrite_) continue;  // before the first frame: answers to nothing of ours
                    if (sends == 0) {
                        if (const Delivery d = Late(r, item); !d.ok) return d;
                        continue;
                    }
                    if (++answers > sends) return OutOfStep(item, kTooManyAnswers);
                    if (r == Reply::kAck) accepted = true;
                }
                if (!accepted) {
                    if (sends >= item.maxAttempts) {
                        return Fail(AttemptsFailure(item, refused, unanswered));
                    }
                    if (!Write(item.data, item.count)) return Fail("Line write failed at " + item.where);
                    ++sends;
                    wroteAt = line_.Now();
                    deadline = wroteAt + (peer_ == Peer::kUnheard ? timing_.firstReplyWait
                                                                  : timing_.replyTimeout);
                }
            }
            if (accepted && answers >= sends) return {};
            const Reply reply = Read(deadline);
            if (reply == Reply::kNone) {
                if (accepted) return {};  // the other copies' answers are lost
                if (peer_ == Peer::kUnheard) {
                    peer_ = Peer::kSilent;  // never answers: the fixed pace from here on
                    return {};
                }
                ++unanswered;
                writeDue = true;
                continue;
            }
            if (reply == Reply::kCancel) return CancelledByDevice(item);
            peer_ = Peer::kAnswering;
            slowest_ = std::max(slowest_, std::chrono::ceil<milliseconds>(line_.Now() - wroteAt));
            if (++answers > sends) return OutOfStep(item, kTooManyAnswers);
            if (reply == Reply::kAck) {
                accepted = true;
            } else if (!accepted) {
                ++refused;
                writeDue = true;
            }
        }
    }

    // Before EOT: the line must stay quiet, or a late answer of the last block would be taken
    // for the EOT's.
    Delivery Settle() {
        const milliseconds quiet =
            std::max(timing_.settleMin, std::min(2 * slowest_, timing_.replyTimeout / 2));
        const Item item{nullptr, 0, 0, "End of transfer", "end of transfer"};
        const Clock::time_point until = line_.Now() + quiet;
        for (;;) {
            const Reply reply = Read(until);
            if (reply == Reply::kNone) return {};
            if (const Delivery d = Late(reply, item); !d.ok) return d;
        }
    }

    // Leaves the bootloader waiting for a fresh transfer; a failed write changes nothing more.
    void Cancel() {
        static constexpr std::uint8_t kCancelPair[] = {kCan, kCan};
        line_.Write(kCancelPair, 2);
    }

  private:
    static constexpr const char* kTooManyAnswers = "more answers than frames sent";

    // A receiver that never answered: one write, then the fixed pause, which any answer breaks.
    Delivery Paced(const Item& item) {
        if (const Reply r = Stale(); r == Reply::kCancel) {
            return CancelledByDevice(item);
        } else if (r != Reply::kNone) {
            return OutOfStep(item, kAnsweredAfterSilence);
        }
        if (!Write(item.data, item.count)) return Fail("Line write failed at " + item.where);
        const Reply reply = Read(line_.Now() + timing_.blockPause);
        if (reply == Reply::kCancel) return CancelledByDevice(item);
        if (reply != Reply::kNone) return OutOfStep(item, kAnsweredAfterSilence);
        return {};
    }

    // An answer that comes once the frame before `item` has been accepted and before `item` is
    // written. A late ACK repeats an acceptance; a late NAK may take back the one that frame was
    // accepted on, and the device may not hold it.
    Delivery Late(Reply reply, const Item& item) {
        if (reply == Reply::kCancel) return CancelledByDevice(item);
        if (reply == Reply::kNak) return OutOfStep(item, "a refusal came after the block before was accepted");
        return {};
    }

    static constexpr const char* kAnsweredAfterSilence = "the device answered after staying silent";

    bool Write(const std::uint8_t* data, int count) {
        anyWrite_ = true;
        return line_.Write(data, count) == count;
    }

    Delivery Fail(std::string error) {
        Cancel();
        return {false, std::move(error), true};
    }
    Delivery OutOfStep(const Item& item, const char* why) {
        return Fail("Sender and device out of step at " + item.where + " (" + why + ")");
    }
    static Delivery CancelledByDevice(const Item& item) {
        return {false, "Transfer cancelled by the device at " + item.where, true};
    }

    static std::string AttemptsFailure(const Item& item, int refused, int unanswered) {
        const int attempts = refused + unanswered;
        if (unanswered == 0) return item.what + " refused " + std::to_string(refused) + " times";
        if (refused == 0) {
            return "No answer to " + item.where + " after " + std::to_string(attempts) +
                   " attempts";
        }
        return item.what + " not accepted after " + std::to_string(attempts) + " attempts (" +
               std::to_string(refused) + " refused, " + std::to_string(unanswered) +
               " unanswered)";
    }

    // The next answer among the bytes that have already arrived (at most kPurgeLimit of them).
    Reply Stale() { return Read(line_.Now(), kPurgeLimit); }

    // The next answer before `deadline`. With a deadline already passed, only bytes that have
    // already arrived are read, `budget` of them at most.
    Reply Read(Clock::time_point deadline, int budget = 0) {
        bool canPending = false;
        Clock::time_point canDeadline{};
        int skipped = 0;
        for (;;) {
            const Clock::time_point until = canPending ? std::max(deadline, canDeadline) : deadline;
            const Clock::time_point now = line_.Now();
            const milliseconds left =
                until > now ? std::chrono::ceil<milliseconds>(until - now) : milliseconds{0};
            const int byte = line_.ReadByte(left);
            if (byte < 0) {
                if (line_.Now() >= until) return Reply::kNone;
                continue;  // early return of a read: ask again
            }
            if (byte == kCan) {
                if (canPending) return Reply::kCancel;
                canPending = true;
                canDeadline = line_.Now() + timing_.canPairWait;
                continue;
            }
            canPending = false;
            if (byte == kAck) return Reply::kAck;
            if (byte == kNak) return Reply::kNak;
            // Stray "C" requests and anything else are not answers; a flooding line must not
            // hold the sender past its deadline.
            if (++skipped > budget && line_.Now() >= until) return Reply::kNone;
        }
    }

    IXmodemTransport& line_;
    const XmodemTiming& timing_;
    Peer peer_ = Peer::kUnheard;
    bool anyWrite_ = false;
    milliseconds slowest_{0};  // the longest a receiver's answer took, from the write
};

XmodemResult Failure(int blocksSent, std::string error) {
    return XmodemResult{false, false, std::move(error), blocksSent};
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
        const std::string number = std::to_string(blockNumber);
        if (stopRequested()) {
            line.Cancel();
            return Failure(sent, "Transfer stopped by request before block " + number);
        }
        FillFrame(frame, image, imageSize, blockNumber);
        const Delivery d = line.Deliver(
            {frame.data(), kFrameSize, kMaxBlockAttempts, "Block " + number, "block " + number});
        if (!d.ok) return Failure(sent, d.error);
        ++sent;
        if (hooks.blockSent) hooks.blockSent(sent, blockCount);
        ++blockNumber;
    }

    if (stopRequested()) {
        line.Cancel();
        return Failure(sent, "Transfer stopped by request before end of transfer");
    }
    if (!line.Silent() && sent > 0) {
        if (const Delivery d = line.Settle(); !d.ok) return Failure(sent, d.error);
    }
    const Delivery d =
        line.Deliver({&kEot, 1, kMaxEotAttempts, "End of transfer", "end of transfer"});
    if (!d.ok) return Failure(sent, d.error);
    if (line.Silent()) {
        return XmodemResult{false, true,
                            "Sent without confirmation: the device answered none of the " +
                                std::to_string(sent) + " blocks",
                            sent};
    }
    return XmodemResult{true, false, {}, sent};
}

}  // namespace quenmar::boot
