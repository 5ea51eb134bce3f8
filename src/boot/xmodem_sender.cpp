#include <algorithm>
#include <functional>

#include "boot/boot.h"

namespace quenmar::boot {
namespace {

using Clock = IXmodemTransport::Clock;
using std::chrono::milliseconds;

enum class Reply { kAck, kNak, kCancel, kStop, kGone, kNone };

// What the sender knows of the receiver. A receiver that stays silent through the first wait is
// served at the fixed pace; one that has answered anything is held to the XMODEM rules.
enum class Peer { kUnheard, kSilent, kAnswering };

// How one frame or the EOT went.
struct Delivery {
    bool ok = true;
    std::string error;
    bool stopped = false;
};

// One frame or the EOT as the messages name it.
struct Item {
    const std::uint8_t* data;
    int count;
    int maxAttempts;
    std::string what;   // "Block 3" / "End of transfer"
    std::string where;  // "block 3" / "end of transfer"
    // The last block's confirming copy: on a line whose answers take the frame's time on the
    // line, an answer that comes sooner is not its answer.
    bool confirming = false;
};

// The copies of one item written so far and the answers taken for them.
struct Copies {
    int sends = 0;
    int answers = 0;
    int refused = 0;
    int unanswered = 0;
    bool accepted = false;
};

class Conversation {
  public:
    Conversation(IXmodemTransport& line, const XmodemTiming& timing, std::function<bool()> stop,
                 std::function<bool()> gone)
        : line_(line), timing_(timing), stop_(std::move(stop)), gone_(std::move(gone)) {}

    bool Silent() const { return peer_ == Peer::kSilent; }
    bool AnsweredTwice() const { return twice_; }
    // Whether anything in the transfer casts doubt on matching answers to frames by order: the
    // receiver answered some frame twice, a byte came that nobody asked for, or, on a line whose
    // answers take the frames' time on the line, some answer came sooner than that.
    bool InDoubt() const { return twice_ || noise_ || (early_ > 0 && onTime_ > 0); }
    bool AnswersOwed() const { return owed_ > 0; }
    // Whether the item delivered last was written more than once.
    bool LastResent() const { return lastSends_ > 1; }

    // Writes the item until the receiver accepts it (or, for a silent receiver, once at the
    // fixed pace).
    Delivery Deliver(const Item& item) {
        if (peer_ == Peer::kSilent) return Paced(item);
        Copies copies;
        bool writeDue = true;
        Clock::time_point wroteAt{};  // the newest copy's write began
        Clock::time_point leftAt{};
        Clock::time_point deadline{};
        for (;;) {
            if (writeDue) {
                writeDue = false;
                // Whatever is already waiting came before this write, so it cannot answer it.
                for (int n = 0; n < kPurgeLimit; ++n) {
                    const Reply r = Stale();
                    if (r == Reply::kNone) break;
                    if (const Delivery d = TakeStale(r, item, copies, copies.sends); !d.ok)
                        return d;
                }
                if (!copies.accepted) {
                    if (copies.sends >= item.maxAttempts) {
                        return Fail(AttemptsFailure(item, copies));
                    }
                    wroteAt = line_.Now();
                    if (!Write(item.data, item.count))
                        return Fail("Line write failed at " + item.where);
                    ++copies.sends;
                    // Nothing that came in before the copy had left the port answers it.
                    const std::string early = line_.Drain();
                    leftAt = line_.Now();
                    for (std::size_t i = 0; i < early.size(); ++i) {
                        const Reply r = EarlyReply(early, i);
                        if (r == Reply::kNone) continue;
                        if (const Delivery d = TakeStale(r, item, copies, copies.sends - 1);
                            !d.ok) {
                            return d;
                        }
                    }
                    deadline = leftAt + (peer_ == Peer::kUnheard ? timing_.firstReplyWait
                                                                 : timing_.replyTimeout);
                }
            }
            lastSends_ = copies.sends;
            if (copies.accepted && copies.answers >= copies.sends) return {};
            const Reply reply = Read(deadline);
            if (reply == Reply::kStop) return Stopped(item, copies.sends > 0);
            if (reply == Reply::kGone) return Unplugged(item);
            if (reply == Reply::kNone) {
                if (copies.accepted) {
                    owed_ += copies.sends - copies.answers;  // may still come, late
                    return {};
                }
                if (peer_ == Peer::kUnheard) {
                    peer_ = Peer::kSilent;  // never answers: the fixed pace from here on
                    return {};
                }
                ++copies.unanswered;
                writeDue = true;
                continue;
            }
            if (reply == Reply::kCancel) return CancelledByDevice(item);
            peer_ = Peer::kAnswering;
            slowest_ = std::max(slowest_, std::chrono::ceil<milliseconds>(line_.Now() - leftAt));
            // Sooner than the frame's own time on the line: the receiver cannot have had it all.
            const bool early =
                copies.sends == 1 && line_.Now() - wroteAt < EarliestAnswer(item.count);
            if (early && item.confirming && Rated()) {
                twice_ = true;  // not this copy's answer: it waits for its own
                continue;
            }
            if (copies.answers >= copies.sends) {
                // Every copy has had its answer: this one is extra.
                if (reply == Reply::kNak) return OutOfStep(item, kTooManyAnswers);
                twice_ = true;
                continue;
            }
            ++copies.answers;
            if (reply == Reply::kAck) {
                copies.accepted = true;
                if (copies.sends == 1 && item.count > 1) ++(early ? early_ : onTime_);
            } else if (!copies.accepted) {
                ++copies.refused;
                writeDue = true;
            }
        }
    }

