// The window as designed: every control with its text, font, colour, place and size.
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QIcon>
#include <QKeySequence>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTextCursor>
#include <QVBoxLayout>

#include "app/history_dialog.h"
#include "app/unit_maj.h"
#include "boot/boot.h"

namespace {

// The three text colours of the design, applied only through SetTextColour, so each reaches
// labels, fields and buttons alike.
const QColor kNavy(0, 0, 128);
const QColor kGreen(0, 128, 0);
const QColor kBlack(0, 0, 0);

// Heights are given in pixels, not points, so the text matches the pixel geometry the controls are
// placed with; bold is off unless asked for.
QFont DesignFont(const QString& family, int pixelHeight, bool bold = false) {
    QFont font(family);
    font.setPixelSize(pixelHeight);
    font.setBold(bold);
    return font;
}

// Sets one colour on all three palette roles a control may draw text with: window text for labels
// and group captions, text for edit fields, button text for buttons. One call therefore suits any
// kind of control.
void SetTextColour(QWidget* w, const QColor& colour) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, colour);
    pal.setColor(QPalette::Text, colour);
    pal.setColor(QPalette::ButtonText, colour);
    w->setPalette(pal);
}

// Group boxes are placed at absolute design coordinates, and their children by coordinates
// relative to them; no layout manager moves anything.
QGroupBox* Panel(QWidget* parent, const QString& caption, QRect geometry) {
    auto* box = new QGroupBox(caption, parent);
    box->setGeometry(geometry);
    return box;
}

TLabel* Label(QWidget* parent, const QString& text, QPoint at, const QFont& font, const QColor& colour,
              bool centred) {
    auto* label = new TLabel(parent);
    label->setFont(font);
    SetTextColour(label, colour);
    label->move(at);
    label->SetCaption(text);
    label->SetCentred(centred);
    return label;
}

QPushButton* Button(QWidget* parent, const QString& text, QRect geometry) {
    auto* button = new QPushButton(text, parent);
    button->setGeometry(geometry);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Minimum, maximum and progress all start at zero, so each bar begins with an empty range until a
// maximum is set. Only the fill colour differs between bars; the background is always white.
TColorProgress* Progress(QWidget* parent, QRect geometry, QColor fore) {
    auto* bar = new TColorProgress(parent);
    bar->setGeometry(geometry);
    bar->ForeColor = fore;
    bar->BackColor = Qt::white;
    bar->SetMinValue(0);
    bar->SetMaxValue(0);
    bar->SetProgress(0);
    return bar;
}

}  // namespace

