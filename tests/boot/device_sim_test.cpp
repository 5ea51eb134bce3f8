// The sender against the device simulator over a real pseudo-terminal, and against a real XMODEM
// receiver program (rx) behind the simulator.
#include "support/device_sim.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "engine/serial_transport.h"
#include "boot/boot.h"
#include "serial/answer_latency.h"
#include "serial/serial_line.h"
#include "support/pty_transport.h"
#include "support/temp_dir.h"

namespace quenmar::boot {
namespace {

using testing::PtyTransport;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The test plays the window, polling faster than the real 500 ms to keep the cases short.
constexpr auto kTestPollInterval = 50ms;
// replyTimeout is shortened so that a dropped line is noticed quickly, and the first wait so
// that a silent receiver is recognised quickly.
constexpr XmodemTiming kTiming{kBlockPause, 2s, 300ms, kCanPairWait};
constexpr auto kSimExitLimit = 20s;

// The pseudo-terminal as a 115200 baud line from the sender's side: a write has left the port
// only when its bytes' time on the line has passed (what draining a real port waits for), and
// what came in before then is handed back as early. With device-sim --line-rate on the other
// side, the device takes the bytes at the same speed.
class LineRatePty : public PtyTransport {
  public:
    using PtyTransport::PtyTransport;
    int Write(const std::uint8_t* data, int count) override {
        const int done = PtyTransport::Write(data, count);
        if (done > 0) {
            lineFree_ = std::max(Clock::now(), lineFree_) +
                        std::chrono::duration_cast<Clock::duration>(kByteTime * done);
        }
        return done;
    }
    std::string Drain() override {
        std::string early;
        for (Clock::time_point now; (now = Clock::now()) < lineFree_;) {
            const int byte =
                ReadByte(std::chrono::ceil<std::chrono::milliseconds>(lineFree_ - now));
            if (byte >= 0 && Clock::now() <= lineFree_) early.push_back(static_cast<char>(byte));
            if (byte >= 0 && Clock::now() > lineFree_) {
                held_.push_back(static_cast<char>(byte));  // came after: an answer
                break;
            }
        }
        return early;
    }
    int ReadByte(std::chrono::milliseconds timeout) override {
        if (!held_.empty()) {
            const int byte = static_cast<unsigned char>(held_.front());
            held_.erase(held_.begin());
            return byte;
        }
        return PtyTransport::ReadByte(timeout);
    }