    // Before EOT (or before the last block goes once more): the line must stay quiet, or a late
    // or repeated answer would be taken for what is written next. A late answer owed to an
    // earlier copy is taken as such; any other ACK shows a receiver that answers twice, and the
    // quiet starts again (then for the longer time such a receiver needs). A NAK is allowed only
    // when `nakAllowed` (the last block goes again anyway).
    Delivery Settle(bool nakAllowed) {
        const Item item{nullptr, 0, 0, "End of transfer", "end of transfer"};
        // The receiver waits its own reply time-out for the next frame (the EOT): restarting the
        // quiet wait on every late answer must not outlast it, or the receiver gives up on us.
        const Clock::time_point giveUp = line_.Now() + std::max<Clock::duration>(Quiet(), timing_.replyTimeout * 3 / 4);
        Clock::time_point until = line_.Now() + Quiet();
        for (;;) {
            const Reply reply = Read(until);
            if (reply == Reply::kNone) return {};
            if (reply == Reply::kStop) return Stopped(item, false);
            if (reply == Reply::kGone) return Unplugged(item);
            if (reply == Reply::kCancel) return CancelledByDevice(item);
            if (owed_ > 0) {
                --owed_;
            } else if (reply == Reply::kAck) {
                twice_ = true;
            }
            if (reply == Reply::kNak && !nakAllowed) return OutOfStep(item, kRefusalAfterAccept);
            if (twice_) {
                if (line_.Now() >= giveUp) return OutOfStep(item, "the line did not go quiet");
                until = std::min(giveUp, line_.Now() + Quiet());
            }
        }
    }

    // Leaves the bootloader waiting for a fresh transfer, and lets the CAN CAN leave the port
    // before anyone closes it; a failed write changes nothing more.
    void Cancel() {
        static constexpr std::uint8_t kCancelPair[] = {kCan, kCan};
        if (line_.Write(kCancelPair, 2) == 2) line_.Drain();
    }

  private:
    static constexpr const char* kTooManyAnswers = "more answers than frames sent";
    static constexpr const char* kRefusalAfterAccept =
        "a refusal came after the block before was accepted";
    static constexpr const char* kAnsweredAfterSilence = "the device answered after staying silent";

