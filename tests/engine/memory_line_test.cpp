// The probe, the bootloader entry and the transfer over the one line interface, with a device in
// memory: cases a pseudo-terminal cannot stage on demand (CTS off, a reply split over ticks, a
// device that goes away right after the entry). The shipped path runs on pseudo-terminals in
// device_probe_test and engine_test; these add cases beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include "boot/boot.h"
#include "engine/device_probe.h"
#include "engine/engine.h"
#include "engine/serial_transport.h"
#include "support/memory_line.h"
#include "support/temp_dir.h"

namespace boot = quenmar::boot;
namespace engine = quenmar::engine;
namespace update = quenmar::update;
using namespace std::chrono_literals;

namespace {

// A bootloader in memory: "C" after the entry's confirmation, an ACK for every whole frame and
// for the EOT; the data of the frames it acknowledged, in order.
struct MemoryBootloader {
    std::string received;
    std::string frame;  // a frame that is still coming in
    bool transferring = false;
    bool haveBlock = false;
    std::uint8_t lastBlock = 0;

    std::string Answer(const std::string& bytes) {
        if (!transferring) {
            if (bytes == boot::kBootConfirm) {
                transferring = true;
                return std::string(1, static_cast<char>(boot::kCrcRequest));
            }
            return {};
        }
        if (frame.empty() && bytes.size() == 1 && static_cast<std::uint8_t>(bytes[0]) == boot::kEot)
            return std::string(1, static_cast<char>(boot::kAck));
        frame += bytes;
        if (frame.size() < static_cast<std::size_t>(boot::kFrameSize)) return {};
        // A repeat of the block it already holds is acknowledged and dropped, as a receiver
        // takes the sender's second copy of the last block.
        const auto number = static_cast<std::uint8_t>(frame[1]);
        if (!(haveBlock && number == lastBlock)) received += frame.substr(3, boot::kBlockSize);
        haveBlock = true;
        lastBlock = number;
        frame.clear();
        return std::string(1, static_cast<char>(boot::kAck));
    }
};

TEST(MemoryLineProbe, CtsOffGetsNoProbeAndAReplyOnALaterTickCounts) {
    MemoryLine line;
    line.ports = {"M1"};
    line.cts = false;
    EXPECT_EQ(engine::StartProbe(line, "M1", true), update::PortResult::CtsOff);
    EXPECT_TRUE(line.IsOpen());
    EXPECT_EQ(line.written, "") << "no probe on a port whose CTS is off";
    EXPECT_EQ(line.baud, boot::kBaudRate);

    // A device still starting: the first probe goes unanswered, the second gets the reply in two
    // pieces, the second probe's answer split by the line.
    line.cts = true;
    int probes = 0;
    line.device = [&probes](const std::string& written) -> std::string {
        if (written != boot::kProbe) return {};
        return ++probes == 1 ? "" : "##%";
    };
    std::string outcome;
    EXPECT_TRUE(engine::ProbePort(line, "M1", 2, nullptr, outcome));
    EXPECT_EQ(outcome, "device answered");
    EXPECT_EQ(probes, 2);
    EXPECT_FALSE(line.IsOpen()) << "the probe closes the port again";

    EXPECT_FALSE(engine::ProbePort(line, "M2", 1, nullptr, outcome));
    EXPECT_EQ(outcome, DescribeOpenError({TOpenCause::NotFound, "No such file or directory"}));
}

TEST(MemoryLineTransfer, TheSenderOverTheLineInterfaceDeliversTheImage) {
    MemoryLine line;
    line.ports = {"M1"};
    MemoryBootloader device;
    device.transferring = true;
    line.device = [&device](const std::string& bytes) { return device.Answer(bytes); };
    ASSERT_TRUE(line.Open("M1", boot::kBaudRate));
    std::vector<std::uint8_t> image(3 * boot::kBlockSize);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 7);
    SerialLineTransport transport(line);
    int blockNumber = 1;
    const boot::XmodemResult result = boot::SendImage(
        transport, image.data(), static_cast<std::int64_t>(image.size()), blockNumber, {});
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(device.received, std::string(image.begin(), image.end()));
}

