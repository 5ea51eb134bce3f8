// The probe, the bootloader entry and the transfer over the one line interface, with a device in
// memory: cases a pseudo-terminal cannot stage on demand (CTS off, a reply split over ticks, a
// device that goes away right after the entry). The shipped path runs on pseudo-terminals in
// device_probe_test and engine_test; these add cases beside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <variant>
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
    engine::Engine MakeEngine(std::function<void(MemoryLine&)> setUp,
                              engine::Engine::Listener listener = {}) {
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
        return engine::Engine(config, nobody,
                              listener ? std::move(listener) : [](const update::Event&) {});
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

// What a run's listener heard, from whichever of the engine's threads.
class HeardEvents {
  public:
    engine::Engine::Listener Listener() {
        return [this](const update::Event& e) {
            const std::lock_guard lock(mutex_);
            events_.push_back(e);
        };
    }
    std::vector<update::Event> Events() const {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    // The place of the first event of kind T, or -1.
    template <typename T>
    int FirstOf() const {
        const std::vector<update::Event> events = Events();
        for (std::size_t i = 0; i < events.size(); ++i)
            if (std::holds_alternative<T>(events[i])) return static_cast<int>(i);
        return -1;
    }
    template <typename T>
    int Count() const {
        const std::vector<update::Event> events = Events();
        return static_cast<int>(std::count_if(events.begin(), events.end(), [](const auto& e) {
            return std::holds_alternative<T>(e);
        }));
    }
    template <typename T>
    T First() const {
        const std::vector<update::Event> events = Events();
        for (const update::Event& e : events)
            if (const auto* t = std::get_if<T>(&e)) return *t;
        return T{};
    }

  private:
    mutable std::mutex mutex_;
    std::vector<update::Event> events_;
};

// The window's way: the preparation on the engine's thread while ports are slow to open, and the
// run started before it is done. The run waits for it on its own thread and goes on as after it:
// the search uses the scan's ports (a probe reply on the second finds the device), the scan runs
// once, and nothing of the run comes before Prepared.
TEST_F(MemoryLineEngine, ARunStartedDuringTheBackgroundPreparationWaitsForItAndGoesOnAsAfterIt) {
    TempDir home;
    setenv("HOME", home.Path().c_str(), 1);
    setenv("QUENMAR_SERIAL_PORTS", "M1,M2,M-missing", 1);
    HeardEvents heard;
    std::shared_ptr<std::atomic<int>> opens;
    std::vector<std::uint8_t> image(3 * boot::kBlockSize, 0x3C);
    {
        engine::Engine run = MakeEngine(
            [this, &opens](MemoryLine& line) {
                line.ports = {"M1", "M2"};
                line.openDelay = 300ms;
                opens = line.opens;
                // The device is on M2: it answers the probe there, then runs its bootloader.
                line.device = [this, &line](const std::string& bytes) -> std::string {
                    if (bytes == boot::kProbe) return line.Port() == "M2" ? "##%" : "";
                    return device.Answer(bytes);
                };
            },
            heard.Listener());
        run.PrepareInBackground();
        run.StartWithImage(image, static_cast<std::int64_t>(image.size()));
        // One run an engine: a second preparation or start while it runs changes nothing (it
        // used to replace a running thread, which ends the program).
        run.PrepareInBackground();
        run.Start();
        run.StartWithImage(std::vector<std::uint8_t>(boot::kBlockSize, 0xEE), boot::kBlockSize);
        ASSERT_TRUE(run.Wait(30s));
        EXPECT_EQ(run.Result().kind, update::OutcomeKind::Completed);
        EXPECT_EQ(run.Result().port, "M2");
        EXPECT_EQ(run.Run().PortList, (std::vector<std::string>{"M1", "M2"}));
    }
    unsetenv("QUENMAR_SERIAL_PORTS");
    EXPECT_EQ(device.received, std::string(image.begin(), image.end()));

    ASSERT_EQ(heard.Count<update::Prepared>(), 1);
    const update::Prepared prepared = heard.First<update::Prepared>();
    // The system's own ports (none on most test machines) come first; the line opens none.
    const std::vector<std::string> ours{"M1", "M2", "M-missing"};
    ASSERT_GE(prepared.listed.size(), ours.size());
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), prepared.listed.end() - 3));
    EXPECT_EQ(prepared.usable, (std::vector<std::string>{"M1", "M2"}));
    EXPECT_TRUE(prepared.workFolderReady);
    EXPECT_EQ(prepared.workDir, home.WithSeparator() + "QuenmarData/UpDate/");
    EXPECT_TRUE(prepared.dataDirCreated);
    EXPECT_LT(heard.FirstOf<update::Prepared>(), heard.FirstOf<update::StepEntered>());
    EXPECT_EQ(heard.FirstOf<update::ErrorReported>(), -1);
    // One scan of the names listed, then M1 and M2 tried by the search's ticks.
    EXPECT_EQ(opens->load(), static_cast<int>(prepared.listed.size()) + 2);
}

// Stopped while the ports of the first scan are slow to open (the window closed at once): the
// scan ends at the port it is opening, the engine goes without a run and without a result.
TEST_F(MemoryLineEngine, AStopDuringTheBackgroundPreparationEndsItAtThePortBeingOpened) {
    TempDir home;
    setenv("HOME", home.Path().c_str(), 1);
    setenv("QUENMAR_SERIAL_PORTS", "M1,M2,M3,M4,M5,M6", 1);
    HeardEvents heard;
    std::shared_ptr<std::atomic<int>> opens;
    {
        engine::Engine run = MakeEngine(
            [&opens](MemoryLine& line) {
                line.ports = {"M1", "M2", "M3", "M4", "M5", "M6"};
                line.openDelay = 400ms;
                opens = line.opens;
            },
            heard.Listener());
        run.PrepareInBackground();
        while (opens->load() == 0) std::this_thread::sleep_for(5ms);
        run.Stop();
    }
    unsetenv("QUENMAR_SERIAL_PORTS");
    EXPECT_EQ(opens->load(), 1) << "no port after the stop";
    EXPECT_EQ(heard.Count<update::RunResult>(), 0) << "no run was started";
}

// A working folder that cannot be made, in the background: Prepared says so, then the error
// follows with the system's words, the data folder's path kept as it was when it failed.
TEST_F(MemoryLineEngine, AWorkingFolderThatCannotBeMadeInTheBackgroundIsToldAfterPrepared) {
    TempDir home;
    setenv("HOME", home.Path().c_str(), 1);
    std::ofstream(home.File("QuenmarData")) << "a file where the data folder goes";
    HeardEvents heard;
    {
        engine::Engine run = MakeEngine([](MemoryLine&) {}, heard.Listener());
        run.PrepareInBackground();
    }
    ASSERT_EQ(heard.Count<update::Prepared>(), 1);
    const update::Prepared prepared = heard.First<update::Prepared>();
    EXPECT_FALSE(prepared.workFolderReady);
    EXPECT_EQ(prepared.workDir, home.WithSeparator() + "QuenmarData");
    EXPECT_TRUE(prepared.dataDirCreated);
    ASSERT_EQ(heard.Count<update::ErrorReported>(), 1);
    EXPECT_LT(heard.FirstOf<update::Prepared>(), heard.FirstOf<update::ErrorReported>());
    EXPECT_NE(heard.First<update::ErrorReported>().message.find("QuenmarData"), std::string::npos)
        << heard.First<update::ErrorReported>().message;
}

}  // namespace
