// Bootloader update: the device's wire protocol, CRC-16/XMODEM, the 133-byte XMODEM-CRC frame
// and the XMODEM-CRC sender that drives a byte transport.
//
// Pure C++ with no toolkit and no serial library: the sender talks to an IXmodemTransport, which
// the engine adapts to its line to the device, and which tests implement over a pseudo-terminal
// or a scripted peer. Nothing here keeps global state; every function may be called from any thread,
// but one transfer runs entirely on the thread that calls SendImage (the hooks run there too).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quenmar::boot {

// ---------------------------------------------------------------------------------------------
// Protocol constants
// ---------------------------------------------------------------------------------------------

// XMODEM control bytes.
inline constexpr std::uint8_t kSoh = 0x01;        // starts a 128-byte block frame
inline constexpr std::uint8_t kEot = 0x04;        // end of transmission, sent alone
inline constexpr std::uint8_t kAck = 0x06;        // receiver accepted the last frame / the EOT
inline constexpr std::uint8_t kNak = 0x15;        // receiver refused the last frame: send it again
inline constexpr std::uint8_t kCan = 0x18;        // two in a row cancel the transfer (either side)
inline constexpr std::uint8_t kCrcRequest = 'C';  // bootloader asks for data in CRC mode

// Device detection (8N1 at kBaudRate, no flow control).
inline constexpr int kBaudRate = 115200;
inline constexpr std::string_view kProbe = "$#\r\n";          // sent to a candidate port
inline constexpr std::string_view kProbeReply = "#";          // packet content of the reply "##%"
inline constexpr std::string_view kProbeReplyStart = "#";     // detection framing: opens a packet
inline constexpr std::string_view kProbeReplyStop = "%";      // detection framing: closes a packet
inline constexpr std::chrono::milliseconds kDetectTick{500};  // one port per tick; reply deadline
inline constexpr int kDetectPasses = 3;  // passes without a reply before manual port choice

// Bootloader entry: kBootEntry then kBootConfirm, then kBootPoll every kBootPollInterval until the
// bootloader sends kCrcRequest; the wait gives up on the tick after kBootPollLimit polls.
inline constexpr std::string_view kBootEntry = "$R\r\n";
inline constexpr std::string_view kBootConfirm = "~";
inline constexpr std::string_view kBootPoll = "TE";              // no line end
inline constexpr std::chrono::milliseconds kBootEntrySettle{5};  // pause after kBootConfirm
inline constexpr std::chrono::milliseconds kBootPollInterval{500};
inline constexpr int kBootPollLimit = 20;

