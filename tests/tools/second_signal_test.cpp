// A second stop signal while the transfer is still going: quenmar-flash gives the clean-up one
// second, then writes the JSON outcome from the program's thread while the engine's thread may
// still be writing its lines. The outcome must be one whole line, the last one. Runs under
// ThreadSanitizer too (label tsan), which watches the writer's state between the two threads.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "flash_run.h"
#include "support/device_sim.h"

namespace {

using flashrun::kPassphrase;
using flashrun::RunResult;
using nlohmann::json;
using namespace std::chrono_literals;

class SecondSignal : public flashrun::FlashRun {};

TEST_F(SecondSignal, DuringATransferEndsWithOneOutcomeLineLast) {
    // Each answer 3 s late: after the first signal the transfer waits for its block's answer, so
    // the run is still going when the second signal's second is up.
    DeviceSim device({"--ack-delay", "3000"});
    const std::string pex = WritePex("sample.pex", flashrun::SampleRecords());
    Started run = Start({"--json", "--port", device.Path(), "--file", pex, "--passphrase", kPassphrase},
                        "");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (run.Out().find("\"event\":\"block\"") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(run.Out().find("\"event\":\"block\""), std::string::npos) << run.Out();
    ASSERT_TRUE(run.tool->Signal(SIGINT));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(run.tool->Signal(SIGINT));
    const RunResult r = Finish(run, 30s);

    EXPECT_TRUE(r.Exited(128 + SIGINT)) << r;
    std::vector<json> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        json j = json::parse(line, nullptr, false);
        ASSERT_TRUE(j.is_object()) << "a cut or mixed line: " << line << r;
        lines.push_back(std::move(j));
    }
    ASSERT_FALSE(lines.empty()) << r;
    int outcomes = 0;
    for (const json& j : lines) outcomes += j.value("event", "") == "outcome" ? 1 : 0;
    EXPECT_EQ(outcomes, 1) << r;
    const json& last = lines.back();
    EXPECT_EQ(last["event"], "outcome") << r;
    EXPECT_EQ(last["status"], "stopped") << r;
    EXPECT_EQ(last["stage"], "transfer") << r;
    EXPECT_EQ(last["exit"], 128 + SIGINT) << r;
    EXPECT_EQ(last["port"], device.Path()) << r;
    EXPECT_GE(last["blocks"].get<int>(), 1) << r;
    EXPECT_EQ(last["blocks_total"], 47) << r;
}

}  // namespace