    // Whether the line shows a rate: most answers came no sooner than their frame's time on
    // the line. (A pseudo-terminal without a simulated rate hands a frame over at once.)
    bool Rated() const { return onTime_ > 0 && onTime_ >= early_; }

    // The earliest a receiver can answer `count` bytes whose write began just now, with some
    // room for a clock that runs a little fast on either side.
    Clock::duration EarliestAnswer(int count) const {
        return std::chrono::duration_cast<Clock::duration>(timing_.byteTime * count * 9 / 10);
    }

    // How long the line must stay quiet before EOT. A receiver that answers twice may repeat an
    // answer any time up to the reply time-out; half of it keeps clear of its own time-out.
    milliseconds Quiet() const {
        if (twice_) return std::max(timing_.settleMin, timing_.replyTimeout / 2);
        return std::max(timing_.settleMin, std::min(2 * slowest_, timing_.replyTimeout / 2));
    }

    // A receiver that never answered: one write, then the fixed pause, which any answer breaks.
    Delivery Paced(const Item& item) {
        if (const Reply r = Stale(); r == Reply::kCancel) {
            return CancelledByDevice(item);
        } else if (r == Reply::kStop) {
            return Stopped(item, false);
        } else if (r == Reply::kGone) {
            return Unplugged(item);
        } else if (r != Reply::kNone) {
            return OutOfStep(item, kAnsweredAfterSilence);
        }
        if (!Write(item.data, item.count)) return Fail("Line write failed at " + item.where);
        const std::string early = line_.Drain();
        for (std::size_t i = 0; i < early.size(); ++i) {
            const Reply r = EarlyReply(early, i);
            if (r == Reply::kCancel) return CancelledByDevice(item);
            if (r != Reply::kNone) return OutOfStep(item, kAnsweredAfterSilence);
        }
        const Reply reply = Read(line_.Now() + timing_.blockPause);
        if (reply == Reply::kStop) return Stopped(item, true);
        // A receiver that never answers may restart once it has the EOT, and its line goes with
        // it: that is its end of the transfer, not an unplug.
        if (reply == Reply::kGone) return item.data == &kEot ? Delivery{} : Unplugged(item);
        if (reply == Reply::kCancel) return CancelledByDevice(item);
        if (reply != Reply::kNone) return OutOfStep(item, kAnsweredAfterSilence);
        return {};
    }

    // An answer that came before the newest copy of `item` had left the port. It answers one of
    // the `answerable` copies before that while one is owed an answer, else an earlier item.
    Delivery TakeStale(Reply reply, const Item& item, Copies& copies, int answerable) {
        if (reply == Reply::kCancel) return CancelledByDevice(item);
        if (reply == Reply::kStop) return Stopped(item, copies.sends > 0);
        if (reply == Reply::kGone) return Unplugged(item);
        if (!anyWrite_) return {};  // before the first frame: answers to nothing of ours
        if (copies.answers < answerable) {
            ++copies.answers;
            if (reply == Reply::kAck) copies.accepted = true;
            return {};
        }
        // A late NAK may take back the acceptance the item before was given, and the device
        // may not hold it.
        if (reply == Reply::kNak) return OutOfStep(item, kRefusalAfterAccept);
        if (owed_ > 0) {
            --owed_;  // a late ACK repeats an acceptance
        } else {
            twice_ = true;  // nothing was owed: an answer given twice
        }
        return {};
    }

    // The answer that the byte at `i` of bytes taken in early makes, advancing `i` past a CAN
    // pair. A CAN at the very end may pair with the next byte to come.
    Reply EarlyReply(const std::string& bytes, std::size_t& i) {
        const auto byte = static_cast<std::uint8_t>(bytes[i]);
        if (byte == kCan) {
            if (i + 1 == bytes.size()) {
                canCarried_ = true;
                return Reply::kNone;
            }
            if (static_cast<std::uint8_t>(bytes[i + 1]) == kCan) {
                ++i;
                return Reply::kCancel;
            }
            Unasked();
            return Reply::kNone;
        }
        if (byte == kAck) return Reply::kAck;
        if (byte == kNak) return Reply::kNak;
        Unasked();
        return Reply::kNone;
    }

