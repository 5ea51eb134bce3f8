#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "boot/boot.h"
#include "scripted_receiver.h"

namespace quenmar::boot {
namespace {

using testing::Event;
using testing::ScriptedReceiver;
using namespace std::chrono_literals;
using Kind = Event::Kind;

constexpr int kEotToken = 0;
constexpr int kCanToken = -1;

// The receivers keep their own clock, so the real waits cost nothing.
constexpr XmodemTiming kTiming{};

// Whether a result is the outcome of a receiver that never answered.
bool Unconfirmed(const std::string& error) {
    return error.rfind("Sent without confirmation", 0) == 0;
}

std::vector<std::uint8_t> TestImage(int blocks) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(blocks) * kBlockSize);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return image;
}

// The bytes a sender writes for the given tokens: block numbers stand for their frame, kEotToken
// for EOT and kCanToken for CAN CAN. Frames are built here by hand, not with BuildFrame.
std::vector<std::uint8_t> Wire(const std::vector<std::uint8_t>& image,
                               const std::vector<int>& tokens) {
    std::vector<std::uint8_t> wire;
    for (int token : tokens) {
        if (token == kEotToken) {
            wire.push_back(0x04);
        } else if (token == kCanToken) {
            wire.insert(wire.end(), {0x18, 0x18});
        } else {
            const auto* data = image.data() + (token - 1) * 128;
            const std::uint16_t crc = Crc16(data, 128, 0x1021, 0);
            wire.insert(wire.end(), {0x01, static_cast<std::uint8_t>(token & 0xFF),
                                     static_cast<std::uint8_t>(255 - (token & 0xFF))});
            wire.insert(wire.end(), data, data + 128);
            wire.insert(wire.end(), {static_cast<std::uint8_t>(crc >> 8),
                                     static_cast<std::uint8_t>(crc & 0xFF)});
        }
    }
    return wire;
}

// The tokens of Wire() that `wire` is made of, for messages: frames by number, 0 EOT, -1 CAN CAN.
std::string Tokens(const std::vector<std::uint8_t>& wire) {
    std::string out;
    for (std::size_t i = 0; i < wire.size();) {
        if (wire[i] == 0x01 && i + 133 <= wire.size()) {
            out += std::to_string(wire[i + 1]) + " ";
            i += 133;
        } else if (wire[i] == 0x04) {
            out += "EOT ";
            ++i;
        } else if (wire[i] == 0x18) {
            out += "CAN ";
            ++i;
        } else {
            out += "? ";
            ++i;
        }
    }
    return out;
}

std::string AckAll(const Event&) {
    return "\x06";
}

struct ReplyCase {
    const char* name;
    int blocks;
    ScriptedReceiver::Script script;
    std::vector<int> wire;
    std::string error;  // empty: success
    int blocksSent;
    std::string waiting = {};  // bytes waiting before the first frame
};

void PrintTo(const ReplyCase& c, std::ostream* out) {
    *out << c.name;
}

class BootSenderReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(BootSenderReplyTest, FollowsTheReceiversAnswers) {
    const ReplyCase& c = GetParam();
    const std::vector<std::uint8_t> image = TestImage(c.blocks);
    ScriptedReceiver receiver(c.script, c.waiting);
    std::vector<std::pair<int, int>> progress;
    XmodemHooks hooks;
    hooks.blockSent = [&](int sent, int count) { progress.emplace_back(sent, count); };
    std::int32_t blockNumber = 1;

    const XmodemResult result =
        SendImage(receiver, image.data(), static_cast<std::int64_t>(image.size()), blockNumber,
                  hooks, kTiming);

    EXPECT_EQ(result.ok, c.error.empty());
    EXPECT_EQ(result.unconfirmed, Unconfirmed(c.error));
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.blocksSent, c.blocksSent);
    EXPECT_EQ(blockNumber, 1 + c.blocksSent);
    EXPECT_EQ(receiver.wire, Wire(image, c.wire));
    ASSERT_EQ(progress.size(), static_cast<std::size_t>(c.blocksSent));
    for (int i = 0; i < c.blocksSent; ++i) {
        EXPECT_EQ(progress[i], std::make_pair(i + 1, c.blocks));
    }
}

const std::string kNak = "\x15";
const std::string kAck = "\x06";