// One byte's time on the line: 10 bits (8N1) at kBaudRate, about 86.8 us.
inline constexpr std::chrono::nanoseconds kByteTime{10'000'000'000LL / kBaudRate};

// Frame layout.
inline constexpr int kBlockSize = 128;                 // data bytes per block
inline constexpr int kFrameSize = 3 + kBlockSize + 2;  // SOH, number, complement, data, CRC hi/lo
inline constexpr std::uint16_t kCrcPolynomial = 0x1021;
inline constexpr std::uint16_t kCrcInitial = 0x0000;

// Sender pace and patience.
inline constexpr std::chrono::milliseconds kPauseStep{8};  // the fixed pace: kPauseSteps waits...
inline constexpr int kPauseSteps = 10;                     // ...of kPauseStep after each frame
inline constexpr std::chrono::milliseconds kBlockPause = kPauseStep * kPauseSteps;  // 80 ms
// XMODEM's reply time-out: a frame or EOT without an answer for this long is sent again, counted
// like a refusal. An answer later than this counts as lost.
inline constexpr std::chrono::milliseconds kReplyTimeout{10000};
// How long the first frame (or the EOT of an empty image) waits for a first answer before the
// receiver is taken to be one that never answers and the rest goes at the fixed pace. A
// bootloader may erase flash for seconds before it answers the first block.
inline constexpr std::chrono::milliseconds kFirstReplyWait = kReplyTimeout;
// Before EOT the line must stay quiet for twice the slowest answer seen, at least this long and
// at most half the reply time-out (so that a receiver's own time-out never falls inside it).
inline constexpr std::chrono::milliseconds kSettleMin{1000};
// After one CAN, how long the second CAN may take to make a cancel.
inline constexpr std::chrono::milliseconds kCanPairWait{1000};
inline constexpr int kMaxBlockAttempts = 10;  // sends of one frame before the transfer fails
inline constexpr int kMaxEotAttempts = 10;    // sends of EOT before the transfer fails
// Bytes already waiting that one purge of stale input reads at most (a flooding line ends it).
inline constexpr int kPurgeLimit = 4096;
// The longest any wait of the sender runs without asking hooks.stopRequested.
inline constexpr std::chrono::milliseconds kStopPollInterval{100};

// ---------------------------------------------------------------------------------------------
// CRC and frames
// ---------------------------------------------------------------------------------------------

// CRC-16 of the first `count` bytes of `data`, most significant bit first, no reflection, no final
// XOR. With kCrcPolynomial and kCrcInitial this is CRC-16/XMODEM ("123456789" gives 0x31C3).
// A count of 0 or less returns `initial` and does not touch `data` (which may then be null).
std::uint16_t Crc16(const std::uint8_t* data, std::int32_t count, std::uint16_t polynomial,
                    std::uint16_t initial);

using XmodemFrame = std::array<std::uint8_t, kFrameSize>;

// Number of whole 128-byte blocks in an image of `imageSize` bytes (a remainder is dropped;
// a negative size gives 0).
constexpr std::int64_t BlockCount(std::int64_t imageSize) {
    return imageSize > 0 ? imageSize / kBlockSize : 0;
}

// Fills `frame` for block `blockNumber` (1-based) of `image`: SOH, the low byte of blockNumber,
// 255 minus that byte, the 128 image bytes from offset (blockNumber - 1) * 128, then the CRC of
// those 128 bytes, high byte first. The block number byte wraps (256 -> 0x00) while the data
// offset keeps growing. `image` holds `imageSize` bytes and is only read.
// Throws std::out_of_range, naming the block, when blockNumber < 1 or the block does not lie
// wholly inside the image; `frame` is then unchanged.
void FillFrame(XmodemFrame& frame, const std::uint8_t* image, std::int64_t imageSize,
               std::int32_t blockNumber);
XmodemFrame BuildFrame(const std::uint8_t* image, std::int64_t imageSize, std::int32_t blockNumber);

// ---------------------------------------------------------------------------------------------
// Sender
// ---------------------------------------------------------------------------------------------

// The byte line under the sender. Called only from the thread that runs SendImage.
class IXmodemTransport {
  public:
    using Clock = std::chrono::steady_clock;
    virtual ~IXmodemTransport() = default;
    // Writes `count` bytes, blocking until the line has taken them. Returns the number of bytes
    // written; anything other than `count` (a short count or a negative value) is a line failure
    // and ends the transfer.
    virtual int Write(const std::uint8_t* data, int count) = 0;
    // Returns the next received byte (0..255) as soon as one arrives, or -1 when `timeout` has
    // passed with nothing received. A negative value before the time-out is harmless (the sender
    // keeps its own deadline and asks again), but it should not happen in a busy loop.
    // A timeout of 0 returns a byte that has already arrived, or -1 at once.
    virtual int ReadByte(std::chrono::milliseconds timeout) = 0;
    // The clock the sender keeps its deadlines by; a scripted line may keep its own time, which
    // its ReadByte then advances instead of sleeping.
    virtual Clock::time_point Now() { return Clock::now(); }
    // Waits until every byte written so far has left the port (so the device can have it), and
    // hands back the input that came in before then: none of it can answer those bytes. A real
    // line drains its driver's queue here; a transport that cannot tell returns nothing at once.
    // The sender calls it after each write. Bounded: a line held up by flow control gives up.
    virtual std::string Drain() { return {}; }
};

struct XmodemHooks {
    // Called after each block counts as sent, with the blocks sent so far (1..blockCount) and the
    // number of blocks of this transfer: where the caller reports progress. May be empty.
    std::function<void(int sentCount, int blockCount)> blockSent;
    // Polled before each frame's first send, before EOT and at least every kStopPollInterval
    // during every wait of the transfer. Returning true stops the transfer (see SendImage). May
    // be empty (never stop). Called on the sender's thread; a signal handler sets an atomic
    // flag that this reads.
    std::function<bool()> stopRequested;
    // Asked when a wait for an answer finds nothing: true once the line says the device went
    // away (unplugged), which ends the transfer at once instead of after its time-outs. May be
    // empty (a line that cannot tell).
    std::function<bool()> lineGone;
};

// Waits used by the sender; the defaults are the protocol constants above. Tests shorten them.
struct XmodemTiming {
    std::chrono::milliseconds blockPause = kBlockPause;
    std::chrono::milliseconds firstReplyWait = kFirstReplyWait;
    std::chrono::milliseconds replyTimeout = kReplyTimeout;
    std::chrono::milliseconds canPairWait = kCanPairWait;
    std::chrono::milliseconds settleMin = kSettleMin;
    // One byte's time on the line: what the sender's answers are measured against.
    std::chrono::nanoseconds byteTime = kByteTime;
};

struct XmodemResult {
    // True only when the receiver acknowledged every block and the EOT.
    bool ok = false;
    // True when every block and the EOT went out at the fixed pace to a receiver that never
    // answered: sent, but not confirmed (ok is then false and error says so).
    bool unconfirmed = false;
    std::string error;   // empty when ok; otherwise names the block (or the end of transfer)
    int blocksSent = 0;  // blocks of this call that counted as sent (accepted, or paced out)
    // True when hooks.stopRequested ended the transfer (error then names where).
    bool stopped = false;
    // True when the receiver answered some frame more than once, so that its answers could not
    // be matched to frames by order alone (see SendImage: the end waited for a quiet line).
    bool answeredTwice = false;
};

// Sends blocks blockNumber .. BlockCount(imageSize) of `image` as XMODEM-CRC frames, then EOT.
// `blockNumber` is normally 1; it is advanced after each block, so after a complete transfer it is
// one higher than the number of the last block. The call blocks until the transfer ends.
//
// Matching answers to frames:
// - Before every write, input that is already waiting came before it and cannot answer it. After
//   every write the sender drains the line (transport.Drain): what came in before the bytes had
//   left the port cannot answer them either. Both are stale: they count as answers to earlier
//   copies of the same frame while some are owed, then as late answers to earlier frames while
//   some are owed; a stale NAK of an accepted frame means the two sides are out of step, and a
//   stale ACK that nothing was owed means the receiver answered some frame twice (see below).
// - After that, the receiver's answer: ACK (0x06) accepts the frame, NAK (0x15) sends it again,
//   CAN CAN (0x18 0x18) ends the transfer as cancelled by the device. Other bytes (stray "C"
//   requests, junk) are skipped.
// - A frame without an answer for replyTimeout is sent again, counted like a NAK; a frame that
//   fails kMaxBlockAttempts times fails the transfer. Once a frame has been written more than
//   once, an ACK accepts it but the sender also waits (until the newest copy's time-out) for the
//   answers still owed to the other copies; those that have not come by then stay owed.
// - A NAK beyond the answers a frame's copies are owed, or one waiting before a new frame is
//   first written, means the two sides are out of step: the transfer fails. An ACK beyond them
//   repeats an acceptance, but shows a receiver that answers twice (below).
// - Other bytes once the receiver has answered (noise, a lone CAN) are no answers, but show a
//   line on which noise could as well read as an ACK.
//
// The end of the transfer: an ACK names no block, so an answer nobody owed (a receiver that
// answers twice, noise that reads as 0x06) taken for the last block's while the device lost that
// block, followed by EOT, which a receiver accepts at any block boundary, would leave it holding a
// short image. (A middle block lost that way is harmless: the next frame is out of sequence and
// the receiver cancels.) No timing tells such an answer from the real one in general, so the
// last block's first ACK is never taken as proof:
// - Once the last block is accepted, it is written once more and that copy must be accepted too:
//   an XMODEM receiver takes a repeat of the block it accepted last as a duplicate (and one that
//   lost it takes it now). One stray answer cannot stand for the answers of both copies. For a
//   device that behaves this costs one frame and its answer.
// - Before that copy, when an answer is still owed or the transfer gave cause for doubt (the
//   receiver answered some frame more than once; a byte came that nobody asked for; or, on a line
//   where answers take the frame's time on the line - 133 x byteTime after its write began - some
//   answer came sooner than that, so it could not answer its frame), the line must first stay
//   quiet for max(settleMin, min(2 x slowest answer, replyTimeout / 2)) (after an answer given
//   twice, for max(settleMin, replyTimeout / 2)), so that late and repeated answers show up there
//   instead of being taken for the copy's; a NAK is allowed then, the block goes again anyway.
// - On such a line an answer to that copy that comes sooner than its time on the line does not
//   count for it: it waits for its own (or its time-out, and goes again).
// - After the copy, while an answer is owed, with doubt, or when the copy went more than once,
//   the line must stay quiet again before EOT, so that no late answer is taken for the EOT's.
// After EOT the sender waits for its ACK and sends EOT again on NAK or silence, up to
// kMaxEotAttempts sends. The device then holds the last block whichever answer was whose; the
// result says answeredTwice when the receiver answered some frame more than once. The limit of
// any sender: two answers nobody owed, each coming just when a copy of the last block is lost.
//
// A receiver that has not answered anything gets firstReplyWait for the first frame; if it stays
// silent it is served at the fixed pace: every later frame counts as sent after blockPause (>= 80
// ms), and EOT is written once. Such a receiver gets exactly the bytes a fixed-pace sender would
// write, and the result is `unconfirmed`. Any ACK or NAK from it after that first wait means the
// two are out of step: the transfer fails.
// For a receiver that accepts every frame once the line carries exactly the frames, the last one
// twice, then one EOT. So the result is ok only when every block, the last block's second copy
// and the EOT were acknowledged in step.
//
// Stop request: hooks.stopRequested is asked before each frame's first write, before EOT and at
// least every kStopPollInterval in every wait (answers, resends, the quiet before EOT, the fixed
// pace). Once it returns true no more data goes out; the sender writes CAN CAN (drained, so that
// it leaves the port before anyone closes it) so that the bootloader drops the partial image and
// stays in its bootloader, ready for a fresh transfer, and returns ok=false, stopped=true with
// "Transfer stopped by request before block N" (at a boundary), "... at block N" (while block N
// waited for its answer), or "... before end of transfer" / "... at end of transfer".
//
// Failures return ok=false with an error naming the block, e.g. "Block 3 refused 10 times",
// "No answer to block 3 after 10 attempts", "Transfer cancelled by the device at block 5",
// "Line write failed at block 2", "No answer to end of transfer", "Sender and device out of step
// at block 4 (...)". On every failure except a cancel by the device the sender writes CAN CAN and
// drains it before returning, so the bootloader abandons the image. Bad arguments (negative size,
// null image, blockNumber < 1 or past the image) give ok=false before anything is written.
//
// Exceptions thrown by a hook propagate unchanged; nothing more is written then.
XmodemResult SendImage(IXmodemTransport& transport, const std::uint8_t* image,
                       std::int64_t imageSize, std::int32_t& blockNumber, const XmodemHooks& hooks,
                       const XmodemTiming& timing = {});

}  // namespace quenmar::boot