// The whole of step 4 through the engine with its line made by the test.
class MemoryLineEngine : public ::testing::Test {
  protected:
    engine::Engine MakeEngine(std::function<void(MemoryLine&)> setUp) {
        engine::EngineConfig config;
        config.passphrase = "unused";
        config.lateRequestWait = 0ms;
        config.makeLine = [this, setUp] {
            auto line = std::make_unique<MemoryLine>();
            line->ports = {"M1"};
            line->device = [this](const std::string& bytes) { return device.Answer(bytes); };
            setUp(*line);
            lineSeen = line.get();
            return std::unique_ptr<IDeviceLine>(std::move(line));
        };
        return engine::Engine(config, nobody, [](const update::Event&) {});
    }

    MemoryBootloader device;
    MemoryLine* lineSeen = nullptr;
    engine::IChoices nobody;
};

TEST_F(MemoryLineEngine, EntryThenTransferWriteTheWholeImage) {
    std::vector<std::uint8_t> image(5 * boot::kBlockSize);
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 3 + 1);
    engine::Engine run = MakeEngine([](MemoryLine&) {});
    run.StartFromBootloader("M1", image, static_cast<std::int64_t>(image.size()));
    ASSERT_TRUE(run.Wait(20s));
    ASSERT_NE(lineSeen, nullptr);
    EXPECT_EQ(lineSeen->opened, std::vector<std::string>{"M1"});
    EXPECT_EQ(lineSeen->written.rfind(std::string(boot::kBootEntry) + std::string(boot::kBootConfirm), 0),
              0u)
        << "the entry comes first";
    EXPECT_EQ(device.received, std::string(image.begin(), image.end()));
}

TEST_F(MemoryLineEngine, ADeviceGoneAfterTheEntryEndsTheWaitAtOnce) {
    std::vector<std::uint8_t> image(boot::kBlockSize, 0x5A);
    // Gone once the entry and its confirmation are written: no "C", and no poll follows.
    engine::Engine run = MakeEngine([](MemoryLine& line) {
        line.device = nullptr;
        line.goneAfterWrites = 2;
    });
    const auto start = std::chrono::steady_clock::now();
    run.StartFromBootloader("M1", image, static_cast<std::int64_t>(image.size()));
    ASSERT_TRUE(run.Wait(20s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "not the 20 polls' 10 s";
    ASSERT_NE(lineSeen, nullptr);
    EXPECT_EQ(lineSeen->written.find(std::string(boot::kBootPoll)), std::string::npos);
    EXPECT_TRUE(device.received.empty());
}

// The start-up scan opens each listed port through the run's own line, as the ticks do: a port
// the line cannot open is no usable port and counts as that port's try.
TEST_F(MemoryLineEngine, TheStartUpScanOpensThePortsThroughTheRunsLine) {
    TempDir home;
    setenv("HOME", home.Path().c_str(), 1);
    setenv("QUENMAR_SERIAL_PORTS", "M1,M-missing", 1);
    engine::Engine run = MakeEngine([](MemoryLine&) {});
    run.Prepare();
    unsetenv("QUENMAR_SERIAL_PORTS");
    ASSERT_NE(lineSeen, nullptr);
    const std::vector<std::string>& opened = lineSeen->opened;
    EXPECT_NE(std::find(opened.begin(), opened.end(), "M1"), opened.end());
    EXPECT_NE(std::find(opened.begin(), opened.end(), "M-missing"), opened.end());
    const std::vector<std::string>& usable = run.Run().PortList;
    EXPECT_NE(std::find(usable.begin(), usable.end(), "M1"), usable.end());
    EXPECT_EQ(std::find(usable.begin(), usable.end(), "M-missing"), usable.end());
    EXPECT_FALSE(lineSeen->IsOpen()) << "the scan leaves no port open";
}

}  // namespace