INSTANTIATE_TEST_SUITE_P(
    Replies, BootSenderReplyTest,
    ::testing::Values(
        ReplyCase{"Accepting", 3, AckAll, {1, 2, 3, 3, kEotToken}, "", 3},
        ReplyCase{"EmptyImageSendsEotAtOnce", 0, AckAll, {kEotToken}, "", 0},
        ReplyCase{"EmptyImageSilentReceiver",
                  0,
                  [](const Event&) { return ""; },
                  {kEotToken},
                  "Sent without confirmation: the device answered none of the 0 blocks",
                  0},
        ReplyCase{"NakOnceResendsTheBlock",
                  3,
                  [](const Event& e) {
                      return e.kind == Kind::kFrame && e.number == 2 && e.copy == 1 ? kNak : kAck;
                  },
                  {1, 2, 2, 3, 3, kEotToken},
                  "",
                  3},
        ReplyCase{"NakAlwaysFails",
                  2,
                  [](const Event&) { return kNak; },
                  {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, kCanToken},
                  "Block 1 refused 10 times",
                  0},
        ReplyCase{
            "NakAlwaysFromBlock2Fails",
            3,
            [](const Event& e) { return e.kind == Kind::kFrame && e.number >= 2 ? kNak : kAck; },
            {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, kCanToken},
            "Block 2 refused 10 times",
            1},
        ReplyCase{"CancelByTheDevice",
                  4,
                  [](const Event& e) { return e.number == 3 ? std::string("\x18\x18") : kAck; },
                  {1, 2, 3},
                  "Transfer cancelled by the device at block 3",
                  2},
        ReplyCase{"SingleCanIsNoCancel",
                  2,
                  [](const Event& e) { return e.number == 2 ? std::string("\x18\x06") : kAck; },
                  {1, 2, 2, kEotToken},
                  "",
                  2},
        ReplyCase{"StrayCrcRequestsAreSkipped",
                  2,
                  [](const Event&) { return "C" + kAck; },
                  {1, 2, 2, kEotToken},
                  "",
                  2,
                  "CCC"},
        ReplyCase{"JunkIsSkipped",
                  2,
                  [](const Event&) { return "#x%" + kAck; },
                  {1, 2, 2, kEotToken},
                  "",
                  2},
        ReplyCase{"EotRefusedThenAccepted",
                  1,
                  [](const Event& e) { return e.kind == Kind::kEot && e.copy == 1 ? kNak : kAck; },
                  {1, 1, kEotToken, kEotToken},
                  "",
                  1},
        ReplyCase{"EotNeverAnswered",
                  1,
                  [](const Event& e) { return e.kind == Kind::kFrame ? kAck : ""; },
                  {1, 1, kEotToken, kEotToken, kEotToken, kEotToken, kEotToken, kEotToken,
                   kEotToken, kEotToken, kEotToken, kEotToken, kCanToken},
                  "No answer to end of transfer after 10 attempts",
                  1},
        ReplyCase{"EotCancelled",
                  1,
                  [](const Event& e) { return e.kind == Kind::kEot ? "\x18\x18" : kAck; },
                  {1, 1, kEotToken},
                  "Transfer cancelled by the device at end of transfer",
                  1},
        ReplyCase{"UnansweredBlockIsResentOnceTheReceiverHasAnswered",
                  3,
                  [](const Event& e) { return e.number == 2 && e.copy == 1 ? "" : kAck; },
                  {1, 2, 2, 3, 3, kEotToken},
                  "",
                  3},
        ReplyCase{"ReceiverFallsSilent",
                  2,
                  [](const Event& e) { return e.number == 1 ? kAck : ""; },
                  {1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, kCanToken},
                  "No answer to block 2 after 10 attempts",
                  1},
        ReplyCase{"RefusalsAndSilenceMixed",
                  1,
                  [](const Event& e) { return e.copy % 2 == 1 ? kNak : ""; },
                  {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, kCanToken},
                  "Block 1 not accepted after 10 attempts (5 refused, 5 unanswered)",
                  0}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

TEST(BootSenderTest, SilentReceiverGetsTheFixedPaceButNoConfirmation) {
    const std::vector<std::uint8_t> image = TestImage(4);
    ScriptedReceiver receiver([](const Event&) { return ""; }, "CC");
    std::int32_t blockNumber = 1;
    const XmodemResult result =
        SendImage(receiver, image.data(), 4 * 128, blockNumber, {}, kTiming);

    EXPECT_FALSE(result.ok);
    EXPECT_TRUE(result.unconfirmed);
    EXPECT_EQ(result.error, "Sent without confirmation: the device answered none of the 4 blocks");
    EXPECT_EQ(result.blocksSent, 4);
    EXPECT_EQ(blockNumber, 5);
    EXPECT_EQ(receiver.wire, Wire(image, {1, 2, 3, 4, kEotToken}));
    ASSERT_EQ(receiver.writeTimes.size(), 5u);
    // The first frame waits for a first answer; every later write comes at least one pause later.
    EXPECT_GE(receiver.writeTimes[1] - receiver.writeTimes[0], kFirstReplyWait);
    for (std::size_t i = 2; i < receiver.writeTimes.size(); ++i) {
        EXPECT_GE(receiver.writeTimes[i] - receiver.writeTimes[i - 1], kBlockPause) << i;
    }
}

TEST(BootSenderTest, AcknowledgementEndsThePauseEarly) {
    const std::vector<std::uint8_t> image = TestImage(10);
    ScriptedReceiver receiver(AckAll);
    std::int32_t blockNumber = 1;
    const XmodemResult result = SendImage(receiver, image.data(), 10 * 128, blockNumber, {});

    EXPECT_TRUE(result.ok) << result.error;
    // Acknowledged blocks need no fixed pause: each frame follows the last one's ACK at once.
    ASSERT_EQ(receiver.writeTimes.size(), 12u);  // the last block twice, and EOT
    for (std::size_t i = 1; i < 10; ++i) {
        EXPECT_LT(receiver.writeTimes[i] - receiver.writeTimes[i - 1], kBlockPause) << i;
    }
}

TEST(BootSenderTest, StopRequestCancelsAtABlockBoundary) {
    struct {
        int stopAfterBlocks;
        std::vector<int> wire;
        const char* error;
    } const cases[] = {
        {0, {kCanToken}, "Transfer stopped by request before block 1"},
        {2, {1, 2, kCanToken}, "Transfer stopped by request before block 3"},
        {3, {1, 2, 3, kCanToken}, "Transfer stopped by request before end of transfer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const std::vector<std::uint8_t> image = TestImage(3);
        ScriptedReceiver receiver(AckAll);
        int sent = 0;
        XmodemHooks hooks;
        hooks.blockSent = [&](int count, int) { sent = count; };
        hooks.stopRequested = [&] { return sent >= c.stopAfterBlocks; };
        std::int32_t blockNumber = 1;
        const XmodemResult result =
            SendImage(receiver, image.data(), 3 * 128, blockNumber, hooks, kTiming);

        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(result.blocksSent, c.stopAfterBlocks);
        EXPECT_EQ(blockNumber, 1 + c.stopAfterBlocks);
        EXPECT_EQ(receiver.wire, Wire(image, c.wire));
    }
}

TEST(BootSenderTest, ShortWriteFailsNamingTheBlock) {
    const std::vector<std::uint8_t> image = TestImage(3);
    ScriptedReceiver receiver(AckAll);
    receiver.failWritesFrom = 1;
    std::int32_t blockNumber = 1;
    const XmodemResult result =
        SendImage(receiver, image.data(), 3 * 128, blockNumber, {}, kTiming);

    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "Line write failed at block 2");
    EXPECT_EQ(result.blocksSent, 1);
    EXPECT_EQ(receiver.wire, Wire(image, {1, 2, kCanToken}));
}

TEST(BootSenderTest, BadArgumentsWriteNothing) {
    const std::vector<std::uint8_t> image = TestImage(2);
    struct {
        const std::uint8_t* image;
        std::int64_t size;
        std::int32_t blockNumber;
        const char* error;
    } const cases[] = {
        {image.data(), -128, 1, "Invalid image size -128"},
        {nullptr, 256, 1, "No image to send"},
        {image.data(), 256, 0, "Block 0 lies outside the image of 256 bytes"},
        {image.data(), 256, 4, "Block 4 lies outside the image of 256 bytes"},
    };
    for (const auto& c : cases) {
        ScriptedReceiver receiver(AckAll);
        std::int32_t blockNumber = c.blockNumber;
        const XmodemResult result = SendImage(receiver, c.image, c.size, blockNumber, {});
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, c.error);
        EXPECT_TRUE(receiver.wire.empty()) << c.error;
        EXPECT_EQ(blockNumber, c.blockNumber);
    }
}

TEST(BootSenderTest, RemainderOfAPartialBlockIsNotSent) {
    const std::vector<std::uint8_t> image = TestImage(2);
    ScriptedReceiver receiver(AckAll);
    std::int32_t blockNumber = 1;
    const XmodemResult result = SendImage(receiver, image.data(), 200, blockNumber, {});
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(receiver.wire, Wire(image, {1, 1, kEotToken}));
    EXPECT_EQ(blockNumber, 2);
}

// A receiver that keeps to XMODEM: it takes the block it expects, acknowledges a repeat of the
// block before, cancels (CAN CAN) on any other block number, and ends at an EOT it does not refuse.
// It handles one write at a time. What varies is when its answers arrive and what else it sends.
struct Behaviour {
    // Time the receiver takes to answer this write (an erase, a slow flash write).
    std::function<std::chrono::milliseconds(const Event&)> delay = {};
    // Refuses this write (NAK) instead of taking it.
    std::function<bool(const Event&)> refuse = {};
    // Bytes sent as soon as this write arrives, before its answer: a stray or stale answer.
    std::function<std::string(const Event&)> before = {};
    // Every answer comes a second time this long after the first (negative: never).
    std::chrono::milliseconds repeatAfter{-1};
    // Takes the first `silentBlocks` blocks without answering (the EOT too when that is all).
    int silentBlocks = 0;
    // Takes no notice of this write (a frame lost on the line): no answer, waits for it again.
    std::function<bool(const Event&)> ignore = {};
    // One more ACK this long after this write's ACK (negative: none).
    std::function<std::chrono::milliseconds(const Event&)> extraAckAfter = {};
};

class ModelReceiver : public testing::VirtualLine {
  public:
    ModelReceiver(int blocks, Behaviour behaviour) : blocks_(blocks), b_(std::move(behaviour)) {}

    int Write(const std::uint8_t* data, int count) override {
        wire.insert(wire.end(), data, data + count);
        writeTimes.push_back(now_);
        Event e = testing::ClassifyWrite(data, count);
        e.copy = ++copies_[e.kind == Kind::kEot ? -1 : e.number];
        const Clock::time_point arrived = Sent(count);
        if (ended_ || cancelled_) return count;
        if (b_.ignore && b_.ignore(e)) return count;
        std::string answer;
        if (e.kind == Kind::kCancel) {
            cancelledBySender = true;
            cancelled_ = true;
            return count;
        }
        if (e.kind == Kind::kFrame) {
            if (e.number == (expected_ & 0xFF) && !Refuses(e)) {
                ++expected_;
                answer = expected_ - 1 <= b_.silentBlocks ? "" : "\x06";
            } else if (e.number == (expected_ & 0xFF)) {
                answer = "\x15";
            } else if (expected_ > 1 && e.number == ((expected_ - 1) & 0xFF)) {
                answer = expected_ - 1 <= b_.silentBlocks ? "" : "\x06";
            } else {
                answer = "\x18\x18";
                cancelled_ = true;
            }
        } else if (e.kind == Kind::kEot) {
            if (Refuses(e)) {
                answer = "\x15";
            } else {
                ended_ = true;
                answer = b_.silentBlocks >= blocks_ ? "" : "\x06";
            }
        } else {
            return count;
        }
        const Clock::time_point start = std::max(arrived, busyUntil_);
        if (b_.before) Arrive(start, b_.before(e));
        busyUntil_ = start + (b_.delay ? b_.delay(e) : 0ms);
        // The answer's own byte on the line.
        const Clock::time_point answerAt =
            busyUntil_ + std::chrono::duration_cast<Clock::duration>(byteTime);
        Arrive(answerAt, answer);
        if (b_.repeatAfter >= 0ms && !answer.empty()) Arrive(answerAt + b_.repeatAfter, answer);
        if (b_.extraAckAfter && answer == "\x06") {
            if (const auto after = b_.extraAckAfter(e); after >= 0ms)
                Arrive(answerAt + after, answer);
        }
        return count;
    }

    // The receiver ended on EOT holding every block, in order.
    bool Complete() const { return ended_ && expected_ == blocks_ + 1; }
    bool cancelledBySender = false;
    std::vector<std::uint8_t> wire;
    std::vector<Clock::time_point> writeTimes;

  private:
    bool Refuses(const Event& e) const { return b_.refuse && b_.refuse(e); }

    int blocks_;
    Behaviour b_;
    int expected_ = 1;
    bool ended_ = false;
    bool cancelled_ = false;
    std::map<int, int> copies_;  // writes so far per block number (-1: EOT)
    Clock::time_point busyUntil_{};
};

struct LateCase {
    const char* name;
    int blocks;
    Behaviour behaviour;
    std::vector<int> wire;
    std::string error;  // empty: success
    std::string waiting = {};
    // The time a byte takes on the line: frames reach the receiver (and can be answered) only
    // that long after they are written. 0: at once.
    std::chrono::nanoseconds byteTime{0};
};

void PrintTo(const LateCase& c, std::ostream* out) {
    *out << c.name;
}

class BootSenderLateAnswerTest : public ::testing::TestWithParam<LateCase> {};

// Whatever the order of late, repeated or stray answers, the sender reports success only when
// the receiver has taken every block and the EOT.
TEST_P(BootSenderLateAnswerTest, SuccessOnlyWhenEveryBlockWasTaken) {
    const LateCase& c = GetParam();
    const std::vector<std::uint8_t> image = TestImage(c.blocks);
    ModelReceiver receiver(c.blocks, c.behaviour);
    receiver.byteTime = c.byteTime;
    receiver.Arrive({}, c.waiting);
    std::int32_t blockNumber = 1;

    const XmodemResult result =
        SendImage(receiver, image.data(), static_cast<std::int64_t>(image.size()), blockNumber, {});

    if (result.ok) {
        EXPECT_TRUE(receiver.Complete()) << "success claimed for a receiver without the image";
    }
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.ok, c.error.empty());
    EXPECT_EQ(result.unconfirmed, Unconfirmed(c.error));
    EXPECT_EQ(Tokens(receiver.wire), Tokens(Wire(image, c.wire)));
    EXPECT_EQ(receiver.wire, Wire(image, c.wire));
    if (!result.ok && !result.unconfirmed) {
        EXPECT_FALSE(receiver.Complete()) << "the receiver took an image the sender gave up on";
    }
}