  private:
    static constexpr std::chrono::nanoseconds kByteTime{86'806};  // 10 bits at 115200 baud
    Clock::time_point lineFree_{};
    std::string held_;
};

std::vector<std::uint8_t> TestImage(int blocks) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(blocks) * kBlockSize);
    for (std::size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<std::uint8_t>((i * 13 + i / 128) & 0xFF);
    }
    return image;
}

std::string Probe(PtyTransport& port) {
    port.WriteText(kProbe);
    return port.ReadUntil(kProbeReplyStop[0], kDetectTick);
}

// Sends the entry and polls until the bootloader requests data; returns the polls it took, or
// -1 when no request came within kBootPollLimit polls.
int EnterBootloader(PtyTransport& port) {
    port.WriteText(kBootEntry);
    port.WriteText(kBootConfirm);
    int polls = 0;
    for (;;) {
        const int byte = port.ReadByte(kTestPollInterval);
        if (byte == kCrcRequest) return polls;
        if (byte >= 0) continue;
        if (polls == kBootPollLimit) return -1;
        port.WriteText(kBootPoll);
        ++polls;
    }
}

TEST(BootDeviceSimTest, AnswersTheProbeAsConfigured) {
    struct {
        std::vector<std::string> args;
        bool answers;
        bool junk;
    } const cases[] = {
        {{}, true, false},
        {{"--junk"}, true, true},
        {{"--no-probe-answer"}, false, false},
    };
    for (const auto& c : cases) {
        DeviceSim sim(c.args);
        PtyTransport port(sim.Path());
        const std::string reply = Probe(port);
        SCOPED_TRACE(c.args.empty() ? "default" : c.args[0]);
        if (!c.answers) {
            EXPECT_EQ(reply, "");
            continue;
        }
        ASSERT_GE(reply.size(), 3u);
        EXPECT_EQ(reply.substr(reply.size() - 3), "##%");
        const std::string before = reply.substr(0, reply.size() - 3);
        EXPECT_EQ(before.empty(), !c.junk) << before;
        EXPECT_EQ(before.find('#'), std::string::npos);
    }
}

TEST(BootDeviceSimTest, SurvivesTheSlaveBeingOpenedAndClosed) {
    TempDir dir;
    DeviceSim sim({"--out", dir.File("image.bin"), "--timeout", "60"});
    for (int i = 0; i < 5; ++i) {
        PtyTransport port(sim.Path());
        EXPECT_EQ(Probe(port), "##%") << "opening " << i + 1;
    }
    PtyTransport port(sim.Path());
    ASSERT_GE(EnterBootloader(port), 0);
    const std::vector<std::uint8_t> image = TestImage(2);
    std::int32_t blockNumber = 1;
    const XmodemResult result = SendImage(port, image.data(), 256, blockNumber, {}, kTiming);
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(sim.Wait(kSimExitLimit), 0) << sim.Log();
    EXPECT_EQ(ReadFileBytes(dir.File("image.bin")), image);
}

// --answer-latency holds every answer as a USB adapter's latency timer does: each ACK comes at
// least that long after its block, and the meter the transfer uses then asks for the hint.
TEST(BootDeviceSimTest, AnswerLatencyHoldsEveryAnswerAndCallsForTheHint) {
    constexpr auto kLatency = 16ms;
    constexpr int kBlocks = TAnswerLatencyMeter::kMinSamples;
    TempDir dir;
    DeviceSim sim({"--answer-latency", "16", "--out", dir.File("image.bin"), "--timeout", "60"});
    PtyTransport port(sim.Path());
    const auto probed = std::chrono::steady_clock::now();
    EXPECT_EQ(Probe(port), "##%");
    EXPECT_GE(std::chrono::steady_clock::now() - probed, kLatency) << "the probe reply is held too";
    ASSERT_GE(EnterBootloader(port), 0);

    const std::vector<std::uint8_t> image = TestImage(kBlocks);
    TAnswerLatencyMeter meter;
    for (int block = 1; block <= kBlocks; ++block) {
        const XmodemFrame frame =
            BuildFrame(image.data(), static_cast<std::int64_t>(image.size()), block);
        ASSERT_EQ(port.Write(frame.data(), kFrameSize), kFrameSize);
        const auto blockEnd = std::chrono::steady_clock::now();
        ASSERT_EQ(port.ReadByte(2s), kAck) << "block " << block;
        const auto delay = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - blockEnd);
        EXPECT_GE(delay, kLatency) << "block " << block;
        meter.AddSample(delay);
    }
    EXPECT_TRUE(meter.HintDue()) << meter.MeanDelay().count() << " us";
    EXPECT_GE(meter.MeanDelay(), kLatency);
    const std::string hint = LatencyHint(sim.Path(), meter.MeanDelay());
    EXPECT_NE(hint.find(sim.Path()), std::string::npos) << hint;
    EXPECT_NE(hint.find("latency timer"), std::string::npos) << hint;

    const std::uint8_t eot = kEot;
    ASSERT_EQ(port.Write(&eot, 1), 1);
    EXPECT_EQ(port.ReadByte(2s), kAck);
    EXPECT_EQ(sim.Wait(kSimExitLimit), 0) << sim.Log();
    EXPECT_EQ(ReadFileBytes(dir.File("image.bin")), image);
}