// Creates every control at its fixed design position: the four step panels top to bottom on the
// left, the tab control on the right. ConnectEvents reads the members made here, so it needs this
// to have run first.
void TForm_Base::BuildDesign() {
    setWindowTitle("Update Quenmar Firmware -Pexor 161208");
    QIcon icon;
    // The %1 becomes each size, so one icon holds five images and the platform picks the one
    // nearest the size it draws.
    for (int size : {16, 32, 48, 64, 128})
        icon.addFile(QString(":/icons/quenmar-updater-%1.png").arg(size));
    setWindowIcon(icon);
    setFixedSize(647, 728);  // the design's client area; FormCreate shrinks it

    const QFont arial11 = DesignFont("Arial", 11);
    const QFont arial13b = DesignFont("Arial", 13, true);

    // Panel 1
    GroupBox_Intro = Panel(this, "1 - Plugin USB", {4, 1, 308, 144});
    // Children that set no font of their own, such as Button_Ready, take Arial 11 from the group;
    // the labels set theirs.
    GroupBox_Intro->setFont(arial11);
    // Two lines centred on each other.
    Label_Comment1 =
        Label(GroupBox_Intro, "Connect the device to PC USB port \r\nand turn the power on",
              {40, 24}, arial13b, kNavy, true);
    // Set after the Label helper has applied the two-line caption; the shorter line then sits
    // under the middle of the longer one, and Relayout has TLabel lay the text out again with this
    // alignment.
    Label_Comment1->setAlignment(Qt::AlignHCenter);
    Label_Comment1->Relayout();
    // The fixed-size controls marked centred sit at their design places, which are centred on
    // the panel's inner width; the panels never change width.
    Button_Ready = Button(GroupBox_Intro, "Ready to update !", {102, 80, 100, 25});

    // Panel 2
    GroupBox_File = Panel(this, "2 - Firmware file", {4, 152, 309, 252});
    GroupBox_File->setFont(arial11);
    Label_Comment2 = Label(GroupBox_File, "Load or download file", {82, 24}, arial13b, kNavy, true);
    // The two buttons mirror each other in the 309 px panel: 44 px from the left edge, and 309 −
    // (191 + 75) = 43 px from the right.
    Button_LoadFile = Button(GroupBox_File, "Load file", {44, 48, 75, 25});
    Button_Download = Button(GroupBox_File, "Download", {191, 48, 75, 25});
    // Starts as eleven spaces rather than an empty caption; status text replaces it later.
    Label_Message1 = Label(GroupBox_File, QString(11, ' '), {136, 84}, DesignFont("Arial", 11, true),
                           kGreen, true);
    Edit_Filename = new QLineEdit(GroupBox_File);
    Edit_Filename->setGeometry(4, 112, 295, 22);
    // Shows the chosen file without letting it be typed over; it spans x 4 to 299 of the 309 px
    // panel.
    Edit_Filename->setReadOnly(true);
    // Not in the original design: what has come from the server, under the status text, while a
    // download runs (hidden otherwise), so that a silent server shows as a count that stands.
    Label_Received = Label(GroupBox_File, QString(), {154, 110}, DesignFont("Arial", 9), kBlack, true);
    Label_Received->hide();

    // Panel 3
    GroupBox_Connexion = Panel(this, "3 -  Device detect", {4, 408, 309, 144});
    // Both radio buttons share GroupBox_Connexion as parent, so Qt's auto-exclusivity lets only
    // one be checked; Manual starts checked.
    RadioButton_ManualConnect = new QRadioButton("Manual", GroupBox_Connexion);
    RadioButton_ManualConnect->setGeometry(54, 12, 54, 17);
    RadioButton_ManualConnect->setChecked(true);
    ComboBox_SerialPorts = new QComboBox(GroupBox_Connexion);
    // Editable, so a port that is not in the list can be typed. Each change, typed or picked,
    // fires the currentTextChanged signal wired in ConnectEvents.
    ComboBox_SerialPorts->setEditable(true);
    ComboBox_SerialPorts->setGeometry(114, 28, 76, 22);
    ComboBox_SerialPorts->setFont(arial11);
    SetTextColour(ComboBox_SerialPorts, kBlack);
    RadioButton_AutoConnect = new QRadioButton("Auto", GroupBox_Connexion);
    RadioButton_AutoConnect->setGeometry(196, 12, 43, 17);
    ColorProgress_Connexion = Progress(GroupBox_Connexion, {38, 55, 228, 16}, QColor(107, 219, 91));
    Button_Connect = Button(GroupBox_Connexion, "Connect", {112, 60, 81, 24});
    Button_Connect->setFont(arial11);
    SetTextColour(Button_Connect, kBlack);
    Label_Comment3 = Label(GroupBox_Connexion, QString(18, ' '), {116, 88}, arial13b, kGreen, true);

    // Panel 4
    GroupBox_Update = Panel(this, "4 - Device Firmware update", {4, 556, 308, 144});
    GroupBox_Update->setFont(arial11);
    SetTextColour(GroupBox_Update, kBlack);
    // DoubleBuffered: the bar and the status label repaint there many times a second. Qt's
    // backing store already draws every widget off screen first; painting on screen would undo it.
    GroupBox_Update->setAttribute(Qt::WA_PaintOnScreen, false);
    Button_UpdateDevice = Button(GroupBox_Update, "Update device", {105, 12, 95, 24});
    ColorProgress_Update = Progress(GroupBox_Update, {38, 54, 228, 16}, QColor(164, 133, 188));
    Label_Message = Label(GroupBox_Update, QString(11, ' '), {130, 80}, arial13b, kGreen, true);
    Label_Stat = Label(GroupBox_Update, "---", {148, 96}, DesignFont("Arial", 9), kBlack, true);
    // Label_Stat and Label_Comment below start hidden and hold only placeholder dashes.
    Label_Stat->hide();
    Label_Comment = Label(GroupBox_Update, "----", {146, 112}, DesignFont("Arial", 9), kBlack, true);
    Label_Comment->hide();

    // Page control with the log and the two data views, kept out of sight.
    PageControl_DataFile = new QTabWidget(this);
    // Fills the rest of the design area: 316 + 331 = 647 wide and 728 tall, the same as the fixed
    // window size; tabs sit at the bottom.
    PageControl_DataFile->setGeometry(316, 0, 331, 728);
    PageControl_DataFile->setTabPosition(QTabWidget::South);
    PageControl_DataFile->setFont(arial11);
    // Wraps a view in a margin-free sheet so the view fills its tab. It returns the sheet, not the
    // view, so the TabSheet_ members and setCurrentWidget refer to sheets.
    auto page = [this](const QString& caption, QWidget* content) {
        auto* sheet = new QWidget;
        auto* layout = new QVBoxLayout(sheet);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(content);
        PageControl_DataFile->addTab(sheet, caption);
        return sheet;
    };
    Memo = new QPlainTextEdit;
    Memo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // With wrapping to the widget's width, no horizontal scroll bar is needed; both bars are off.
    Memo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    TabSheet_Log = page("Log", Memo);
    TextView_Hex = new TTextView;
    TabSheet_Hex = page("Hex", TextView_Hex);
    HexView_Bin = new THexView;
    TabSheet_Bin = page("Bin", HexView_Bin);
    PageControl_DataFile->setCurrentWidget(TabSheet_Log);

    // Components
    OpenDialog = new toolkit::TOpenDialog(this, ui_);
    OpenDialog->Filter = "Firmware pex|*.pex";
    OpenDialog->DefaultExt = ".hex";
}

