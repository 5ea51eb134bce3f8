// quenmar-flash with several devices: three simulators updated at once (one refusing every
// block), --all over two simulators and a silent line, and a stop in the middle of three
// transfers. The built program runs as a child process; the simulators check what they got.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flash_run.h"
#include "support/device_sim.h"
#include "support/minisign_tool.h"
#include "support/pty.h"

namespace {

using flashrun::kPassphrase;
using flashrun::RunResult;
using namespace std::chrono_literals;

class Fleet : public flashrun::FlashRun {
  protected:
    // The summary table's row of `port`: the line that begins with it after the header.
    static std::string SummaryRow(const RunResult& r, const std::string& port) {
        const std::size_t header = r.out.find("\nport ");
        if (header == std::string::npos) return {};
        const std::size_t at = r.out.find("\n" + port + " ", header + 1);
        if (at == std::string::npos) return {};
        return r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
    }

    // TMPDIR for the tool: its private copies of the firmware go there and must be gone after.
    std::map<std::string, std::string> PrivateTemp() {
        const std::string tmp = dir_.File("tmp");
        std::filesystem::create_directories(tmp);
        return {{"TMPDIR", tmp}};
    }
    bool TempIsEmpty() { return std::filesystem::is_empty(dir_.File("tmp")); }
};

TEST_F(Fleet, TwoCompleteAndTheRefusingOneFailsWithItsReason) {
    std::vector<std::unique_ptr<DeviceSim>> devices;
    devices.push_back(std::make_unique<DeviceSim>(std::vector<std::string>{}));
    devices.push_back(std::make_unique<DeviceSim>(std::vector<std::string>{"--nak-always"}));
    devices.push_back(std::make_unique<DeviceSim>(std::vector<std::string>{}));
    const std::string pex = WritePex("sample.pex", flashrun::SampleRecords());
    std::vector<std::string> args{"--file", pex, "--passphrase", kPassphrase};
    for (const auto& d : devices) args.insert(args.end(), {"--port", d->Path()});
    Started s = Start(args, "", PrivateTemp());
    const RunResult r = Finish(s);

    EXPECT_TRUE(r.Exited(1)) << r;
    const std::vector<std::uint8_t> expected = flashrun::ExpectedImage(flashrun::SampleRecords());
    for (int i : {0, 2}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(devices[i]->Wait(10s), DeviceSim::kOk) << devices[i]->Log();
        EXPECT_TRUE(devices[i]->ReceivedImage() == expected) << "another image";
        const std::string row = SummaryRow(r, devices[i]->Path());
        EXPECT_NE(row.find("completed"), std::string::npos) << row << r;
        EXPECT_NE(row.find("47/47"), std::string::npos) << row << r;
    }
    const std::string failed = SummaryRow(r, devices[1]->Path());
    EXPECT_NE(failed.find("failed"), std::string::npos) << failed << r;
    EXPECT_NE(failed.find("0/47"), std::string::npos) << failed << r;
    EXPECT_NE(failed.find("Block 1 refused 10 times"), std::string::npos) << failed << r;
    EXPECT_TRUE(r.ErrHas("1 of 3 devices did not complete: " + devices[1]->Path() + " (failed)")) << r;
    // Plain output: the devices' lines carry their port.
    EXPECT_TRUE(r.OutHas(devices[0]->Path() + ": 100%  47/47 blocks")) << r;
    EXPECT_TRUE(r.OutHas("Firmware ready: 6016 bytes")) << r;
    EXPECT_TRUE(TempIsEmpty()) << "the private copy of the firmware is left behind";
}

TEST_F(Fleet, AllUpdatesEveryDeviceThatAnswersAndLeavesTheSilentLineAlone) {
    DeviceSim first({});
    DeviceSim second({});
    Pty silent;
    silent.ReleaseSlave();
    const std::string pex = WritePex("sample.pex", flashrun::SampleRecords());
    const std::string ports = first.Path() + "," + silent.Path() + "," + second.Path();
    Started s = Start({"--all", "--file", pex, "--passphrase", kPassphrase}, ports, PrivateTemp());
    const RunResult r = Finish(s);

    EXPECT_TRUE(r.Exited(0)) << r;
    const std::vector<std::uint8_t> expected = flashrun::ExpectedImage(flashrun::SampleRecords());
    for (DeviceSim* d : {&first, &second}) {
        EXPECT_EQ(d->Wait(10s), DeviceSim::kOk) << d->Log();
        EXPECT_TRUE(d->ReceivedImage() == expected);
        EXPECT_NE(SummaryRow(r, d->Path()).find("completed"), std::string::npos) << r;
        EXPECT_TRUE(r.OutHas("  " + d->Path() + ": device answered\n")) << r;
    }
    EXPECT_TRUE(r.OutHas("  " + silent.Path() + ": no answer\n")) << r;
    EXPECT_EQ(SummaryRow(r, silent.Path()), "") << "the silent line is no device" << r;
    // It got the probe and nothing after it: no bootloader entry.
    silent.Poll();
    EXPECT_EQ(silent.Received(), "$#\r\n");
    EXPECT_TRUE(TempIsEmpty());
}

TEST_F(Fleet, AllWithNoDeviceFails) {
    Pty silent;
    silent.ReleaseSlave();
    const std::string pex = WritePex("sample.pex", flashrun::SampleRecords());
    const RunResult r = Run({"--all", "--file", pex, "--passphrase", kPassphrase}, silent.Path());
    EXPECT_TRUE(r.Exited(1)) << r;
    EXPECT_TRUE(r.ErrHas("quenmar-flash: no device answered on the serial ports")) << r;
}

TEST_F(Fleet, BadFirmwareIsRefusedOnceBeforeAnyDevice) {
    DeviceSim a({});
    DeviceSim b({});
    const std::string pex = WritePex("sample.pex", flashrun::SampleRecords());
    const RunResult r = Run({"--file", pex, "--passphrase", "not-the-one", "--port", a.Path(), "--port", b.Path()}, "");
    EXPECT_TRUE(r.Exited(1)) << r;
    EXPECT_TRUE(r.ErrHas("quenmar-flash: Error detect in update file.")) << r;
    EXPECT_FALSE(r.OutHas("Updating")) << r;
}

// With the maker's key the fleet checks the signature once, and each device's run checks the
// bytes it loads again: a signed file reaches every device, an unsigned one none.
TEST_F(Fleet, SignedFirmwareReachesEveryDeviceAndUnsignedNone) {
    const testsupport::MinisignKey maker(dir_, "maker");
    const std::string pex = WritePex("sample.pex", flashrun::SampleRecords());
    {
        DeviceSim a({});
        DeviceSim b({});
        const RunResult r = Run({"--file", pex, "--passphrase", kPassphrase, "--public-key",
                                 maker.publicKey, "--port", a.Path(), "--port", b.Path()},
                                "");
        EXPECT_TRUE(r.Exited(1)) << r;
        EXPECT_TRUE(r.ErrHas("quenmar-flash: Signature check: the firmware file is not signed"))
            << r;
        EXPECT_FALSE(r.OutHas("Updating")) << r;
    }
    maker.Sign(pex, "version 2.4.1");
    DeviceSim a({});
    DeviceSim b({});
    Started s = Start({"--file", pex, "--passphrase", kPassphrase, "--public-key",
                       maker.publicKey, "--port", a.Path(), "--port", b.Path(), "--json"},
                      "", PrivateTemp());
    const RunResult r = Finish(s);
    EXPECT_TRUE(r.Exited(0)) << r;
    // Standard output holds JSON lines alone, each naming its port (the summary, every device's).
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(line.rfind("{\"", 0) == 0 && line.back() == '}') << line;
        EXPECT_NE(line.find("\"port\":\"/"), std::string::npos) << line;
    }
    for (DeviceSim* d : {&a, &b}) {
        EXPECT_EQ(d->Wait(10s), DeviceSim::kOk) << d->Log();
        EXPECT_TRUE(d->ReceivedImage() == flashrun::ExpectedImage(flashrun::SampleRecords()));
        // Each run's firmware line carries the signed comment and its own port.
        EXPECT_TRUE(r.OutHas("\"origin_checked\":true,\"port\":\"" + d->Path() +
                             "\",\"trusted_comment\":\"version 2.4.1\"}"))
            << r;
    }
    EXPECT_TRUE(TempIsEmpty());
}