TEST(BootDeviceSimTest, BootloaderThatNeverRequestsDataIsPolledTwentyTimes) {
    DeviceSim sim({"--never-c", "--timeout", "60"});
    PtyTransport port(sim.Path());
    EXPECT_EQ(EnterBootloader(port), -1);
    EXPECT_EQ(sim.Wait(kSimExitLimit), 4) << sim.Log();
    EXPECT_NE(sim.Log().find("20 poll(s), never requested data"), std::string::npos) << sim.Log();
}

struct TransferCase {
    const char* name;
    std::vector<std::string> simArgs;
    int blocks;
    std::string error;  // empty: success, and the device holds the image
    int simExit;
    const char* logHas = "";
    bool lineRate = false;  // the sender's side drains at 115200 baud too (LineRatePty)
};

void PrintTo(const TransferCase& c, std::ostream* out) {
    *out << c.name;
}

class BootSimTransferTest : public ::testing::TestWithParam<TransferCase> {};

TEST_P(BootSimTransferTest, SendsTheImage) {
    const TransferCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> args{"--out", dir.File("image.bin"), "--timeout", "60"};
    args.insert(args.end(), c.simArgs.begin(), c.simArgs.end());
    DeviceSim sim(args);
    std::unique_ptr<PtyTransport> line = c.lineRate ? std::make_unique<LineRatePty>(sim.Path())
                                                    : std::make_unique<PtyTransport>(sim.Path());
    PtyTransport& port = *line;
    ASSERT_TRUE(Probe(port).ends_with("##%")) << sim.Log();
    ASSERT_GE(EnterBootloader(port), 0) << sim.Log();

    const std::vector<std::uint8_t> image = TestImage(c.blocks);
    std::int32_t blockNumber = 1;
    const XmodemResult result = SendImage(
        port, image.data(), static_cast<std::int64_t>(image.size()), blockNumber, {}, kTiming);

    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.ok, c.error.empty());
    EXPECT_EQ(sim.Wait(kSimExitLimit), c.simExit) << sim.Log();
    EXPECT_NE(sim.Log().find(c.logHas), std::string::npos) << sim.Log();
    if (result.ok) {
        // Never success without the exact image on the device.
        EXPECT_EQ(ReadFileBytes(dir.File("image.bin")), image) << sim.Log();
    }
    if (c.error.empty() || result.unconfirmed) {
        EXPECT_EQ(blockNumber, c.blocks + 1);
        EXPECT_EQ(ReadFileBytes(dir.File("image.bin")), image);
    } else {
        EXPECT_FALSE(std::filesystem::exists(dir.File("image.bin")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sim, BootSimTransferTest,
    ::testing::Values(
        // 300 blocks: the block number byte wraps past 0xFF.
        TransferCase{"Accepting300Blocks", {}, 300, "", 0, "complete; 300 block(s)"},
        TransferCase{"RefusedOnce", {"--nak-block", "2"}, 4, "", 0, "1 refusal(s)"},
        TransferCase{"RefusedAlways",
                     {"--nak-always"},
                     2,
                     "Block 1 refused 10 times",
                     2,
                     "cancelled by the sender at block 1"},
        TransferCase{"CancelledByTheDevice",
                     {"--cancel-at", "3"},
                     5,
                     "Transfer cancelled by the device at block 3",
                     2,
                     "cancelled at block 3"},
        TransferCase{"SilentReceiver",
                     {"--silent"},
                     3,
                     "Sent without confirmation: the device answered none of the 3 blocks",
                     0,
                     "complete; 3 block(s)"},
        TransferCase{"LineDropped",
                     {"--hangup-at", "2"},
                     4,
                     "Line write failed at block 2",
                     3,
                     "hung up at block 2"},
        // The one duplicate is the last block's second copy, which confirms it.
        TransferCase{"SlowAcknowledgements", {"--ack-delay", "30"}, 5, "", 0, "1 duplicate(s)"},
        TransferCase{"EotRefusedOnce", {"--nak-eot"}, 2, "", 0, "complete"},
        TransferCase{"AtLineRate", {"--line-rate"}, 20, "", 0, "complete; 20 block(s)"},
        TransferCase{
            "JunkAndLateRequest", {"--junk", "--polls-before-c", "3"}, 2, "", 0, "complete"},
        // Both sides at 115200 baud, as over a real line: the well-behaved, refusing and slow
        // devices complete; the stray and doubled answers around a lost last block do not make a
        // short image pass for a complete one (here the last block goes again and it completes).
        TransferCase{"LineRateWellBehaved",
                     {"--line-rate"},
                     47,
                     "",
                     0,
                     "complete; 47 block(s), 6016 byte(s) received, 1 duplicate(s)",
                     true},
        TransferCase{"LineRateRefusedOnce",
                     {"--line-rate", "--nak-block", "47"},
                     47,
                     "",
                     0,
                     "complete; 47 block(s)",
                     true},
        TransferCase{"LineRateSlowAnswers",
                     {"--line-rate", "--answer-delay", "150"},
                     5,
                     "",
                     0,
                     "complete; 5 block(s)",
                     true},
        TransferCase{"StrayAckThenLastBlockLost",
                     {"--line-rate", "--extra-ack-after", "46", "--ignore-first-copy", "47"},
                     47,
                     "",
                     0,
                     "complete; 47 block(s), 6016 byte(s)",
                     true},
        TransferCase{"EveryAckTwice3msThenLastBlockLost",
                     {"--line-rate", "--double-ack", "3", "--ignore-first-copy", "47"},
                     47,
                     "",
                     0,
                     "complete; 47 block(s), 6016 byte(s)",
                     true},
        TransferCase{"EveryAckTwice300msThenLastBlockLost",
                     {"--line-rate", "--double-ack", "300", "--ignore-first-copy", "47"},
                     47,
                     "",
                     0,
                     "complete; 47 block(s), 6016 byte(s)",
                     true}),
    [](const ::testing::TestParamInfo<TransferCase>& info) {
        return std::string(info.param.name);
    });

std::string FindRx() {
    for (const char* name : {"rx", "lrx"}) {
        for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
            const std::string path = std::string(dir) + "/" + name;
            if (access(path.c_str(), X_OK) == 0) return path;
        }
    }
    return {};
}

TEST(BootRxRelayTest, RealXmodemReceiverGetsTheImage) {
    const std::string rx = FindRx();
    if (rx.empty()) GTEST_SKIP() << "no rx program installed";
    TempDir dir;
    const std::string command = "cd '" + dir.Path().string() + "' && " + rx + " -c -q rx.bin";
    DeviceSim sim({"--rx-cmd", command, "--timeout", "60"});
    PtyTransport port(sim.Path());
    ASSERT_EQ(Probe(port), "##%") << sim.Log();
    ASSERT_GE(EnterBootloader(port), 0) << sim.Log();

    const std::vector<std::uint8_t> image = TestImage(40);
    std::int32_t blockNumber = 1;
    // Default waits: rx leaves the first EOT unanswered and takes a repeat only after it has
    // seen about a second of silence, so a short reply time-out would keep it waiting forever.
    const XmodemResult result =
        SendImage(port, image.data(), static_cast<std::int64_t>(image.size()), blockNumber, {});

    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(blockNumber, 41);
    EXPECT_EQ(sim.Wait(kSimExitLimit), 0) << sim.Log();
    std::vector<std::uint8_t> received = ReadFileBytes(dir.File("rx.bin"));
    ASSERT_GE(received.size(), image.size()) << sim.Log();
    received.resize(image.size());  // rx keeps whole blocks; ours are whole already
    EXPECT_EQ(received, image);
}

}  // namespace
}  // namespace quenmar::boot