std::chrono::milliseconds For(const Event& e, Kind kind, int number, int copy,
                              std::chrono::milliseconds late) {
    return e.kind == kind && (kind == Kind::kEot || e.number == number) && e.copy == copy ? late
                                                                                          : 0ms;
}

constexpr auto kJustUnder = kReplyTimeout - 1ms;
constexpr std::chrono::nanoseconds kLineByte{86'806};  // 10 bits at 115200 baud

// Blocks first..last (first defaults to 1) followed by `then`.
std::vector<int> Blocks(int last, std::vector<int> then, int first = 1) {
    std::vector<int> tokens;
    for (int block = first; block <= last; ++block) tokens.push_back(block);
    tokens.insert(tokens.end(), then.begin(), then.end());
    return tokens;
}
constexpr auto kPast = kReplyTimeout + 500ms;

INSTANTIATE_TEST_SUITE_P(
    LateAndStray, BootSenderLateAnswerTest,
    ::testing::Values(
        LateCase{"EveryAnswerJustUnderTheTimeOut",
                 3,
                 {.delay = [](const Event&) { return kJustUnder; }},
                 {1, 2, 3, 3, kEotToken},
                 ""},
        LateCase{"AnswerPastTheTimeOut",
                 3,
                 {.delay = [](const Event& e) { return For(e, Kind::kFrame, 2, 1, kPast); }},
                 {1, 2, 2, 3, 3, kEotToken},
                 ""},
        LateCase{"AnswerPastTheTimeOutThenARefusal",
                 3,
                 {.delay = [](const Event& e) { return For(e, Kind::kFrame, 2, 1, kPast); },
                  .refuse = [](const Event& e) { return e.number == 3 && e.copy == 1; }},
                 {1, 2, 2, 3, 3, 3, kEotToken},
                 ""},
        LateCase{"RefusalOfTheLastBlockPastTheTimeOut",
                 3,
                 {.delay = [](const Event& e) { return For(e, Kind::kFrame, 3, 1, kPast); },
                  .refuse = [](const Event& e) { return e.number == 3 && e.copy == 1; }},
                 {1, 2, 3, 3, 3, kEotToken},
                 ""},
        LateCase{"EotAnswerPastTheTimeOut",
                 2,
                 {.delay = [](const Event& e) { return For(e, Kind::kEot, 0, 1, kPast); }},
                 {1, 2, 2, kEotToken, kEotToken},
                 ""},
        LateCase{"FirstAnswerPastTheFirstWait",
                 20,
                 {.delay = [](const Event& e) { return For(e, Kind::kFrame, 1, 1, kPast); }},
                 {1, 2, 3, 4, 5, 6, 7, 8, kCanToken},
                 "Sender and device out of step at block 8 (the device answered after staying "
                 "silent)"},
        // A receiver that answers twice: the line goes quiet before the last block's second copy
        // and before EOT.
        LateCase{"EveryAnswerDuplicated", 3, {.repeatAfter = 0ms}, {1, 2, 3, 3, kEotToken}, ""},
        // With no time on the line the whole transfer is over before the first repeat comes.
        LateCase{"EveryAnswerDuplicatedLate",
                 3,
                 {.repeatAfter = 50ms},
                 {1, 2, 3, 3, kEotToken},
                 ""},
        // The same for a refusal of the last block: the copy after it and the second copy are
        // both accepted and EOT follows before the repeated refusal comes.
        LateCase{"RefusalDuplicatedLate",
                 3,
                 {.refuse = [](const Event& e) { return e.number == 3 && e.copy == 1; },
                  .repeatAfter = 50ms},
                 {1, 2, 3, 3, 3, kEotToken},
                 ""},
        LateCase{"RefusalDuplicatedLateAtLineRate",
                 3,
                 {.refuse = [](const Event& e) { return e.number == 2 && e.copy == 1; },
                  .repeatAfter = 15ms},
                 {1, 2, 2, 3, kCanToken},
                 "Sender and device out of step at block 3 (a refusal came after the block "
                 "before was accepted)",
                 {},
                 kLineByte},
        LateCase{"StaleAckAfterAResendThenAccepted",
                 3,
                 {.refuse = [](const Event& e) { return e.number == 2 && e.copy == 1; },
                  .before = [](const Event& e) { return e.copy == 2 ? "\x06" : ""; }},
                 {1, 2, 2, 3, 3, kEotToken},
                 ""},
        LateCase{"StaleAckAfterAResendOfAMiddleBlockThenRefused",
                 3,
                 {.refuse = [](const Event& e) { return e.number == 2 && e.copy <= 2; },
                  .before = [](const Event& e) { return e.copy == 2 ? "\x06" : ""; }},
                 {1, 2, 2, kCanToken},
                 "Sender and device out of step at block 3 (a refusal came after the block "
                 "before was accepted)"},
        // The stray ACK ahead of the last block's second copy cannot be told from its answer; the
        // copy that should confirm it then gets the refusal, goes again and is taken.
        LateCase{"StaleAckAfterAResendOfTheLastBlockThenRefused",
                 3,
                 {.delay = [](const Event& e) { return For(e, Kind::kFrame, 3, 2, 100ms); },
                  .refuse = [](const Event& e) { return e.number == 3 && e.copy <= 2; },
                  .before = [](const Event& e) { return e.copy == 2 ? "\x06" : ""; }},
                 {1, 2, 3, 3, 3, 3, kEotToken},
                 "",
                 {},
                 kLineByte},
        LateCase{"SilentReceiver",
                 3,
                 {.silentBlocks = 3},
                 {1, 2, 3, kEotToken},
                 "Sent without confirmation: the device answered none of the 3 blocks"},
        LateCase{"AnswersOnlyFromBlock3",
                 4,
                 {.silentBlocks = 2},
                 {1, 2, 3, kCanToken},
                 "Sender and device out of step at block 3 (the device answered after staying "
                 "silent)"},
        LateCase{"StrayRefusalBeforeTheFirstBlock", 2, {}, {1, 2, 2, kEotToken}, "", "C\x15"},
        // On a 115200 baud line: a frame needs 11.5 ms to reach the receiver, so an answer that
        // comes sooner cannot be its answer.
        LateCase{"AtLineRateAccepting", 47, {}, Blocks(47, {47, kEotToken}), "", {}, kLineByte},
        LateCase{"AtLineRateRefusedOnce",
                 5,
                 {.refuse = [](const Event& e) { return e.number == 3 && e.copy == 1; }},
                 {1, 2, 3, 3, 4, 5, 5, kEotToken},
                 "",
                 {},
                 kLineByte},
        LateCase{"AtLineRateSlowAnswers",
                 5,
                 {.delay = [](const Event&) { return 2s; }},
                 Blocks(5, {5, kEotToken}),
                 "",
                 {},
                 kLineByte},
        // One stray ACK 3 ms after block 46's, and block 47's first copy lost: the stray comes
        // while block 47 is still on the line, so it cannot be block 47's answer.
        LateCase{"StrayAckThenLastBlockLost",
                 47,
                 {.ignore = [](const Event& e) { return e.number == 47 && e.copy == 1; },
                  .extraAckAfter = [](const Event& e) { return e.number == 46 ? 3ms : -1ms; }},
                 Blocks(46, {47, 47, 47, kEotToken}),
                 "",
                 {},
                 kLineByte},
        // The stray comes after block 47's time on the line, where it looks like its answer; the
        // second copy of the last block still has to be answered, and the receiver takes it.
        LateCase{"StrayAckAfterTheLineTimeThenLastBlockLost",
                 47,
                 {.ignore = [](const Event& e) { return e.number == 47 && e.copy == 1; },
                  .extraAckAfter = [](const Event& e) { return e.number == 46 ? 40ms : -1ms; }},
                 Blocks(46, {47, 47, kEotToken}),
                 "",
                 {},
                 kLineByte},
        // Without time on the line nothing tells a stray from an answer by its timing.
        LateCase{"StrayAckThenLastBlockLostOnAnInstantLine",
                 47,
                 {.ignore = [](const Event& e) { return e.number == 47 && e.copy == 1; },
                  .extraAckAfter = [](const Event& e) { return e.number == 46 ? 3ms : -1ms; }},
                 Blocks(46, {47, 47, kEotToken}),
                 ""},
        // The same in the middle: block 20 waits for its own answer and goes again.
        LateCase{"StrayAckThenMiddleBlockLost",
                 47,
                 {.ignore = [](const Event& e) { return e.number == 20 && e.copy == 1; },
                  .extraAckAfter = [](const Event& e) { return e.number == 19 ? 3ms : -1ms; }},
                 Blocks(20, Blocks(47, {47, kEotToken}, 20)),
                 "",
                 {},
                 kLineByte},
        LateCase{"EveryAckTwice3msLaterAndLastBlockLost",
                 47,
                 {.repeatAfter = 3ms,
                  .ignore = [](const Event& e) { return e.number == 47 && e.copy == 1; }},
                 Blocks(46, {47, 47, 47, kEotToken}),
                 "",
                 {},
                 kLineByte},
        // The repeats come 300 ms later, long after the next frame has left: the last block's
        // lost first copy gets a repeat of an earlier ACK. The receiver showed long before that
        // it answers twice, so the last block goes once more before EOT.
        LateCase{"EveryAckTwice300msLaterAndLastBlockLost",
                 47,
                 {.repeatAfter = 300ms,
                  .ignore = [](const Event& e) { return e.number == 47 && e.copy == 1; }},
                 Blocks(46, {47, 47, kEotToken}),
                 "",
                 {},
                 kLineByte}),
    [](const ::testing::TestParamInfo<LateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quenmar::boot

namespace quenmar::boot {
namespace {

using Clock = IXmodemTransport::Clock;

// Block 3's first copy is answered past the time-out, its second copy never: one answer owed.
const Behaviour kOneAnswerOwed{
    .delay = [](const Event& e) { return For(e, Kind::kFrame, 3, 1, kPast); },
    .ignore = [](const Event& e) { return e.number == 3 && e.copy == 2; }};

// EOT follows the ACK of the last block's second copy at once when every copy of every frame got
// its answer; while one is still owed the line must first stay quiet.
TEST(BootSenderTest, QuietBeforeEotOnlyWhileAnAnswerIsOwed) {
    struct {
        const char* name;
        Behaviour behaviour;
        std::chrono::milliseconds minGap;  // from the write of the last block's last copy to EOT's
        std::chrono::milliseconds maxGap;
    } const cases[] = {
        {"every frame answered once", {}, 0ms, 20ms},
        {"a middle block refused once",
         {.refuse = [](const Event& e) { return e.number == 2 && e.copy == 1; }},
         0ms,
         20ms},
        // The copy after the refusal is answered, and so is the one that confirms it.
        {"last block refused once",
         {.refuse = [](const Event& e) { return e.number == 3 && e.copy == 1; }},
         0ms,
         20ms},
        {"answer to one copy of the last block still owed", kOneAnswerOwed, kSettleMin,
         kSettleMin + 20ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> image = TestImage(3);
        ModelReceiver receiver(3, c.behaviour);
        receiver.byteTime = kLineByte;
        std::int32_t blockNumber = 1;
        const XmodemResult result = SendImage(receiver, image.data(), 3 * 128, blockNumber, {});
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_TRUE(receiver.Complete());
        ASSERT_GE(receiver.writeTimes.size(), 2u);
        const auto gap =
            receiver.writeTimes.back() - receiver.writeTimes[receiver.writeTimes.size() - 2];
        EXPECT_GE(gap, c.minGap);
        EXPECT_LE(gap, c.maxGap);
    }
}

// A receiver waits its reply time-out for the next frame and then gives up. The quiet wait before
// EOT, restarted by every late answer, must end before that: answers that keep trickling in every
// few seconds once held the EOT back for 15 s.
TEST(BootSenderTest, QuietWaitBeforeEotEndsWithinTheReceiversTimeOut) {
    const std::vector<std::uint8_t> image = TestImage(3);
    ScriptedReceiver* self = nullptr;
    ScriptedReceiver receiver([&self](const Event& e) -> std::string {
        if (e.kind == Kind::kFrame && e.number == 3 && e.copy == 1) return kAck + kAck;
        if (e.kind == Kind::kFrame && e.number == 3 && e.copy == 2) {
            for (const auto late : {4s, 8s, 12s, 16s}) self->Arrive(self->Now() + late, kAck);
        }
        return kAck;
    });
    self = &receiver;
    std::int32_t blockNumber = 1;
    const XmodemResult result =
        SendImage(receiver, image.data(), static_cast<std::int64_t>(image.size()), blockNumber,
                  {}, kTiming);

    ASSERT_FALSE(receiver.events.empty());
    ASSERT_EQ(receiver.events.back().kind, Kind::kEot) << Tokens(receiver.wire);
    ASSERT_GE(receiver.writeTimes.size(), 2u);
    const auto gap =
        receiver.writeTimes.back() - receiver.writeTimes[receiver.writeTimes.size() - 2];
    EXPECT_LT(gap, kTiming.replyTimeout) << Tokens(receiver.wire);
    EXPECT_TRUE(result.ok) << result.error;
}

// A stop request is seen within half a second in every wait of the transfer; CAN CAN follows and
// the result names the block.
TEST(BootSenderTest, StopRequestEndsEveryWaitWithinHalfASecond) {
    struct {
        const char* name;
        Behaviour behaviour;
        std::chrono::milliseconds stopAt;  // on the receiver's clock
        const char* error;
    } const cases[] = {
        {"first reply wait",
         {.delay = [](const Event&) { return 30s; }},
         1500ms,
         "Transfer stopped by request at block 1"},
        {"block unanswered (in its third wait)",
         {.ignore = [](const Event& e) { return e.number == 2; }},
         25s,
         "Transfer stopped by request at block 2"},
        {"fixed pace of a silent receiver", {.silentBlocks = 40}, 11'040ms, nullptr},
        {"end of transfer unanswered",
         {.ignore = [](const Event& e) { return e.kind == Kind::kEot; }},
         1500ms,
         "Transfer stopped by request at end of transfer"},
        {"quiet before end of transfer", kOneAnswerOwed, 20'500ms,
         "Transfer stopped by request before end of transfer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int blocks = c.behaviour.silentBlocks > 0 ? 40 : 3;
        const std::vector<std::uint8_t> image = TestImage(blocks);
        ModelReceiver receiver(blocks, c.behaviour);
        receiver.byteTime = kLineByte;
        const Clock::time_point stopAt = Clock::time_point{} + c.stopAt;
        XmodemHooks hooks;
        hooks.stopRequested = [&] { return receiver.Now() >= stopAt; };
        std::int32_t blockNumber = 1;
        const XmodemResult result = SendImage(
            receiver, image.data(), static_cast<std::int64_t>(image.size()), blockNumber, hooks);
        EXPECT_FALSE(result.ok);
        EXPECT_TRUE(result.stopped);
        if (c.error != nullptr) {
            EXPECT_EQ(result.error, c.error);
        } else {
            EXPECT_EQ(result.error.rfind("Transfer stopped by request", 0), 0u) << result.error;
        }
        EXPECT_LE(receiver.Now() - stopAt, 500ms);
        EXPECT_TRUE(receiver.cancelledBySender);
        EXPECT_FALSE(receiver.Complete());
    }
}

}  // namespace
}  // namespace quenmar::boot
