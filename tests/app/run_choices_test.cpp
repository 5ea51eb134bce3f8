// A question the engine asks a person (a port by hand, a firmware choice) ends with the run's
// stop: Engine::Stop alone ends it, the view does not have to withdraw it.
#include "app/run_choices.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/temp_dir.h"

namespace update = quenmar::update;
namespace engine = quenmar::engine;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A loopback port nothing listens on: a download there is refused at once.
int ClosedPort() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

struct QuestionCase {
    const char* name;
    bool download;  // the firmware question after a refused download; else a port by hand
};

void PrintTo(const QuestionCase& c, std::ostream* os) { *os << c.name; }

class QuestionStop : public ::testing::TestWithParam<QuestionCase> {
  protected:
    void SetUp() override { setenv("HOME", home_.Path().c_str(), 1); }
    TempDir home_;
};

TEST_P(QuestionStop, EndsWithTheRun) {
    std::atomic<bool> asked{false};
    std::atomic<int> boxes{0};
    // The window's side, without a window: what is shown is noted, no click ever comes.
    TRunChoices choices([](std::function<void()> call) { call(); },
                        TRunChoices::Requests{[&] { asked = true; },
                                              [&](const std::vector<std::string>&) { asked = true; },
                                              [&](const update::RunResult&) { ++boxes; }});
    engine::EngineConfig config;
    config.passphrase = "pass";
    engine::Engine* run = nullptr;
    std::unique_ptr<engine::Engine> owner;
    if (GetParam().download) {
        config.inputs.firmware.serverHost = "127.0.0.1:" + std::to_string(ClosedPort());
        owner = std::make_unique<engine::Engine>(config, choices, nullptr);
        run = owner.get();
        run->Start();
    } else {
        config.inputs.port = home_.File("no-such-port");
        owner = std::make_unique<engine::Engine>(config, choices, nullptr);
        run = owner.get();
        run->StartWithImage(std::vector<std::uint8_t>(128, 0xFF), 128);
    }
    const auto limit = Clock::now() + 15s;
    while (!asked && Clock::now() < limit) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(asked) << "no question came";
    std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(run->Finished()) << "the run went on without an answer";

    const auto from = Clock::now();
    run->Stop();
    ASSERT_TRUE(run->Wait(2s)) << "the question held the stop";
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from);
    std::printf("the question ended %lld ms after the stop\n", static_cast<long long>(took.count()));
    EXPECT_EQ(run->Result().kind, update::OutcomeKind::Stopped);
    EXPECT_EQ(run->Result().cause, update::Cause::StopRequested);
    EXPECT_EQ(boxes.load(), GetParam().download ? 1 : 0) << "the refused download's box";
}

INSTANTIATE_TEST_SUITE_P(Questions, QuestionStop,
                         ::testing::Values(QuestionCase{"port_by_hand", false},
                                           QuestionCase{"firmware_choice", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