// A device that never answers is served at the fixed pace: sent, but not confirmed. With the other
// one completed, that is the only shortfall: exit 3, and the JSON names each device's outcome.
TEST_F(Fleet, CompletedAndUnconfirmedEndsWithThreeUnderJson) {
    DeviceSim answering({});
    DeviceSim silent({"--silent"});
    const std::string pex = WritePex("sample.pex", flashrun::SampleRecords());
    Started s = Start({"--json", "--file", pex, "--passphrase", kPassphrase, "--port",
                       answering.Path(), "--port", silent.Path()},
                      "", PrivateTemp());
    const RunResult r = Finish(s);

    EXPECT_TRUE(r.Exited(3)) << r;
    EXPECT_EQ(answering.Wait(10s), DeviceSim::kOk) << answering.Log();
    const std::size_t summary = r.out.find("{\"devices\":[");
    ASSERT_NE(summary, std::string::npos) << r;
    const std::string line = r.out.substr(summary, r.out.find('\n', summary) - summary);
    EXPECT_NE(line.find("\"event\":\"fleet_outcome\",\"exit\":3}"), std::string::npos) << line;
    const std::size_t first = line.find("\"port\":\"" + answering.Path() + "\"");
    const std::size_t second = line.find("\"port\":\"" + silent.Path() + "\"");
    ASSERT_NE(first, std::string::npos) << line;
    ASSERT_NE(second, std::string::npos) << line;
    // Each device's object: its fields in name order, "status" after "port".
    EXPECT_EQ(line.find("\"status\":\"completed\"", first), line.find("\"status\"", first)) << line;
    EXPECT_EQ(line.find("\"status\":\"unconfirmed\"", second), line.find("\"status\"", second))
        << line;
    EXPECT_TRUE(r.ErrHas("1 of 2 devices did not complete: " + silent.Path() + " (unconfirmed)"))
        << r;
}

