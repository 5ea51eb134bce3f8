// quenmar-flash --json against the device simulator: every line of standard output is one JSON
// object, in the order of the run, and the last one is the outcome with the exit status.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "flash_run.h"
#include "support/device_sim.h"
#include "support/pty.h"

namespace {

using flashrun::kPassphrase;
using flashrun::RunResult;
using nlohmann::json;
using namespace std::chrono_literals;

// Every line parsed; a line that is no JSON object fails the test.
std::vector<json> Lines(const RunResult& r) {
    std::vector<json> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        json j = json::parse(line, nullptr, false);
        EXPECT_TRUE(j.is_object() && j.contains("event")) << "not an event line: " << line << r;
        if (j.is_object()) lines.push_back(std::move(j));
    }
    EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << "last line cut" << r;
    return lines;
}

std::vector<json> Events(const std::vector<json>& lines, const std::string& name) {
    std::vector<json> found;
    for (const json& j : lines)
        if (j.value("event", "") == name) found.push_back(j);
    return found;
}

// Index of the first line with this event; lines.size() when none.
std::size_t First(const std::vector<json>& lines, const std::string& name) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].value("event", "") == name) return i;
    return lines.size();
}

// Index of the first "port" line about `port`; lines.size() when none. The start-up scan may
// report other ports of the machine (ones it could not open) before the named one.
std::size_t FirstPortLine(const std::vector<json>& lines, const std::string& port) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].value("event", "") == "port" && lines[i].value("port", "") == port) return i;
    return lines.size();
}

class FlashJson : public flashrun::FlashRun {};

TEST_F(FlashJson, CompleteUpdateGivesTheEventsInOrder) {
    DeviceSim device({});
    const std::string pex = WritePex("sample.pex", flashrun::SampleRecords());
    const RunResult r = Run({"--json", "--port", device.Path(), "--file", pex, "--passphrase", kPassphrase}, "");
    ASSERT_TRUE(r.Exited(0)) << r;
    const std::vector<json> lines = Lines(r);
    ASSERT_FALSE(lines.empty()) << r;

    // Steps 2, 3, 4 with the panels' captions, in order. (On a named port the device's late
    // answer to the probe enters step 4 a second time, as in the window.)
    const std::vector<json> steps = Events(lines, "step");
    ASSERT_GE(steps.size(), 3u) << r;
    const std::map<int, std::string> titles{
        {2, "2 - Firmware file"}, {3, "3 -  Device detect"}, {4, "4 - Device Firmware update"}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const int step = steps[i]["step"];
        EXPECT_EQ(step, std::min<int>(static_cast<int>(i) + 2, 4)) << r;
        EXPECT_EQ(steps[i]["title"], titles.at(step));
    }
    EXPECT_EQ(Events(lines, "firmware").at(0)["bytes"], 6016);
    EXPECT_EQ(Events(lines, "firmware").at(0)["file"], pex);
    const std::size_t portLine = FirstPortLine(lines, device.Path());
    ASSERT_LT(portLine, lines.size()) << r;
    EXPECT_EQ(lines[portLine]["result"], "opened");
    EXPECT_EQ(Events(lines, "bootloader").at(0)["port"], device.Path());
    EXPECT_FALSE(Events(lines, "poll").empty()) << r;
    const json transfer = Events(lines, "transfer").at(0);
    EXPECT_EQ(transfer["blocks"], 47);
    EXPECT_EQ(transfer["bytes"], 6016);
    EXPECT_EQ(transfer["port"], device.Path());
    // Every block once, counting up, after the transfer line.
    const std::vector<json> blocks = Events(lines, "block");
    ASSERT_EQ(blocks.size(), 47u) << r;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i]["block"], i + 1);
        EXPECT_EQ(blocks[i]["blocks"], 47);
    }
    EXPECT_LT(First(lines, "step"), First(lines, "firmware"));
    EXPECT_LT(First(lines, "firmware"), portLine);
    EXPECT_LT(portLine, First(lines, "bootloader"));
    EXPECT_LT(First(lines, "bootloader"), First(lines, "transfer"));
    EXPECT_LT(First(lines, "transfer"), First(lines, "block"));
    bool loaderLog = false;
    for (const json& log : Events(lines, "log")) loaderLog = loaderLog || log["text"] == "> BufferSize :  6016";
    EXPECT_TRUE(loaderLog) << r;

    const json& outcome = lines.back();
    EXPECT_EQ(outcome["event"], "outcome");
    EXPECT_EQ(outcome["status"], "completed");
    EXPECT_EQ(outcome["reason"], "");
    EXPECT_EQ(outcome["stage"], "transfer");
    EXPECT_EQ(outcome["port"], device.Path());
    EXPECT_EQ(outcome["blocks"], 47);
    EXPECT_EQ(outcome["bytes"], 6016);
    EXPECT_EQ(outcome["exit"], 0);
    EXPECT_TRUE(outcome["seconds"].is_number() && outcome["seconds"].get<double>() > 0);
    EXPECT_EQ(Events(lines, "outcome").size(), 1u);

    EXPECT_EQ(device.Wait(10s), DeviceSim::kOk) << device.Log();
    EXPECT_TRUE(device.ReceivedImage() == flashrun::ExpectedImage(flashrun::SampleRecords()));
}

