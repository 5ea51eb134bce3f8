// Two update runs side by side in one process: two windows, each with its own simulated device.
// Each run keeps its own state and its own events, and both complete.
#include <memory>
#include <vector>

#include "serial_window.h"

namespace {

namespace update = quenmar::update;

// What one window's events said, in order.
struct Heard {
    std::vector<std::string> found;  // DeviceFound ports
    int blocks = 0;                  // BlockSent events
    std::vector<update::OutcomeKind> outcomes;
};

class TwoRunsTest : public WindowTest {
  protected:
    // A window whose search lists `port`, with an image of `blocks` blocks drawn from `seed`.
    std::unique_ptr<TForm_Base> Window(const std::string& port, int blocks, int seed,
                                       Heard& heard) {
        setenv("QUENMAR_SERIAL_PORTS", port.c_str(), 1);
        std::unique_ptr<TForm_Base> w(
            CreateForm({"k7p3&", "127.0.0.1:1"}, [&heard](const update::Event& e) {
                if (const auto* found = std::get_if<update::DeviceFound>(&e))
                    heard.found.push_back(found->port);
                if (std::holds_alternative<update::BlockSent>(e)) ++heard.blocks;
                if (const auto* outcome = std::get_if<update::Outcome>(&e))
                    heard.outcomes.push_back(outcome->kind);
            }));
        w->Run.ImageSize = static_cast<std::int64_t>(blocks) * 128;
        for (std::int64_t i = 0; i < w->Run.ImageSize; ++i)
            w->Run.Image[static_cast<std::size_t>(i)] =
                static_cast<std::uint8_t>(i * seed + i / 128);
        w->show();
        return w;
    }
    void TearDown() override {
        unsetenv("QUENMAR_SERIAL_PORTS");
        WindowTest::TearDown();
    }
};

TEST_F(TwoRunsTest, CompleteSideBySideAndShareNothing) {
    DeviceSim simA({});
    DeviceSim simB({});
    Heard heardA, heardB;
    std::unique_ptr<TForm_Base> a = Window(simA.Path(), 3, 7, heardA);
    std::unique_ptr<TForm_Base> b = Window(simB.Path(), 5, 11, heardB);
    ASSERT_NE(a->Run.Image.data(), b->Run.Image.data());

    // Both searches start; their ticks and packets interleave on the one GUI thread.
    a->Run.Step = 3;
    a->RunStep();
    b->Run.Step = 3;
    b->RunStep();
    ASSERT_TRUE(
        PumpUntil([&] { return !heardA.outcomes.empty() && !heardB.outcomes.empty(); }, 30000ms))
        << "A: " << simA.Log() << "\nB: " << simB.Log();

    EXPECT_EQ(heardA.outcomes, std::vector{update::OutcomeKind::Completed});
    EXPECT_EQ(heardB.outcomes, std::vector{update::OutcomeKind::Completed});
    EXPECT_EQ(heardA.found, std::vector{simA.Path()});
    EXPECT_EQ(heardB.found, std::vector{simB.Path()});
    EXPECT_EQ(heardA.blocks, 3);
    EXPECT_EQ(heardB.blocks, 5);
    EXPECT_EQ(a->Run.BlockNumber, 4);
    EXPECT_EQ(b->Run.BlockNumber, 6);
    EXPECT_EQ(a->Run.ScanPasses, 0);
    EXPECT_EQ(b->Run.ScanPasses, 0);
    EXPECT_EQ(a->Label_Message->Caption(), "Success !");
    EXPECT_EQ(b->Label_Message->Caption(), "Success !");
    EXPECT_EQ(ui.messages, (QStringList{"Update completed !", "Update completed !"}));

    for (auto [sim, w] : {std::pair{&simA, a.get()}, std::pair{&simB, b.get()}}) {
        ASSERT_EQ(sim->Wait(5000ms), DeviceSim::kOk) << sim->Log();
        std::vector<std::uint8_t> received;
        ASSERT_TRUE(sim->Received(received));
        EXPECT_EQ(received, std::vector<std::uint8_t>(w->Run.Image.begin(),
                                                      w->Run.Image.begin() + w->Run.ImageSize));
    }
}

}  // namespace
