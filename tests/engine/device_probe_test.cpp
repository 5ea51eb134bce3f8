// The one detection probe: what it writes on the line, how the reply is told from other input
// (however the reads cut it), and the whole probe of a port against real simulated devices.
#include "engine/device_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/device_sim.h"
#include "support/pty.h"

namespace engine = quenmar::engine;
namespace update = quenmar::update;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The packets TakePackets passes on for `chunks`, stopping at the reply as a search does.
struct FramingCase {
    const char* name;
    std::vector<std::string> chunks;
    bool answered;
    std::vector<std::string> others;  // the packets before the reply, in order
};

class ProbeReplyFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ProbeReplyFraming, FindsTheReplyWhereverTheReadsCutIt) {
    const FramingCase& c = GetParam();
    TFramingState state;
    std::vector<std::string> others;
    bool answered = false;
    for (const std::string& chunk : c.chunks) {
        answered = engine::TakePackets(state, chunk, engine::ProbeReplyFraming(),
                                       [&](const std::string& packet) {
                                           if (engine::IsProbeReply(packet)) return true;
                                           others.push_back(packet);
                                           return false;
                                       });
        if (answered) break;
    }
    EXPECT_EQ(answered, c.answered);
    EXPECT_EQ(others, c.others);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeReplyFraming,
    ::testing::Values(FramingCase{"Whole", {"##%"}, true, {}},
                      FramingCase{"OneByteAtATime", {"#", "#", "%"}, true, {}},
                      FramingCase{"JunkBefore", {"\x01zz", "q##%"}, true, {}},
                      // A packet of other content is no reply, and the one after it still counts.
                      FramingCase{"OtherPacketFirst", {"#C%##", "%"}, true, {"C"}},
                      // An empty packet is not passed on.
                      FramingCase{"EmptyPacketThenReply", {"#%##%"}, true, {}},
                      FramingCase{"StopMissing", {"##", "x"}, false, {}},
                      FramingCase{"ContentNotTheReply", {"#ok%", "#%"}, false, {"ok"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StartProbe, WritesTheProbeOnlyWhereCtsAllowsOrWhenNotAsked) {
    for (const bool checkCts : {true, false}) {
        Pty device;
        TSerialDeviceLine line;
        // A pseudo-terminal has no modem lines: CTS reads as on.
        EXPECT_EQ(engine::StartProbe(line, device.Path(), checkCts),
                  checkCts ? update::PortResult::Probed : update::PortResult::Opened);
        EXPECT_TRUE(line.IsOpen());
        EXPECT_EQ(device.Read(4, 2s), "$#\r\n");
        engine::SendProbe(line);
        EXPECT_EQ(device.Read(4, 2s), "$#\r\n");
    }
}

TEST(StartProbe, APortThatDoesNotOpenSaysWhy) {
    TSerialDeviceLine line;
    EXPECT_EQ(engine::StartProbe(line, "/dev/quenmar-no-such-port", true),
              update::PortResult::OpenFailed);
    const update::PortTried tried =
        engine::OpenFailure("/dev/quenmar-no-such-port", 2, line.OpenError());
    EXPECT_EQ(tried.result, update::PortResult::OpenFailed);
    EXPECT_EQ(tried.pass, 2);
    EXPECT_EQ(tried.cause, TOpenCause::NotFound);
    EXPECT_FALSE(tried.error.empty());
    // A line that gave no error still names the failure.
    EXPECT_EQ(engine::OpenFailure("x", 1, TOpenError{}).error, "could not open");
}

struct PortCase {
    const char* name;
    std::vector<std::string> simOptions;  // empty name: no simulator, a port that does not exist
    bool answered;
    const char* outcome;  // "" : why the port did not open (any text)
};

class ProbeOnePort : public ::testing::TestWithParam<PortCase> {};

TEST_P(ProbeOnePort, AnswersWithTheOutcome) {
    const PortCase& c = GetParam();
    std::unique_ptr<DeviceSim> sim;
    std::string port = "/dev/quenmar-no-such-port";
    if (std::string(c.name) != "NoSuchPort") {
        sim = std::make_unique<DeviceSim>(c.simOptions);
        port = sim->Path();
    }
    std::string outcome;
    EXPECT_EQ(engine::ProbePort(port, 1, nullptr, outcome), c.answered);
    if (*c.outcome != '\0') {
        EXPECT_EQ(outcome, c.outcome);
    } else {
        EXPECT_NE(outcome, "no answer");
        EXPECT_FALSE(outcome.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Devices, ProbeOnePort,
    ::testing::Values(PortCase{"Answering", {}, true, "device answered"},
                      PortCase{"JunkBeforeTheReply", {"--junk"}, true, "device answered"},
                      PortCase{"Silent", {"--no-probe-answer"}, false, "no answer"},
                      PortCase{"NoSuchPort", {}, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProbePort, AStopEndsTheWaitsUnanswered) {
    DeviceSim silent({"--no-probe-answer"});
    std::atomic<bool> stop{false};
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(300ms);
        stop.store(true);
    });
    std::string outcome;
    const auto start = Clock::now();
    // Three ticks would take 1.5 s; the stop comes after 0.3 s.
    EXPECT_FALSE(engine::ProbePort(
        silent.Path(), 3, [&stop] { return stop.load(); }, outcome));
    stopper.join();
    EXPECT_LT(Clock::now() - start, 1200ms);
    EXPECT_EQ(outcome, "no answer");
}

}  // namespace
