// The window's "History": the right-click menu's entry opens a table of the user's history,
// newest first, the cause of a failed run in its row's tooltip; a database that cannot be read
// is said in the dialog and left as it is.
#include <QAction>
#include <QTableWidget>

#include "app/history_dialog.h"
#include "history/history.h"
#include "window_fixture.h"

namespace h = quenmar::history;

namespace {

h::Entry Sample(const char* start, const std::string& outcome) {
    h::Entry e;
    e.id = h::NewEntryId();
    e.start = *h::ParseUtcText(start);
    e.end = e.start + std::chrono::seconds(20);
    e.host = "bench-2";
    e.user = "tech";
    e.program = "quenmar-updater";
    e.version = "1.0";
    e.port = "/dev/ttyUSB0";
    e.usbSerial = "A50285BI";
    e.firmwareSha256 = std::string(64, 'c');
    e.outcome = outcome;
    e.stage = "bootloader";
    if (outcome == "failed") {
        e.cause = "bootloader_silent";
        e.causeDetail = "no request for data on /dev/ttyUSB0";
    }
    e.blocksTotal = 47;
    return e;
}

}  // namespace

TEST_F(WindowTest, HistoryFromTheRightClickMenu) {
    setenv("XDG_DATA_HOME", home.Path().c_str(), 1);
    {
        h::Store store(home.File("Quenmar/history.sqlite3"));
        store.Add(Sample("2026-05-01T08:00:00.000Z", "completed"));
        store.Add(Sample("2026-05-02T08:00:00.000Z", "failed"));
    }
    Create();
    ASSERT_TRUE(AwaitPrepared());  // its thread reads the environment, which this test changes
    QAction* history = nullptr;
    for (QAction* a : form->actions())
        if (a->text() == "History") history = a;
    ASSERT_NE(history, nullptr);
    history->trigger();
    THistoryDialog* dialog = form->findChild<THistoryDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    ASSERT_NE(dialog->Table, nullptr);
    ASSERT_EQ(dialog->Table->rowCount(), 2);
    EXPECT_EQ(dialog->Table->item(0, 0)->text(), "2026-05-02 08:00:00");  // newest first
    EXPECT_EQ(dialog->Table->item(0, 1)->text(), "failed");
    EXPECT_TRUE(dialog->Table->item(0, 1)->toolTip().startsWith(
        "Cause: bootloader_silent: no request for data on /dev/ttyUSB0"))
        << dialog->Table->item(0, 1)->toolTip().toStdString();
    EXPECT_FALSE(dialog->Table->item(1, 1)->toolTip().contains("Cause"));
    dialog->close();
    unsetenv("XDG_DATA_HOME");
}

TEST_F(WindowTest, HistoryThatCannotBeReadIsSaidAndLeftAlone) {
    TestApp();
    TempDir dir;
    // No database yet: an empty table, and none is made.
    {
        THistoryDialog none(nullptr, dir.File("none/history.sqlite3"));
        ASSERT_NE(none.Table, nullptr);
        EXPECT_EQ(none.Table->rowCount(), 0);
        EXPECT_FALSE(std::filesystem::exists(dir.File("none")));
    }
    const std::string damaged = dir.Write("history.sqlite3", std::string(4096, 'z'));
    THistoryDialog dialog(nullptr, damaged);
    EXPECT_EQ(dialog.Table, nullptr);
    EXPECT_TRUE(dialog.Problem.contains("is damaged")) << dialog.Problem.toStdString();
    EXPECT_EQ(ReadWholeFile(damaged), std::string(4096, 'z'));  // reading sets nothing aside
}