// With a named port nothing else is opened, the bootloader is entered once, and every line names
// the device's port, so the lines of several devices can share one stream.
TEST_F(FlashJson, NamedPortLinesAllNameItAndStepFourRunsOnce) {
    DeviceSim device({});
    DeviceSim other({});  // listed for the search, must stay untouched
    const std::string pex = WritePex("sample.pex", flashrun::SampleRecords());
    const RunResult r = Run(
        {"--json", "--port", device.Path(), "--file", pex, "--passphrase", kPassphrase}, other.Path());
    ASSERT_TRUE(r.Exited(0)) << r;
    const std::vector<json> lines = Lines(r);
    ASSERT_FALSE(lines.empty()) << r;
    for (const json& line : lines) EXPECT_EQ(line.value("port", ""), device.Path()) << line.dump();
    EXPECT_EQ(Events(lines, "step").size(), 3u) << r;
    EXPECT_EQ(Events(lines, "bootloader").size(), 1u) << r;
}

// A usage error under --json still ends with an outcome line (and exit 2).
TEST_F(FlashJson, UsageErrorGivesAnOutcomeLine) {
    const RunResult r = Run({"--json", "--no-such-option"}, "");
    ASSERT_TRUE(r.Exited(2)) << r;
    const std::vector<json> lines = Lines(r);
    ASSERT_EQ(lines.size(), 1u) << r;
    EXPECT_EQ(lines[0]["event"], "outcome");
    EXPECT_EQ(lines[0]["status"], "failed");
    EXPECT_EQ(lines[0]["stage"], "usage");
    EXPECT_EQ(lines[0]["exit"], 2);
}

// Runs that fail: the outcome names the stage and the reason, "exit" is the exit status, and
// standard output still holds nothing but event lines.
struct FailCase {
    const char* name;
    enum Kind { kRefusedBlocks, kNoDeviceAnswers, kWrongPassphrase } kind;
    const char* stage;
    const char* reasonPart;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FlashJsonFail : public FlashJson, public testing::WithParamInterface<FailCase> {};

TEST_P(FlashJsonFail, OutcomeSaysWhereAndWhy) {
    const FailCase& c = GetParam();
    const std::string pex = WritePex("sample.pex", flashrun::SampleRecords());
    std::unique_ptr<DeviceSim> device;
    std::unique_ptr<Pty> silent;
    std::vector<std::string> args{"--json", "--file", pex};
    std::string ports;
    args.insert(args.end(), {"--passphrase", c.kind == FailCase::kWrongPassphrase ? "not-the-one" : kPassphrase});
    if (c.kind == FailCase::kNoDeviceAnswers) {
        silent = std::make_unique<Pty>();
        silent->ReleaseSlave();
        ports = silent->Path();
    } else {
        device = std::make_unique<DeviceSim>(std::vector<std::string>{"--nak-always"});
        args.insert(args.end(), {"--port", device->Path()});
    }
    const RunResult r = Run(args, ports);
    EXPECT_TRUE(r.Exited(1)) << r;
    const std::vector<json> lines = Lines(r);
    ASSERT_FALSE(lines.empty()) << r;
    const json& outcome = lines.back();
    EXPECT_EQ(outcome["event"], "outcome");
    EXPECT_EQ(outcome["status"], "failed");
    EXPECT_EQ(outcome["stage"], c.stage);
    EXPECT_EQ(outcome["exit"], 1);
    EXPECT_NE(outcome["reason"].get<std::string>().find(c.reasonPart), std::string::npos) << outcome.dump();
    EXPECT_FALSE(r.OutHas("Update completed !")) << r;
    EXPECT_TRUE(r.ErrHas("quenmar-flash: ")) << "standard error keeps its diagnostics" << r;
    if (c.kind == FailCase::kNoDeviceAnswers) {
        const json gaveUp = Events(lines, "search_gave_up").at(0);
        EXPECT_EQ(gaveUp["outcomes"][ports], "no answer") << gaveUp.dump();
        int probes = 0;
        for (const json& p : Events(lines, "port")) probes += p["port"] == ports ? 1 : 0;
        EXPECT_EQ(probes, 3) << "one probe a pass" << r;
        EXPECT_FALSE(outcome.contains("port")) << outcome.dump();
    }
    if (c.kind == FailCase::kRefusedBlocks) {
        EXPECT_EQ(outcome["port"], device->Path());
        EXPECT_EQ(outcome["blocks"], 0);
    }
    if (c.kind == FailCase::kWrongPassphrase) {
        EXPECT_TRUE(Events(lines, "transfer").empty()) << r;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashJsonFail,
    testing::Values(FailCase{"refused_blocks", FailCase::kRefusedBlocks, "transfer", "Block 1 refused"},
                    FailCase{"no_device_answers", FailCase::kNoDeviceAnswers, "search",
                             "no device answered on the serial ports"},
                    FailCase{"wrong_passphrase", FailCase::kWrongPassphrase, "firmware",
                             "Error detect in update file."}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
