// Bootloader update: the device's wire protocol, CRC-16/XMODEM, the 133-byte XMODEM-CRC frame
// and the XMODEM-CRC sender that drives a byte transport.
//
// Pure C++ with no toolkit and no serial library: the sender talks to an IXmodemTransport, which
// the window adapts to its serial line, and which tests implement over a pseudo-terminal or a
// scripted peer. Nothing here keeps global state; every function may be called from any thread,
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
};

struct XmodemHooks {
    // Called after each block counts as sent, with the blocks sent so far (1..blockCount) and the
    // number of blocks of this transfer. The window processes pending events and shows progress
    // here. May be empty.
    std::function<void(int sentCount, int blockCount)> blockSent;
    // Polled before each frame's first send and before EOT. Returning true stops the transfer
    // there (see SendImage). May be empty (never stop).
    std::function<bool()> stopRequested;
};

// Waits used by the sender; the defaults are the protocol constants above. Tests shorten them.
struct XmodemTiming {
    std::chrono::milliseconds blockPause = kBlockPause;
    std::chrono::milliseconds firstReplyWait = kFirstReplyWait;
    std::chrono::milliseconds replyTimeout = kReplyTimeout;
    std::chrono::milliseconds canPairWait = kCanPairWait;
    std::chrono::milliseconds settleMin = kSettleMin;
};

struct XmodemResult {
    // True only when the receiver acknowledged every block and the EOT.
    bool ok = false;
    // True when every block and the EOT went out at the fixed pace to a receiver that never
    // answered: sent, but not confirmed (ok is then false and error says so).
    bool unconfirmed = false;
    std::string error;   // empty when ok; otherwise names the block (or the end of transfer)
    int blocksSent = 0;  // blocks of this call that counted as sent (accepted, or paced out)
};

// Sends blocks blockNumber .. BlockCount(imageSize) of `image` as XMODEM-CRC frames, then EOT.
// `blockNumber` is normally 1; it is advanced after each block, so after a complete transfer it is
// one higher than the number of the last block. The call blocks until the transfer ends.
//
// Pace and replies:
// - Before every write, input that is already waiting is stale: it is read and thrown away. A
//   stale NAK or CAN CAN still counts (see below); a stale ACK before a new block is dropped.
// - After each frame the sender waits for the receiver's answer. ACK (0x06) accepts the frame.
//   NAK (0x15) sends the same frame again. CAN CAN (0x18 0x18) ends the transfer as cancelled by
//   the device. Other bytes (stray "C" requests, junk) are skipped.
// - A frame without an answer for replyTimeout is sent again, counted like a NAK; a frame that
//   fails kMaxBlockAttempts times fails the transfer. Once a frame has been written more than
//   once, an ACK accepts it but the sender also waits (until the newest copy's time-out) for the
//   answers still owed to the other copies, so that none of them is taken for the next frame's.
// - Sender and receiver are out of step, and the transfer fails, when more answers come for a
//   frame than it was written, when a NAK is waiting before a new frame is first written, or when
//   an answer comes while the line must stay quiet before EOT (see next).
// - Before EOT the line must stay quiet for max(settleMin, min(2 x slowest answer, replyTimeout
//   / 2)): a late answer of the last block then shows up there instead of being taken for the
//   EOT's. After EOT the sender waits for its ACK and sends EOT again on NAK or silence, up to
//   kMaxEotAttempts sends.
// - A receiver that has not answered anything gets firstReplyWait for the first frame; if it
//   stays silent it is served at the fixed pace: every later frame counts as sent after
//   blockPause (>= 80 ms), and EOT is written once. Such a receiver gets exactly the bytes a
//   fixed-pace sender would write, and the result is `unconfirmed`. Any ACK or NAK from it after
//   that first wait means the two are out of step: the transfer fails.
// - For a receiver that accepts every frame the line carries exactly the frames, then one EOT.
// So the result is ok only when every block and the EOT were acknowledged in step.
//
// Stop request: when hooks.stopRequested returns true at a block boundary (before a frame is
// first written, or before EOT), no more data goes out; the sender writes CAN CAN so that the
// bootloader drops the partial image and stays in its bootloader, ready for a fresh transfer,
// and returns ok=false with "Transfer stopped by request before block N" (or "... before end of
// transfer"). The device is never left holding a half-written image that it takes as complete.
//
// Failures return ok=false with an error naming the block, e.g. "Block 3 refused 10 times",
// "No answer to block 3 after 10 attempts", "Transfer cancelled by the device at block 5",
// "Line write failed at block 2", "No answer to end of transfer", "Sender and device out of step
// at block 4 (...)". On every failure except a cancel by the device the sender writes CAN CAN
// before returning, so the bootloader abandons the image. Bad arguments (negative size, null
// image, blockNumber < 1 or past the image) give ok=false before anything is written.
//
// Exceptions thrown by a hook propagate unchanged; nothing more is written then.
XmodemResult SendImage(IXmodemTransport& transport, const std::uint8_t* image,
                       std::int64_t imageSize, std::int32_t& blockNumber, const XmodemHooks& hooks,
                       const XmodemTiming& timing = {});

}  // namespace quenmar::boot
