// Two update runs side by side in one process: two windows, each with its own engine and its own
// simulated device. Nothing of a run is shared: one is stopped in its transfer while the other
// completes, and each window ends its own message loop.
#include <memory>
#include <vector>

#include "serial_window.h"

namespace {

namespace update = quenmar::update;

// What one window's events said, in order.
struct Heard {
    std::vector<std::string> found;  // DeviceFound ports
    int blocks = 0;                  // BlockSent events
    int lastSent = 0;                // the last BlockSent's count of blocks sent
    std::vector<update::OutcomeKind> outcomes;
};

std::vector<std::uint8_t> Image(int blocks, int seed) {
    std::vector<std::uint8_t> image(static_cast<std::size_t>(blocks) * 128);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * static_cast<std::size_t>(seed) + i / 128);
    return image;
}

class TwoRunsTest : public WindowTest {
  protected:
    // A window whose search lists `port`, answered by `ui`.
    std::unique_ptr<TForm_Base> Window(const std::string& port, ScriptedUi& boxes, Heard& heard) {
        setenv("QUENMAR_SERIAL_PORTS", port.c_str(), 1);
        std::unique_ptr<TForm_Base> w(CreateForm(
            {"k7p3&", "127.0.0.1:1"},
            [&heard](const update::Event& e) {
                if (const auto* found = std::get_if<update::DeviceFound>(&e))
                    heard.found.push_back(found->port);
                if (const auto* sent = std::get_if<update::BlockSent>(&e)) {
                    ++heard.blocks;
                    heard.lastSent = sent->sent;
                }
                if (const auto* outcome = std::get_if<update::RunResult>(&e))
                    heard.outcomes.push_back(outcome->kind);
            },
            &boxes));
        w->show();
        // The window lists its ports on the engine's thread as it opens: the next window's name
        // goes into the environment once this one has its list.
        EXPECT_TRUE(PumpUntil([&] { return w->Prepared(); }));
        return w;
    }
    void TearDown() override {
        unsetenv("QUENMAR_SERIAL_PORTS");
        WindowTest::TearDown();
    }
};

TEST_F(TwoRunsTest, OneStoppedMidTransferTheOtherCompletesAndEachEndsItsOwnLoop) {
    DeviceSim simA({"--answer-delay", "100"});
    DeviceSim simB({"--answer-delay", "100"});
    ScriptedUi uiA, uiB;
    Heard heardA, heardB;
    std::unique_ptr<TForm_Base> a = Window(simA.Path(), uiA, heardA);
    std::unique_ptr<TForm_Base> b = Window(simB.Path(), uiB, heardB);
    const std::vector<std::uint8_t> imageA = Image(30, 7);
    const std::vector<std::uint8_t> imageB = Image(12, 11);

    // A is closed (and the question answered "Yes") once its third block is through.
    QObject::connect(a->ColorProgress_Update, &TColorProgress::changed, [&](int progress, int) {
        if (progress == 3) a->close();
    });
    a->StartWithImage(imageA);
    b->StartWithImage(imageB);

    // A's own loop ends with A; B goes on.
    toolkit::RunMessageLoop([&] { return a->TerminateRequested(); });
    EXPECT_FALSE(b->TerminateRequested());
    // B's loop ends when B's run has ended.
    ASSERT_TRUE(PumpUntil([&] { return a->RunEnded(); }, 5000ms)) << simA.Log();
    toolkit::RunMessageLoop([&] { return b->TerminateRequested(); });
    ASSERT_TRUE(PumpUntil([&] { return b->RunEnded(); }, 5000ms)) << simB.Log();

    EXPECT_EQ(uiA.questions, QStringList{kCloseDuringTransferText});
    EXPECT_TRUE(uiA.messages.isEmpty());
    EXPECT_EQ(heardA.outcomes, std::vector{update::OutcomeKind::Stopped});
    EXPECT_EQ(heardB.outcomes, std::vector{update::OutcomeKind::Completed});
    EXPECT_EQ(heardA.found, std::vector{simA.Path()});
    EXPECT_EQ(heardB.found, std::vector{simB.Path()});
    EXPECT_EQ(heardB.blocks, 12);
    EXPECT_EQ(heardB.lastSent, 12);  // every block of B, in order: block 13 would be next
    EXPECT_EQ(b->Label_Message->Caption(), "Success !");
    EXPECT_EQ(uiB.messages, QStringList{"Update completed !"});
    EXPECT_TRUE(uiB.questions.isEmpty());

    EXPECT_EQ(simA.Wait(5000ms), DeviceSim::kCancelled) << simA.Log();
    EXPECT_NE(simA.Log().find("CAN CAN received"), std::string::npos) << simA.Log();
    std::vector<std::uint8_t> none;
    EXPECT_FALSE(simA.Received(none));
    ASSERT_EQ(simB.Wait(5000ms), DeviceSim::kOk) << simB.Log();
    std::vector<std::uint8_t> received;
    ASSERT_TRUE(simB.Received(received));
    EXPECT_EQ(received, imageB);
}

}  // namespace