namespace quenmar::boot {
namespace {

void WriteText(IXmodemTransport& line, std::string_view text) {
    line.Write(reinterpret_cast<const std::uint8_t*>(text.data()), static_cast<int>(text.size()));
}

// Probes, enters the bootloader and waits for its request over the window's own line.
bool ReachBootloader(IXmodemTransport& line) {
    WriteText(line, kProbe);
    for (int byte; (byte = line.ReadByte(kDetectTick)) >= 0 && byte != '%';) {
    }
    WriteText(line, kBootEntry);
    WriteText(line, kBootConfirm);
    for (int polls = 0; polls <= kBootPollLimit; ++polls) {
        for (int byte; (byte = line.ReadByte(kTestPollInterval)) >= 0;) {
            if (byte == kCrcRequest) return true;
        }
        WriteText(line, kBootPoll);
    }
    return false;
}

// The CAN CAN that ends a failed transfer reaches the device although the caller closes the
// line right after the sender returns: closing lets written bytes leave the port first.
TEST(BootDeviceSimTest, CancelAfterAFailureReachesTheDeviceThoughTheLineClosesAtOnce) {
    for (int run = 1; run <= 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        DeviceSim sim({"--nak-always", "--line-rate", "--timeout", "60"});
        TSerialLine serial;
        serial.Connect(sim.Path());
        ASSERT_TRUE(serial.IsOpen()) << serial.LastError().SystemText;
        serial.Configure(kBaudRate, 8, 'N', 0, false, false);
        {
            SerialLineTransport line(serial);
            ASSERT_TRUE(ReachBootloader(line)) << sim.Log();
            const std::vector<std::uint8_t> image = TestImage(1);
            std::int32_t blockNumber = 1;
            const XmodemResult result =
                SendImage(line, image.data(), kBlockSize, blockNumber, {}, kTiming);
            EXPECT_EQ(result.error, "Block 1 refused 10 times");
        }
        serial.Close();
        EXPECT_EQ(sim.Wait(kSimExitLimit), DeviceSim::kCancelled) << sim.Log();
        EXPECT_NE(sim.Log().find("CAN CAN received"), std::string::npos) << sim.Log();
    }
}

// The window's own line (TSerialLine, which cannot drain a pseudo-terminal) against a device whose
// last block is lost while an answer nobody owed arrives: never success without the whole image.
TEST(BootDeviceSimTest, LostLastBlockAndAStrayAnswerOnTheWindowsLine) {
    const std::vector<std::vector<std::string>> cases = {
        {"--line-rate", "--extra-ack-after", "46", "--ignore-first-copy", "47"},
        {"--extra-ack-after", "46", "--extra-ack-delay", "40", "--ignore-first-copy", "47"},
        {"--line-rate", "--double-ack", "300", "--ignore-first-copy", "47"},
        {"--line-rate", "--lose-byte", "47", "--noise-ack", "200"},
    };
    for (const auto& simArgs : cases) {
        std::string name;
        for (const auto& arg : simArgs) name += arg + " ";
        SCOPED_TRACE(name);
        TempDir dir;
        std::vector<std::string> args{"--out", dir.File("image.bin"), "--timeout", "60"};
        args.insert(args.end(), simArgs.begin(), simArgs.end());
        DeviceSim sim(args);
        TSerialLine serial;
        serial.Connect(sim.Path());
        ASSERT_TRUE(serial.IsOpen()) << serial.LastError().SystemText;
        serial.Configure(kBaudRate, 8, 'N', 0, false, false);
        const std::vector<std::uint8_t> image = TestImage(47);
        XmodemResult result;
        {
            SerialLineTransport line(serial);
            ASSERT_TRUE(ReachBootloader(line)) << sim.Log();
            std::int32_t blockNumber = 1;
            result = SendImage(line, image.data(), static_cast<std::int64_t>(image.size()),
                               blockNumber, {}, kTiming);
        }
        serial.Close();
        EXPECT_TRUE(result.ok) << result.error;
        EXPECT_EQ(sim.Wait(kSimExitLimit), 0) << sim.Log();
        const std::vector<std::uint8_t> received = ReadFileBytes(dir.File("image.bin"));
        EXPECT_TRUE(received == image) << received.size() << " bytes received\n" << sim.Log();
    }
}

}  // namespace
}  // namespace quenmar::boot
