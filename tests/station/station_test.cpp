// Whole stations on simulated fixtures: the port watcher, the station and a plain line updater
// against real device simulators whose names exist only while they are plugged in. A bench of
// 4 fixtures through which 24 devices pass (some failing once, one unplugged mid-transfer), a
// device left plugged in, devices that answer late, and a stop in the middle of a transfer.
#include "station/station.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "station/port_watcher.h"
#include "support/line_updater.h"
#include "support/sim_bench.h"

namespace quenmar::station {
namespace {

using namespace std::chrono_literals;

// Each block is 128 bytes, so 24 blocks give 3072 bytes. The fixed seed makes every run send the
// same image, and each byte keeps only the low 8 bits of a 32-bit draw.
std::vector<std::uint8_t> RandomImage(int blocks, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> image(static_cast<std::size_t>(blocks) * 128);
    for (auto& b : image) b = static_cast<std::uint8_t>(rng());
    return image;
}

// Callbacks arrive from the station's thread while the test thread reads, so every member takes
// mutex_. The getters return copies, so a caller never holds the lock while it checks.
class RecordingView : public IStationView {
  public:
    void PortChanged(const PortStatus& status) override {
        std::lock_guard<std::mutex> hold(mutex_);
        // The states are kept per port and in arrival order. Earlier states are never dropped, so
        // WaitForState counts every visit to a state.
        states_[status.port].push_back(PortStateName(status.state));
    }
    void Progress(const std::string& port, const UpdateProgress& p, double) override {
        std::lock_guard<std::mutex> hold(mutex_);
        // This flag is set at the first Transfer-stage progress and never cleared. It only tells
        // that a transfer has begun.
        if (p.stage == update::Stage::Transfer) transferring_[port] = true;
    }
    void TryEnded(const TryRecord& record) override {
        std::lock_guard<std::mutex> hold(mutex_);
        tries_.push_back(record);
    }
    void ReportFailed(const std::string& message) override {
        std::lock_guard<std::mutex> hold(mutex_);
        reportErrors_.push_back(message);
    }

    std::vector<TryRecord> Tries() {
        std::lock_guard<std::mutex> hold(mutex_);
        return tries_;
    }
    std::vector<std::string> States(const std::string& port) {
        std::lock_guard<std::mutex> hold(mutex_);
        // operator[] adds an empty list for a port not seen yet, so an unknown port reads as no
        // states.
        return states_[port];
    }
    bool Transferring(const std::string& port) {
        std::lock_guard<std::mutex> hold(mutex_);
        return transferring_[port];
    }
    // Waits until the port has shown `state` `count` times in all (at most `limit`).
    bool WaitForState(const std::string& port, const std::string& state, int count,
                      std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const auto seen = States(port);
            // The count covers all states seen so far, so a count of 1 also passes on a state
            // shown before the call.
            if (std::count(seen.begin(), seen.end(), state) >= count) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

  private:
    std::mutex mutex_;
    std::map<std::string, std::vector<std::string>> states_;
    std::map<std::string, bool> transferring_;
    std::vector<TryRecord> tries_;
    std::vector<std::string> reportErrors_;
};

// A station over the bench's fixtures, running on a thread of its own until Stop.
class RunningStation {
  public:
    // The member order matters: updater_ and view_ are built before station_, which is given both.
    // watcher_ can only be made after station_, because it takes station_'s handlers.
    RunningStation(const std::vector<std::string>& fixtures, std::vector<std::uint8_t> image,
                   int retries, ReportWriter* report = nullptr)
        : updater_(std::move(image)),
          station_(updater_, StationOptions{retries, nullptr}, view_, report) {
        watcher_ = std::make_unique<PortWatcher>(WatchSelection{fixtures, {}}, station_.Handlers());
        // Run's result is written by the station thread, and the join in Stop makes it visible to
        // the test thread.
        thread_ = std::thread([this] { summary_ = station_.Run(); });
    }
    ~RunningStation() { Stop(); }

    // The watcher is stopped first so no new plug events reach the station while it winds down.
    // After the join, thread_ is no longer joinable, so later calls, including the one from the
    // destructor, only return the stored summary.
    StationSummary Stop() {
        if (thread_.joinable()) {
            watcher_->Stop();
            station_.RequestStop();
            thread_.join();
        }
        return summary_;
    }
    RecordingView& View() { return view_; }
    testsupport::LineUpdater& Updater() { return updater_; }

