// The sender against the device simulator over a real pseudo-terminal, and against a real XMODEM
// receiver program (rx) behind the simulator.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "serial/answer_latency.h"
#include "support/pty_transport.h"
#include "support/sim_process.h"

namespace quenmar::boot {
namespace {

using testing::PtyTransport;
using testing::ReadFileBytes;
using testing::SimProcess;
using testing::TempDir;
using namespace std::chrono_literals;

// The test plays the window, polling faster than the real 500 ms to keep the cases short.
constexpr auto kTestPollInterval = 50ms;
// replyTimeout is shortened so that a dropped line is noticed quickly, and the first wait so
// that a silent receiver is recognised quickly.
constexpr XmodemTiming kTiming{kBlockPause, 2s, 300ms, kCanPairWait};
constexpr auto kSimExitLimit = 20s;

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
        TempDir dir;
        SimProcess sim(c.args, dir.File("sim.log"));
        PtyTransport port(sim.SlavePath());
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
    SimProcess sim({"--out", dir.File("image.bin"), "--timeout", "60"}, dir.File("sim.log"));
    for (int i = 0; i < 5; ++i) {
        PtyTransport port(sim.SlavePath());
        EXPECT_EQ(Probe(port), "##%") << "opening " << i + 1;
    }
    PtyTransport port(sim.SlavePath());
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
    SimProcess sim({"--answer-latency", "16", "--out", dir.File("image.bin"), "--timeout", "60"},
                   dir.File("sim.log"));
    PtyTransport port(sim.SlavePath());
    const auto probed = std::chrono::steady_clock::now();
    EXPECT_EQ(Probe(port), "##%");
    EXPECT_GE(std::chrono::steady_clock::now() - probed, kLatency) << "the probe reply is held too";
    ASSERT_GE(EnterBootloader(port), 0);

    const std::vector<std::uint8_t> image = TestImage(kBlocks);
    TAnswerLatencyMeter meter;
    for (int block = 1; block <= kBlocks; ++block) {
        const XmodemFrame frame = BuildFrame(image.data(), static_cast<std::int64_t>(image.size()), block);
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
    const std::string hint = LatencyHint(sim.SlavePath(), meter.MeanDelay());
    EXPECT_NE(hint.find(sim.SlavePath()), std::string::npos) << hint;
    EXPECT_NE(hint.find("latency timer"), std::string::npos) << hint;

    const std::uint8_t eot = kEot;
    ASSERT_EQ(port.Write(&eot, 1), 1);
    EXPECT_EQ(port.ReadByte(2s), kAck);
    EXPECT_EQ(sim.Wait(kSimExitLimit), 0) << sim.Log();
    EXPECT_EQ(ReadFileBytes(dir.File("image.bin")), image);
}

TEST(BootDeviceSimTest, BootloaderThatNeverRequestsDataIsPolledTwentyTimes) {
    TempDir dir;
    SimProcess sim({"--never-c", "--timeout", "60"}, dir.File("sim.log"));
    PtyTransport port(sim.SlavePath());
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
    SimProcess sim(args, dir.File("sim.log"));
    PtyTransport port(sim.SlavePath());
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
        TransferCase{"SlowAcknowledgements", {"--ack-delay", "30"}, 5, "", 0, "0 duplicate(s)"},
        TransferCase{"EotRefusedOnce", {"--nak-eot"}, 2, "", 0, "complete"},
        TransferCase{"AtLineRate", {"--line-rate"}, 20, "", 0, "complete; 20 block(s)"},
        TransferCase{
            "JunkAndLateRequest", {"--junk", "--polls-before-c", "3"}, 2, "", 0, "complete"}),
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
    const std::string command = "cd '" + dir.Path() + "' && " + rx + " -c -q rx.bin";
    SimProcess sim({"--rx-cmd", command, "--timeout", "60"}, dir.File("sim.log"));
    PtyTransport port(sim.SlavePath());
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
