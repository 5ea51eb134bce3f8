// The window's start-up state, the step sequencer and the window's own operations.
#include <QAction>
#include <QKeySequence>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QIcon>
#include <QImage>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <atomic>
#include <filesystem>
#include <memory>

#include "app/app_settings.h"
#include "support/memory_line.h"
#include "window_fixture.h"

namespace {

struct VisibleCase {
    const char* name;
    std::function<QWidget*(TForm_Base*)> control;
    bool visible;
};

TEST_F(WindowTest, StartUpShowsOnlyTheFirstPanelInASmallClientArea) {
    Create();
    EXPECT_EQ(form->width(), 314);
    EXPECT_EQ(form->height(), 149);
    EXPECT_EQ(ShownPanel(), 1);
    PumpFor(100ms);  // the start-up scan's events reach the window
    EXPECT_EQ(events.SearchPasses(), 0);
    EXPECT_FALSE(ManualModeShown());
    EXPECT_EQ(form->windowTitle(), "Update Quenmar Firmware -Pexor 161208");

    // Every panel lies at 4,1 so the window shows one at a time.
    for (QGroupBox* panel : {form->GroupBox_Intro, form->GroupBox_File, form->GroupBox_Connexion,
                             form->GroupBox_Update}) {
        EXPECT_EQ(panel->pos(), QPoint(4, 1)) << panel->title().toStdString();
        EXPECT_EQ(panel->height(), 144) << panel->title().toStdString();
    }
    // The first panel's right edge is 2 pixels inside the client area, its bottom 4.
    EXPECT_EQ(form->width() - form->GroupBox_Intro->geometry().right() - 1, 2);
    EXPECT_EQ(form->height() - form->GroupBox_Intro->geometry().bottom() - 1, 4);

    const VisibleCase cases[] = {
        {"GroupBox_Intro", [](TForm_Base* f) { return f->GroupBox_Intro; }, true},
        {"Label_Comment1", [](TForm_Base* f) { return f->Label_Comment1; }, true},
        {"Button_Ready", [](TForm_Base* f) { return f->Button_Ready; }, true},
        {"GroupBox_File", [](TForm_Base* f) { return f->GroupBox_File; }, false},
        {"GroupBox_Connexion", [](TForm_Base* f) { return f->GroupBox_Connexion; }, false},
        {"GroupBox_Update", [](TForm_Base* f) { return f->GroupBox_Update; }, false},
        {"PageControl_DataFile", [](TForm_Base* f) { return f->PageControl_DataFile; }, false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.control(form)->isVisible(), c.visible) << c.name;

    // State of the hidden panels' controls, as seen once their panel is shown.
    const VisibleCase inner[] = {
        {"Label_Comment2", [](TForm_Base* f) { return f->Label_Comment2; }, true},
        {"Button_LoadFile", [](TForm_Base* f) { return f->Button_LoadFile; }, false},
        {"Button_Download", [](TForm_Base* f) { return f->Button_Download; }, false},
        {"Label_Message1", [](TForm_Base* f) { return f->Label_Message1; }, true},
        {"Edit_Filename", [](TForm_Base* f) { return f->Edit_Filename; }, false},
        {"RadioButton_ManualConnect", [](TForm_Base* f) { return f->RadioButton_ManualConnect; }, false},
        {"RadioButton_AutoConnect", [](TForm_Base* f) { return f->RadioButton_AutoConnect; }, false},
        {"ComboBox_SerialPorts", [](TForm_Base* f) { return f->ComboBox_SerialPorts; }, false},
        {"ColorProgress_Connexion", [](TForm_Base* f) { return f->ColorProgress_Connexion; }, true},
        {"Button_Connect", [](TForm_Base* f) { return f->Button_Connect; }, false},
        {"Label_Comment3", [](TForm_Base* f) { return f->Label_Comment3; }, true},
        {"Button_UpdateDevice", [](TForm_Base* f) { return f->Button_UpdateDevice; }, false},
        {"ColorProgress_Update", [](TForm_Base* f) { return f->ColorProgress_Update; }, true},
        {"Label_Message", [](TForm_Base* f) { return f->Label_Message; }, true},
        {"Label_Stat", [](TForm_Base* f) { return f->Label_Stat; }, false},
        {"Label_Comment", [](TForm_Base* f) { return f->Label_Comment; }, false},
    };
    for (const auto& c : inner) {
        QWidget* w = c.control(form);
        EXPECT_EQ(w->isVisibleTo(w->parentWidget()), c.visible) << c.name;
    }

    EXPECT_EQ(form->Button_Ready->text(), "Ready to update !");
    EXPECT_EQ(form->Label_Comment2->Caption(), "Load or download file");
    EXPECT_EQ(form->Label_Message1->Caption(), QString(11, ' '));
    EXPECT_EQ(form->Label_Comment3->Caption(), QString(18, ' '));
    EXPECT_EQ(form->GroupBox_Connexion->title(), "3 -  Device detect");
    EXPECT_EQ(form->GroupBox_Update->title(), "4 - Device Firmware update");
    EXPECT_TRUE(form->RadioButton_ManualConnect->isChecked());
    EXPECT_TRUE(form->ComboBox_SerialPorts->isEditable());
    EXPECT_TRUE(form->Edit_Filename->isReadOnly());
    EXPECT_TRUE(form->Button_Connect->isEnabled());
    EXPECT_EQ(form->PageControl_DataFile->tabText(form->PageControl_DataFile->currentIndex()), "Log");
    EXPECT_EQ(form->OpenDialog->Filter, "Firmware pex|*.pex");
    EXPECT_EQ(form->OpenDialog->DefaultExt, ".hex");
    // Nothing runs before "Ready to update !": no port is held, no step has begun.
    EXPECT_TRUE(form->RunEnded());
    EXPECT_TRUE(events.Port().empty());
}

TEST_F(WindowTest, RunStepIgnoresStepsWithoutAnAction) {
    Create();
    for (int step : {0, 1, 5, -1, 100}) {
        form->RunStep(step);
        EXPECT_TRUE(form->GroupBox_Intro->isVisible()) << step;
        EXPECT_FALSE(form->GroupBox_File->isVisible()) << step;
        EXPECT_FALSE(form->GroupBox_Connexion->isVisible()) << step;
        EXPECT_FALSE(form->GroupBox_Update->isVisible()) << step;
        EXPECT_EQ(ShownPanel(), 1) << step;
    }
}

TEST_F(WindowTest, StatusLabelsStayCentredWhenTheirTextGrows) {
    Create();
    for (TLabel* label : {form->Label_Message1, form->Label_Comment3, form->Label_Message}) {
        QWidget* panel = label->parentWidget();
        for (const char* text : {"Downloading file...", "x", "Update completed ! and a longer line"}) {
            label->SetCaption(text);
            // Centred on the panel's inner width, inside its 2-pixel frame on each side.
            const int centre = label->x() + label->width() / 2;
            EXPECT_NEAR(centre, (panel->width() - 4) / 2, 1) << text;
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(text)) << text;
        }
    }
}

TEST_F(WindowTest, CentredControlsSitAtTheirDesignPlaces) {
    Create();
    const struct {
        const char* name;
        QWidget* control;
        QRect geometry;
    } cases[] = {
        {"Button_Ready", form->Button_Ready, {102, 80, 100, 25}},
        {"ComboBox_SerialPorts", form->ComboBox_SerialPorts, {114, 28, 76, 22}},
        {"ColorProgress_Connexion", form->ColorProgress_Connexion, {38, 55, 228, 16}},
        {"Button_Connect", form->Button_Connect, {112, 60, 81, 24}},
        {"Button_UpdateDevice", form->Button_UpdateDevice, {105, 12, 95, 24}},
        {"ColorProgress_Update", form->ColorProgress_Update, {38, 54, 228, 16}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.control->geometry(), c.geometry) << c.name;
    // The design's two-line label: 224 wide at 40 with Arial 13 bold; with Arial's metrics
    // (Liberation Sans) it is centred within a few pixels of that.
    EXPECT_NEAR(form->Label_Comment1->x() + form->Label_Comment1->width() / 2, 40 + 224 / 2, 2);
}

TEST_F(WindowTest, FirstCaptionKeepsItsLineBreakAndShowsTwoCentredLines) {
    Create();
    TLabel* label = form->Label_Comment1;
    EXPECT_EQ(label->Caption(), "Connect the device to PC USB port \r\nand turn the power on");
    EXPECT_EQ(label->text(), "Connect the device to PC USB port \nand turn the power on");
    EXPECT_TRUE(label->alignment() & Qt::AlignHCenter);
    const QFontMetrics metrics(label->font());
    EXPECT_GE(label->height(), 2 * metrics.height()) << "two lines";
    EXPECT_LT(label->height(), 3 * metrics.height()) << "two lines";
    EXPECT_GE(label->width(), metrics.horizontalAdvance("Connect the device to PC USB port"));
}

TEST_F(WindowTest, WindowCarriesItsIconAtTheSizesWindowManagersAskFor) {
    Create();
    const QIcon icon = form->windowIcon();
    ASSERT_FALSE(icon.isNull());
    for (int size : {16, 32, 48, 64, 128}) {
        const QImage image = icon.pixmap(size, size).toImage();
        EXPECT_EQ(image.size(), QSize(size, size)) << size;
        EXPECT_NE(image.pixelColor(size / 2, size / 2).alpha(), 0)
            << size << ": the device body is opaque";
    }
}

TEST_F(WindowTest, HiddenDataViewsShowLineNumbersAndABlueAddressColumn) {
    Create();
    TTextView* text = form->TextView_Hex;
    text->resize(300, 200);
    text->setPlainText("first\nsecond\nthird");
    EXPECT_EQ(text->Gutter()->width(), TTextView::kGutterWidth);
    EXPECT_EQ(text->viewport()->x() - text->contentsRect().x(), TTextView::kGutterWidth);
    // The gutter draws the line numbers: dark text on its light background.
    const QImage gutter = text->Gutter()->grab().toImage();
    const QColor background = gutter.pixelColor(2, gutter.height() - 2);
    int inked = 0;
    for (int y = 0; y < gutter.height(); ++y)
        for (int x = 0; x < gutter.width(); ++x) inked += gutter.pixelColor(x, y) != background;
    EXPECT_GT(inked, 10);
    text->Clear();
    EXPECT_TRUE(text->toPlainText().isEmpty());

    THexView* hex = form->HexView_Bin;
    hex->setPlainText(THexView::FormatRows(QByteArray("0123456789abcdefXYZ")));
    const QTextBlock second = hex->document()->findBlockByNumber(1);
    ASSERT_TRUE(second.isValid());
    ASSERT_TRUE(second.text().startsWith("00000010")) << second.text().toStdString();
    const QList<QTextLayout::FormatRange> formats = second.layout()->formats();
    ASSERT_FALSE(formats.isEmpty());
    EXPECT_EQ(formats.front().start, 0);
    EXPECT_EQ(formats.front().length, 8) << "the address only";
    EXPECT_EQ(formats.front().format.foreground().color(), QColor(0, 0, 255));
}

TEST_F(WindowTest, AddLogAppendsLinesInOrderWithTheCaretAtTheEnd) {
    Create();
    form->AddLog("> one");
    form->AddLog("> two");
    form->AddLog("> three");
    const QStringList lines = form->Memo->toPlainText().split('\n');
    ASSERT_GE(lines.size(), 3);
    EXPECT_EQ(lines.mid(lines.size() - 3), (QStringList{"> one", "> two", "> three"}));
    EXPECT_EQ(form->Memo->textCursor().position(), form->Memo->toPlainText().size());
}

// The log page has no place in the fixed window; a right click or Ctrl+L shows it apart, and it
// follows the lines that come after.
TEST_F(WindowTest, ShowLogOpensTheLogPageInAWindowOfItsOwn) {
    Create();
    form->AddLog("> first line");
    EXPECT_EQ(form->contextMenuPolicy(), Qt::ActionsContextMenu);
    ASSERT_TRUE(form->actions().contains(form->Action_ShowLog));
    EXPECT_EQ(form->Action_ShowLog->text(), "Show log");
    EXPECT_EQ(form->Action_ShowLog->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_L));
    form->Action_ShowLog->trigger();
    ASSERT_NE(form->LogWindow, nullptr);
    EXPECT_TRUE(form->LogWindow->isVisible());
    EXPECT_TRUE(form->LogView->toPlainText().endsWith("> first line"));
    form->AddLog("> second line");
    EXPECT_TRUE(form->LogView->toPlainText().endsWith("> first line\n> second line"));
    EXPECT_EQ(form->size(), QSize(314, 149));  // the window itself keeps its size
}

TEST_F(WindowTest, ComboBoxChangeLeavesConnectEnabled) {
    Create();
    form->ComboBox_SerialPorts->addItems({"/dev/ttyS0", "/dev/ttyS1"});
    form->ComboBox_SerialPorts->setCurrentIndex(1);
    form->ComboBox_SerialPorts->setEditText("typed");
    EXPECT_TRUE(form->Button_Connect->isEnabled());
}

TEST_F(WindowTest, StartWindowRendersAsDesigned) {
    Create();
    const QImage shot = form->grab().toImage();
    EXPECT_EQ(shot.size(), QSize(314, 149) * shot.devicePixelRatio());
    // The navy caption of the first panel is drawn somewhere in its upper half.
    bool navy = false;
    for (int y = 20; y < 70 && !navy; ++y)
        for (int x = 0; x < shot.width() && !navy; ++x) navy = shot.pixelColor(x, y) == QColor(0, 0, 128);
    EXPECT_TRUE(navy);
}

}  // namespace