TEST_F(Fleet, SigintMidTransferStopsEveryDeviceWithCanCan) {
    std::vector<std::unique_ptr<DeviceSim>> devices;
    for (int i = 0; i < 3; ++i)
        devices.push_back(std::make_unique<DeviceSim>(std::vector<std::string>{"--ack-delay", "60"}));
    const std::string pex = WritePex("sample.pex", flashrun::SampleRecords());
    std::vector<std::string> args{"--file", pex, "--passphrase", kPassphrase};
    for (const auto& d : devices) args.insert(args.end(), {"--port", d->Path()});
    Started s = Start(args, "", PrivateTemp());
    // Every device in its transfer: its 10 % line has come.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto allTransferring = [&] {
        const std::string out = s.Out();
        for (const auto& d : devices)
            if (out.find(d->Path() + ":  10%") == std::string::npos) return false;
        return true;
    };
    while (!allTransferring() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(allTransferring()) << s.Out();
    ASSERT_TRUE(s.tool->Signal(SIGINT));
    const RunResult r = Finish(s);

    EXPECT_TRUE(r.Exited(130)) << r;
    for (const auto& d : devices) {
        SCOPED_TRACE(d->Path());
        EXPECT_EQ(d->Wait(10s), DeviceSim::kCancelled) << d->Log();
        EXPECT_NE(d->Log().find("CAN CAN received"), std::string::npos) << d->Log();
        EXPECT_NE(SummaryRow(r, d->Path()).find("stopped"), std::string::npos) << r;
    }
    EXPECT_TRUE(r.ErrHas("stopped by SIGINT")) << r;
    EXPECT_TRUE(TempIsEmpty());
}

}  // namespace