  private:
    testsupport::LineUpdater updater_;
    RecordingView view_;
    Station station_;
    std::unique_ptr<PortWatcher> watcher_;
    std::thread thread_;
    StationSummary summary_;
};

// Gives one line per try, such as "port try 2: completed reason", attached to failed expectations.
std::string Describe(const std::vector<TryRecord>& tries) {
    std::string text;
    for (const TryRecord& t : tries) {
        text += t.port + " try " + std::to_string(t.attempt) + ": " + OutcomeName(t.result.kind) +
                " " + t.reason + "\n";
    }
    return text;
}

int Count(const StationSummary& s, OutcomeKind kind) {
    const auto it = s.counts.find(kind);
    // Reading the map through find keeps the summary const and treats an outcome kind that never
    // happened as 0.
    return it == s.counts.end() ? 0 : it->second;
}

TEST(Station, BenchOfFourFixturesUpdatesTwentyFourDevicesOncePerPlugIn) {
    TempDir dir;
    SimBench bench(4);
    const std::vector<std::uint8_t> image = RandomImage(24, 7);
    const std::string reportPath = dir.File("report.jsonl");
    ReportWriter report(
        reportPath, {{"quenmar.pex", 4242, std::string(64, 'c'), std::nullopt}, "test", "bench"});

    // Devices 3, 9 and 17 fail their first transfer and stay in the bootloader; device 12 is
    // unplugged on receiving its 5th block.
    std::vector<std::vector<std::string>> devices(24);
    for (int i : {3, 9, 17}) devices[i] = {"--fail-once"};
    devices[12] = {"--hangup-at", "5"};
    std::vector<int> exits;
    {
        // With one retry, the three fail-once devices take 2 tries each and the rest take 1: 24 +
        // 3 = 27 tries. The unplugged device is not tried again, so the result is 23 completed and
        // 1 failed. The block ends the station before device exits and the report are checked.
        RunningStation station(bench.Fixtures(), image, 1, &report);
        // exits receives one exit code per device, indexed like devices.
        bench.PlugInTurn(devices, 60s, exits);
        const StationSummary summary = station.Stop();
        const std::string tries = Describe(station.View().Tries());
        EXPECT_EQ(summary.devices, 24) << tries;
        EXPECT_EQ(Count(summary, OutcomeKind::Completed), 23) << tries;
        EXPECT_EQ(Count(summary, OutcomeKind::Failed), 1) << tries;
        EXPECT_EQ(summary.tries, 27) << tries;
        ASSERT_EQ(summary.incomplete.size(), 1u);
        EXPECT_EQ(summary.incomplete[0].port, bench.Fixtures()[0]);  // device 12: fixture 1
    }

    ASSERT_EQ(exits.size(), 24u);
    for (int i = 0; i < 24; ++i) {
        SCOPED_TRACE("device " + std::to_string(i));
        const DeviceSim& device = *bench.Devices()[i];
        // The device hung up at block 5, so it never stored a full image to compare.
        if (i == 12) {
            EXPECT_EQ(exits[i], DeviceSim::kHungUp) << device.Log();
            continue;
        }
        EXPECT_EQ(exits[i], DeviceSim::kOk) << device.Log();
        // The vectors are compared byte for byte, so any lost, repeated or reordered block fails
        // here.
        EXPECT_TRUE(device.ReceivedImage() == image) << "not the exact image";
    }

    // One line per try and nothing else.
    std::ifstream in(reportPath);
    std::map<std::string, int> outcomes;
    int lines = 0;
    // Each line must be valid JSON, or parse throws and the test fails. lines is incremented only
    // after a line has been handled.
    for (std::string text; std::getline(in, text); ++lines) {
        const nlohmann::json line = nlohmann::json::parse(text);
        // The keys look like "completed try 2", so the outcome and the try number are checked
        // together.
        outcomes[line["outcome"].get<std::string>() + " try " +
                 std::to_string(line["try"].get<int>())]++;
        // The 64 'c' characters given to the ReportWriter must appear on every line.
        EXPECT_EQ(line["sha256"], std::string(64, 'c'));
    }
    EXPECT_EQ(lines, 27);
    // Of the 24 first tries, 3 fail once and 1 is unplugged, leaving 24 - 3 - 1 = 20 that
    // complete.
    EXPECT_EQ(outcomes["completed try 1"], 20);
    EXPECT_EQ(outcomes["failed try 1"], 4);  // three failing once, one unplugged
    EXPECT_EQ(outcomes["completed try 2"], 3);
}

TEST(Station, ADeviceLeftPluggedInIsNotUpdatedAgainButIsWhenPluggedInAgain) {
    SimBench bench(1);
    const std::vector<std::uint8_t> image = RandomImage(4, 11);
    // Zero retries, so each plug-in can give at most one try.
    RunningStation station(bench.Fixtures(), image, 0);
    const std::string fixture = bench.Fixtures()[0];

    DeviceSim& first = bench.Plug(0, {"--stay"});
    ASSERT_TRUE(first.WaitForLog("staying plugged in", 20s)) << first.Log();
    EXPECT_TRUE(station.View().WaitForState(fixture, "done", 1, 5s));
    // It answers probes again now; three more looks of the watcher must leave it alone.
    std::this_thread::sleep_for(1600ms);
    EXPECT_EQ(bench.Unplug(0), DeviceSim::kOk) << first.Log();
    EXPECT_TRUE(first.ReceivedImage() == image);

    DeviceSim& second = bench.Plug(0, {"--stay"});
    ASSERT_TRUE(second.WaitForLog("staying plugged in", 20s)) << second.Log();
    EXPECT_EQ(bench.Unplug(0), DeviceSim::kOk) << second.Log() << Describe(station.View().Tries());
    // find and rfind agree only when the text occurs at most once in the first device's log.
    EXPECT_EQ(first.Log().find("bootloader entry received"),
              first.Log().rfind("bootloader entry received"))
        << "updated twice in one plug-in:\n"
        << first.Log();
    EXPECT_TRUE(second.ReceivedImage() == image);

    const StationSummary summary = station.Stop();
    // Together with the single probe count per plug-in checked below, this shows a device that
    // stayed plugged in was not probed again.
    EXPECT_EQ(summary.tries, 2) << "one update per plug-in";
    EXPECT_EQ(Count(summary, OutcomeKind::Completed), 2);
    EXPECT_EQ(station.Updater().Probes(), 2);
}

TEST(Station, ADeviceThatAnswersTooLateIsShownAndTriedAgainOnlyWhenPluggedInAgain) {
    SimBench bench(2);
    const std::vector<std::uint8_t> image = RandomImage(4, 13);
    RunningStation station(bench.Fixtures(), image, 0);
    const std::string slowFixture = bench.Fixtures()[0];
    const std::string lateFixture = bench.Fixtures()[1];

    // Booting for 3 s: longer than the probe's three ticks. Booting for 0.8 s: answers the
    // second probe of the same look.
    DeviceSim& slow = bench.Plug(0, {"--boot-time", "3000", "--stay"});
    DeviceSim& late = bench.Plug(1, {"--boot-time", "800"});
    // The slow device is still booting when probed, so its fixture must show "no device" at least
    // once.
    ASSERT_TRUE(station.View().WaitForState(slowFixture, "no device", 1, 20s));
    EXPECT_EQ(bench.WaitFree(1, 30s), DeviceSim::kOk) << late.Log();
    EXPECT_TRUE(late.ReceivedImage() == image);
    std::this_thread::sleep_for(2500ms);  // booted meanwhile, but still not probed again
    // kHungUp is expected here, unlike the kOk of the stay-plugged devices in the previous test,
    // since this device was never updated.
    EXPECT_EQ(bench.Unplug(0), DeviceSim::kHungUp) << slow.Log();

    DeviceSim& again = bench.Plug(0, {});
    EXPECT_EQ(bench.WaitFree(0, 30s), DeviceSim::kOk) << again.Log();
    EXPECT_TRUE(again.ReceivedImage() == image);
    const StationSummary summary = station.Stop();
    // Only the slow device's first plug-in ends as no device. The late device and the one plugged
    // in again both complete.
    EXPECT_EQ(summary.noDevice, 1);
    EXPECT_EQ(Count(summary, OutcomeKind::Completed), 2);
    // Three probes in all, one for each plug-in: slow, late and again.
    EXPECT_EQ(station.Updater().Probes(), 3);
}

TEST(Station, AStopEndsTheRunningTransferAtABlockBoundaryAndWritesItsLine) {
    TempDir dir;
    SimBench bench(1);
    // 200 blocks make 25,600 bytes, and the ack delay slows each block. The transfer therefore
    // lasts long enough for Stop to arrive in the middle of it.
    const std::vector<std::uint8_t> image = RandomImage(200, 17);
    const std::string reportPath = dir.File("report.jsonl");
    ReportWriter report(reportPath, {{"quenmar.pex", 1, "00", "signed"}, "test", "bench"});
    // Three retries are allowed, yet the summary must show one try: a stop is not retried.
    RunningStation station(bench.Fixtures(), image, 3, &report);
    const std::string fixture = bench.Fixtures()[0];
    DeviceSim& device = bench.Plug(0, {"--ack-delay", "20"});
    const auto until = std::chrono::steady_clock::now() + 20s;
    // The loop polls every 20 ms, for at most 20 s, until the view has seen Transfer-stage
    // progress on the fixture.
    while (!station.View().Transferring(fixture) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(station.View().Transferring(fixture));
    const StationSummary summary = station.Stop();
    EXPECT_EQ(Count(summary, OutcomeKind::Stopped), 1);
    ASSERT_EQ(summary.incomplete.size(), 1u);
    EXPECT_NE(summary.incomplete[0].reason.find("stopped by request before block"),
              std::string::npos)
        << summary.incomplete[0].reason;
    EXPECT_EQ(summary.tries, 1) << "a stopped try is not tried again";
    // The simulator ends with its cancelled code, not hung up, after the station stops
    // mid-transfer.
    EXPECT_EQ(device.Wait(10s), DeviceSim::kCancelled) << device.Log();

    std::ifstream in(reportPath);
    std::string text;
    ASSERT_TRUE(std::getline(in, text));
    const nlohmann::json line = nlohmann::json::parse(text);
    EXPECT_EQ(line["outcome"], "stopped");
    // The fourth field of the report header, "signed", is copied into the stopped try's line.
    EXPECT_EQ(line["trusted_comment"], "signed");
    EXPECT_FALSE(std::getline(in, text)) << "one line only";
}

}  // namespace
}  // namespace quenmar::station