namespace {

TEST_F(WindowTest, FolderErrorInCreationIsReportedAndTheWindowIsStillSetUp) {
    // A file where the data folder should be: creation fails at its last step.
    QFile blocker(QString::fromStdString(home.File("QuenmarData")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Create();
    // The folder is made on the engine's thread: its error comes once the window is up.
    ASSERT_TRUE(PumpUntil([&] { return !ui.errors.isEmpty(); }));
    PumpFor(100ms);  // no second box
    ASSERT_EQ(ui.errors.size(), 1);
    EXPECT_TRUE(ui.errors[0].contains("QuenmarData")) << ui.errors[0].toStdString();
    EXPECT_TRUE(ui.errors[0].endsWith("Press Cancel to kill the program."));
    // The first folder failed: the second was not tried, and nothing was removed or made.
    EXPECT_FALSE(ui.errors[0].contains("UpDate")) << ui.errors[0].toStdString();
    EXPECT_TRUE(QFileInfo(QString::fromStdString(home.File("QuenmarData"))).isFile());
    EXPECT_EQ(ShownPanel(), 1);
    EXPECT_EQ(form->size(), QSize(314, 149));
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->GroupBox_Intro->isVisible());
    EXPECT_FALSE(form->GroupBox_File->isVisible());
}

// Closed while the ports of the start-up scan are slow to open (2 s each, in memory): the scan
// ends at the port being opened, and the window goes without waiting for the rest.
TEST_F(WindowTest, ClosingDuringTheStartUpScanEndsItAtThePortBeingOpened) {
    setenv("QUENMAR_SERIAL_PORTS", "M1,M2,M3,M4,M5", 1);
    UpdaterConfig config{"k7p3&", "127.0.0.1:1"};
    std::shared_ptr<std::atomic<int>> opens;
    config.makeLine = [&opens] {
        auto line = std::make_unique<MemoryLine>();
        line->ports = {"M1", "M2", "M3", "M4", "M5"};
        line->openDelay = 2000ms;
        opens = line->opens;
        return std::unique_ptr<IDeviceLine>(std::move(line));
    };
    Create(config);
    ASSERT_TRUE(PumpUntil([&] { return opens->load() > 0; }));
    form->close();
    EXPECT_TRUE(form->TerminateRequested());
    EXPECT_TRUE(form->RunEnded());
    delete form;  // waits for the port being opened, then for nothing more
    form = nullptr;
    unsetenv("QUENMAR_SERIAL_PORTS");
    EXPECT_EQ(opens->load(), 1);
    EXPECT_TRUE(ui.errors.isEmpty());
    EXPECT_TRUE(ui.messages.isEmpty());
}

TEST_F(WindowTest, WorkingFolderIsCreatedOnFirstRunAndFoundOnTheNext) {
    const QString data = QString::fromStdString(HomePath() + "QuenmarData");
    const QString work = QString::fromStdString(HomePath() + "QuenmarData/UpDate");
    ASSERT_FALSE(QFileInfo::exists(data));
    Create();
    ASSERT_TRUE(AwaitPrepared());
    EXPECT_TRUE(ui.errors.isEmpty()) << ui.errors.join("|").toStdString();
    EXPECT_TRUE(QFileInfo(data).isDir());
    EXPECT_TRUE(QFileInfo(work).isDir());
    delete form;
    form = nullptr;
    // Closing the window leaves the folders: the next run finds them.
    ASSERT_TRUE(QFileInfo(work).isDir());
    Create();
    ASSERT_TRUE(AwaitPrepared());
    EXPECT_TRUE(ui.errors.isEmpty()) << ui.errors.join("|").toStdString();
    EXPECT_TRUE(QFileInfo(work).isDir());
}

// A public key that cannot check any file is told at start, before anything runs (no working
// folder), and the program ends after the box; a good key or none starts as usual.
TEST_F(WindowTest, PublicKeyThatIsNoKeyIsToldAtStartAndEndsTheProgram) {
    Create({"k7p3&", "127.0.0.1:1", {}, "/home/maker/quenmar.pub"});
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages[0].toStdString(),
              "The public_key setting cannot be used: the public key is not a minisign public key "
              "(bad Base64).\r\nNo firmware file can be checked with it. Correct the setting and "
              "start the updater again.");
    EXPECT_TRUE(ui.errors.isEmpty());
    EXPECT_TRUE(form->TerminateRequested());
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(home.File("QuenmarData"))));
    EXPECT_TRUE(form->Memo->toPlainText().contains("> The public_key setting cannot be used"));
}

// A settings file that would lose the public key (here a misspelt key) is told at start, as
// the window reads it, and the program ends after the box without touching anything.
TEST_F(WindowTest, SettingsFileThatWouldLoseTheKeyIsToldAtStartAndEndsTheProgram) {
    std::filesystem::create_directories(home.File(".config/Quenmar"));
    home.Write(".config/Quenmar/updater.ini", "[firmware]\npublic-key=RWQx\n");
    Create(ReadAppSettings());
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_EQ(ui.messages[0].toStdString(),
              "The settings file cannot be used (\"" + home.File(".config/Quenmar/updater.ini") +
                  "\" line 2: unknown key \"public-key\" in [firmware] (did you mean "
                  "public_key?)); it names what protects the device (public_key, ca_file or an "
                  "https:// server_host), so nothing runs until the file is corrected.");
    EXPECT_TRUE(form->TerminateRequested());
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(home.File("QuenmarData"))));
}

TEST_F(WindowTest, ClosingTheWindowWithThePortClosedOnlyRequestsTermination) {
    Create();
    form->close();
    EXPECT_TRUE(form->TerminateRequested());
    EXPECT_TRUE(ui.errors.isEmpty());
}

}  // namespace
