// The toolkit layer: progress bar rules, the error box and the message loop's end.
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <functional>
#include <stdexcept>

#include "app/color_progress.h"
#include "window_fixture.h"

namespace {

// One row per bar: the widget width, the max and progress fed in, then the stored progress,
// percent and fill width expected after clamping.
struct ProgressCase {
    int width, max, progress;
    int storedProgress, percent, fill;
};

TEST(ColorProgressTest, ClampsAndDrawsTheShownPercentage) {
    TestApp();
    const ProgressCase cases[] = {
        {228, 8, 2, 2, 25, 56},       // the design's example: 25% fills 56 of 224 inner pixels
        {228, 8, 9, 8, 100, 224},     // above MaxValue shows 100%
        {228, 8, -3, 0, 0, 0},        // below MinValue shows 0%
        {228, 3, 1, 1, 33, 73},       // cut towards zero
        {228, 0, 0, 0, 0, 0},         // no port or no block: 0% without failing
        {228, 0, 5, 0, 0, 0},
        {228, 514, 514, 514, 100, 224},
    };
    // A new bar for each row, so no row's progress or max carries over into the next.
    for (const auto& c : cases) {
        TColorProgress bar;
        bar.resize(c.width, 16);
        bar.SetMaxValue(c.max);
        bar.SetProgress(c.progress);
        // The max/progress pair is streamed so that a failing row can be told apart from the
        // others.
        EXPECT_EQ(bar.Progress(), c.storedProgress) << c.max << "/" << c.progress;
        EXPECT_EQ(bar.Percent(), c.percent) << c.max << "/" << c.progress;
        // The fill follows the shown percent, not the exact fraction: for max 3 and progress 1,
        // the percent is 100/3 cut to 33, and 224*33/100 = 73.92 is cut to 73. The exact fraction
        // 224/3 would give 74.
        EXPECT_EQ(bar.FillWidth(), c.fill) << c.max << "/" << c.progress;
        // grab() paints the widget into a pixmap, so even rows with max 0 go through a full paint.
        EXPECT_FALSE(bar.grab().isNull());  // painting must not fail
    }
}

TEST(ColorProgressTest, PaintsTheFillInItsForeColour) {
    TestApp();
    TColorProgress bar;
    bar.resize(228, 16);
    bar.ForeColor = QColor(107, 219, 91);
    bar.SetMaxValue(8);
    bar.SetProgress(2);
    const QImage img = bar.grab().toImage();
    // The inner area starts at x=2 (228 - 224 = 4, split over both sides). A 56-pixel fill covers
    // x 2..57, so 2+55 is its last pixel and 2+57 lies in the white background.
    EXPECT_EQ(img.pixelColor(2 + 10, 3), QColor(107, 219, 91));
    EXPECT_EQ(img.pixelColor(2 + 55, 3), QColor(107, 219, 91));
    EXPECT_EQ(img.pixelColor(2 + 57, 3), QColor(Qt::white));
}

TEST_F(WindowTest, ErrorBoxAddsAFullStopAndOffersOkOrCancel) {
    EXPECT_EQ(toolkit::ErrorBoxText("Boom"),
              "Boom.\r\n\r\nPress OK to ignore and risk data corruption.\r\nPress Cancel to kill the program.");
    EXPECT_TRUE(toolkit::ErrorBoxText("Done.").startsWith("Done.\r\n\r\n"));

    Create();
    bool after = false;
    ui.answerOk = true;
    // Guarded catches the throw and routes it to the scripted ui. With answerOk set, nothing is
    // killed.
    form->Guarded([] { throw std::runtime_error("first failure"); });
    // This line is reached only if the exception did not escape Guarded.
    after = true;
    ASSERT_EQ(ui.errors.size(), 1);
    EXPECT_TRUE(ui.errors[0].startsWith("first failure.\r\n\r\n"));
    EXPECT_EQ(kills, 0);
    EXPECT_TRUE(after);

    ui.answerOk = false;
    // Answering Cancel raises the fixture's kill count by one instead of ending the test process.
    form->Guarded([] { throw std::runtime_error("second"); });
    EXPECT_EQ(ui.errors.size(), 2);
    EXPECT_EQ(kills, 1);

    // Once the window has asked for the program's end, an error is no longer shown.
    form->close();
    form->Guarded([] { throw std::runtime_error("dropped"); });
    EXPECT_EQ(ui.errors.size(), 2);
}

TEST(ToolkitDeathTest, CancelInTheErrorBoxEndsTheProcessAtOnce) {
    // EXPECT_EXIT runs the block in a child process. Exit code 1 can only come from ReportError,
    // since the fallback std::exit(0) would give 0.
    EXPECT_EXIT(
        {
            TestApp();
            ScriptedUi ui;
            ui.answerOk = false;
            toolkit::ReportError(ui, "fatal");
            std::exit(0);  // not reached
        },
        ::testing::ExitedWithCode(1), "");
}

TEST_F(WindowTest, MessageLoopEndsWhenControlReturnsToItAfterTheRequest) {
    int ranAfterRequest = 0;
    bool done = false;
    // After 10 ms the predicate turns true. The lambda still finishes, which ranAfterRequest
    // records.
    QTimer::singleShot(10, [&] {
        done = true;
        ++ranAfterRequest;  // the caller runs on to its end
    });
    QElapsedTimer t;
    t.start();
    EXPECT_EQ(toolkit::RunMessageLoop([&] { return done; }), 0);
    EXPECT_EQ(ranAfterRequest, 1);
    // The bound catches a loop that never noticed the request.
    EXPECT_LT(t.elapsed(), 5000);
}

}  // namespace

// Every real box is titled with the program's name for people, not the executable's.
TEST(ToolkitBoxTest, BoxesCarryTheProgramsDisplayName) {
    TestApp();
    const QString executableName = QApplication::applicationName();
    struct Case {
        const char* what;
        std::function<void()> open;
    };
    const Case cases[] = {
        {"message", [] { toolkit::ModalUi().ShowMessage("Update completed !"); }},
        {"message with details", [] { toolkit::ModalUi().ShowMessage("Update failed", "block 4"); }},
        {"error box", [] { (void)toolkit::ModalUi().AskIgnoreError("Boom."); }},
        {"question", [] { (void)toolkit::ModalUi().Confirm("Close anyway?"); }},
    };
    for (const Case& c : cases) {
        QString title;
        // The zero-delay timer fires inside the modal box's own event loop, reads its title and
        // closes it so c.open() returns. With no modal widget, title stays empty and the checks
        // fail.
        QTimer::singleShot(0, [&] {
            QWidget* box = QApplication::activeModalWidget();
            if (box == nullptr) return;
            title = box->windowTitle();
            box->close();
        });
        c.open();
        EXPECT_EQ(title, toolkit::kDisplayName) << c.what;
        EXPECT_NE(title, executableName) << c.what;
    }
}