    // A byte nobody asked for. Before the receiver's first answer it may still be asking for
    // data ("C"); once it answers, it is noise on the line, which could as well read as an ACK.
    void Unasked() {
        if (peer_ == Peer::kAnswering) noise_ = true;
    }

    bool Write(const std::uint8_t* data, int count) {
        anyWrite_ = true;
        canCarried_ = false;
        return line_.Write(data, count) == count;
    }

    Delivery Fail(std::string error) {
        Cancel();
        return {false, std::move(error), false};
    }
    Delivery OutOfStep(const Item& item, const char* why) {
        return Fail("Sender and device out of step at " + item.where + " (" + why + ")");
    }
    Delivery Stopped(const Item& item, bool written) {
        Cancel();
        return {
            false,
            "Transfer stopped by request " + std::string(written ? "at " : "before ") + item.where,
            true};
    }
    // No CAN CAN: nothing reaches a device that is gone.
    static Delivery Unplugged(const Item& item) {
        return {false, "Device unplugged at " + item.where, false};
    }
    static Delivery CancelledByDevice(const Item& item) {
        return {false, "Transfer cancelled by the device at " + item.where, false};
    }

    static std::string AttemptsFailure(const Item& item, const Copies& copies) {
        const int attempts = copies.refused + copies.unanswered;
        if (copies.unanswered == 0) {
            return item.what + " refused " + std::to_string(copies.refused) + " times";
        }
        if (copies.refused == 0) {
            return "No answer to " + item.where + " after " + std::to_string(attempts) +
                   " attempts";
        }
        return item.what + " not accepted after " + std::to_string(attempts) + " attempts (" +
               std::to_string(copies.refused) + " refused, " + std::to_string(copies.unanswered) +
               " unanswered)";
    }

    // The next answer among the bytes that have already arrived (at most kPurgeLimit of them).
    Reply Stale() { return Read(line_.Now(), kPurgeLimit); }

    // The next answer before `deadline`. With a deadline already passed, only bytes that have
    // already arrived are read, `budget` of them at most. A stop request ends any wait within
    // kStopPollInterval.
    Reply Read(Clock::time_point deadline, int budget = 0) {
        bool canPending = canCarried_;
        canCarried_ = false;
        Clock::time_point canDeadline = line_.Now() + timing_.canPairWait;
        int skipped = 0;
        for (;;) {
            const Clock::time_point until = canPending ? std::max(deadline, canDeadline) : deadline;
            const Clock::time_point now = line_.Now();
            milliseconds left =
                until > now ? std::chrono::ceil<milliseconds>(until - now) : milliseconds{0};
            if (left > milliseconds{0}) {
                if (stop_ && stop_()) return Reply::kStop;
                left = std::min(left, kStopPollInterval);
            }
            const int byte = line_.ReadByte(left);
            if (byte < 0) {
                if (gone_ && gone_()) return Reply::kGone;
                if (line_.Now() >= until) {
                    if (canPending) Unasked();  // a CAN alone cancels nothing
                    return Reply::kNone;
                }
                continue;  // a slice of the wait, or an early return of a read: ask again
            }
            if (byte == kCan) {
                if (canPending) return Reply::kCancel;
                canPending = true;
                canDeadline = line_.Now() + timing_.canPairWait;
                continue;
            }
            if (canPending) Unasked();
            canPending = false;
            if (byte == kAck) return Reply::kAck;
            if (byte == kNak) return Reply::kNak;
            // Stray "C" requests and anything else are not answers; a flooding line must not
            // hold the sender past its deadline.
            Unasked();
            if (++skipped > budget && line_.Now() >= until) return Reply::kNone;
        }
    }