// Each signal's handler runs inside Guarded and is given its own control as the sender argument.
// The two actions added at the end make up the window's right-click menu.
void TForm_Base::ConnectEvents() {
    connect(Button_Ready, &QPushButton::clicked, this, [this] { Guarded([this] { Button_ReadyClick(Button_Ready); }); });
    connect(Button_Download, &QPushButton::clicked, this,
            [this] { Guarded([this] { Button_DownloadClick(Button_Download); }); });
    connect(Button_LoadFile, &QPushButton::clicked, this,
            [this] { Guarded([this] { Button_LoadFileClick(Button_LoadFile); }); });
    connect(Button_Connect, &QPushButton::clicked, this,
            [this] { Guarded([this] { Button_ConnectClick(Button_Connect); }); });
    connect(Button_UpdateDevice, &QPushButton::clicked, this,
            [this] { Guarded([this] { Button_UpdateDeviceClick(Button_UpdateDevice); }); });
    connect(ComboBox_SerialPorts, &QComboBox::currentTextChanged, this,
            [this] { Guarded([this] { ComboBox_SerialPortsChange(ComboBox_SerialPorts); }); });
    connect(Memo, &QPlainTextEdit::textChanged, this, [this] { Guarded([this] { MemoChange(Memo); }); });
    // The log page has no place in the fixed window: a right click or Ctrl+L opens it apart.
    Action_ShowLog = new QAction("Show log", this);
    Action_ShowLog->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_L));
    // Fires while any widget of this window has focus, not only the one that holds the action.
    Action_ShowLog->setShortcutContext(Qt::WindowShortcut);
    connect(Action_ShowLog, &QAction::triggered, this, [this] { ShowLog(); });
    // Adding the action to the window both enables its shortcut and, with ActionsContextMenu,
    // lists it in the right-click menu.
    addAction(Action_ShowLog);
    auto* history = new QAction("History", this);
    connect(history, &QAction::triggered, this, [this] {
        // A new dialog each time, so the history is read afresh. WA_DeleteOnClose frees it on
        // close, and show() rather than exec() leaves the main window usable meanwhile.
        auto* dialog = new THistoryDialog(this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->show();
    });
    addAction(history);
    // The right-click menu lists the window's actions in the order they were added: Show log, then
    // History.
    setContextMenuPolicy(Qt::ActionsContextMenu);
}

// The log window is made on the first call and kept; later calls only copy the text again and
// bring the window forward.
void TForm_Base::ShowLog() {
    if (!LogWindow) {
        // Parented to the form but flagged Qt::Window, so it is a separate top-level window that
        // is destroyed with the form.
        LogWindow = new QWidget(this, Qt::Window);
        LogWindow->setWindowTitle("Log");
        LogView = new QPlainTextEdit(LogWindow);
        LogView->setReadOnly(true);
        LogView->setFont(Memo->font());
        auto* layout = new QVBoxLayout(LogWindow);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(LogView);
        LogWindow->resize(520, 360);
        // The page itself stays where the design puts it; this view follows it.
        connect(Memo, &QPlainTextEdit::textChanged, LogView, [this] {
            LogView->setPlainText(Memo->toPlainText());
            LogView->moveCursor(QTextCursor::End);
        });
    }
    // Needed on the first call, because Memo may already hold text written before the connection
    // above existed.
    LogView->setPlainText(Memo->toPlainText());
    LogView->moveCursor(QTextCursor::End);
    LogWindow->show();
    LogWindow->raise();
}