    IXmodemTransport& line_;
    const XmodemTiming& timing_;
    std::function<bool()> stop_;
    std::function<bool()> gone_;
    Peer peer_ = Peer::kUnheard;
    bool anyWrite_ = false;
    bool twice_ = false;       // the receiver answered some frame more than once
    bool noise_ = false;       // a byte came that was no answer, once the receiver answered
    int early_ = 0;            // frames accepted sooner than their time on the line
    int onTime_ = 0;           // frames accepted no sooner than that
    bool canCarried_ = false;  // a CAN came in last before a write had left the port
    int owed_ = 0;             // answers owed to copies of frames already accepted
    int lastSends_ = 0;        // copies written of the item delivered last
    milliseconds slowest_{0};  // the longest a receiver's answer took, from the frame leaving
};

XmodemResult Failure(int blocksSent, const Delivery& d, bool twice) {
    XmodemResult result;
    result.error = d.error;
    result.blocksSent = blocksSent;
    result.stopped = d.stopped;
    result.answeredTwice = twice;
    return result;
}

XmodemResult Failure(int blocksSent, std::string error) {
    return Failure(blocksSent, Delivery{false, std::move(error), false}, false);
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

    Conversation line(transport, timing, stopRequested, hooks.lineGone);
    const auto failed = [&line](int sent, const Delivery& d) {
        return Failure(sent, d, line.AnsweredTwice());
    };
    const auto stoppedBefore = [&](int sent, const std::string& where) {
        line.Cancel();
        return failed(sent, {false, "Transfer stopped by request before " + where, true});
    };
    XmodemFrame frame{};
    int sent = 0;
    while (sent < blockCount) {
        const std::string number = std::to_string(blockNumber);
        if (stopRequested()) return stoppedBefore(sent, "block " + number);
        FillFrame(frame, image, imageSize, blockNumber);
        const Delivery d = line.Deliver(
            {frame.data(), kFrameSize, kMaxBlockAttempts, "Block " + number, "block " + number});
        if (!d.ok) return failed(sent, d);
        ++sent;
        if (hooks.blockSent) hooks.blockSent(sent, blockCount);
        ++blockNumber;
    }

    if (stopRequested()) return stoppedBefore(sent, "end of transfer");
    if (!line.Silent() && sent > 0) {
        // An ACK names no block, so one that nobody owed (a receiver answering twice, noise)
        // taken for the last block's answer while that block was lost would let EOT end the
        // transfer on a short image; any block before the last is safe, as the receiver refuses
        // the next one out of sequence. So the last block goes once more, and the receiver
        // answers that copy too (it takes it as a duplicate, or now as the block it lacked):
        // one stray answer cannot stand for both. Where the transfer gave cause for doubt, or
        // an answer is still owed, the line must first go quiet, so that what is still coming
        // shows there rather than as the copy's answer.
        if (line.AnswersOwed() || line.InDoubt()) {
            if (const Delivery d = line.Settle(true); !d.ok) return failed(sent, d);
        }
        const std::string number = std::to_string(blockNumber - 1);
        Item confirming{frame.data(), kFrameSize, kMaxBlockAttempts, "Block " + number,
                        "block " + number};
        confirming.confirming = true;
        if (const Delivery d = line.Deliver(confirming); !d.ok) return failed(sent, d);
        // A late or repeated answer must not be taken for the EOT's.
        if (line.AnswersOwed() || line.InDoubt() || line.LastResent()) {
            if (const Delivery d = line.Settle(false); !d.ok) return failed(sent, d);
        }
    }
    if (stopRequested()) return stoppedBefore(sent, "end of transfer");
    const Delivery d =
        line.Deliver({&kEot, 1, kMaxEotAttempts, "End of transfer", "end of transfer"});
    if (!d.ok) return failed(sent, d);
    XmodemResult result;
    result.blocksSent = sent;
    result.answeredTwice = line.AnsweredTwice();
    if (line.Silent()) {
        result.unconfirmed = true;
        result.error = "Sent without confirmation: the device answered none of the " +
                       std::to_string(sent) + " blocks";
    } else {
        result.ok = true;
    }
    return result;
}

}  // namespace quenmar::boot
