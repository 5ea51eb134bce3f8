// Window creation, the engine behind it, and the panels of the steps.
#include "app/unit_maj.h"

#include <cctype>

#include <QAbstractEventDispatcher>
#include <QCloseEvent>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTabWidget>
#include <QTextCursor>

#include "boot/boot.h"
#include "engine/history_entry.h"
#include "signing/minisign.h"

namespace update = quenmar::update;
namespace engine = quenmar::engine;

TForm_Base::TForm_Base(UpdaterConfig config, QWidget* parent, toolkit::IModalUi* ui)
    : QWidget(parent),
      config_(std::move(config)),
      ui_(ui),
      choices_([this](std::function<void()> call) { PostToWindow(std::move(call)); },
               TRunChoices::Requests{
                   [this] { OfferFirmwareChoice(); },
                   [this](const std::vector<std::string>& ports) { OfferPorts(ports); },
                   [this](const update::RunResult& result) { ShowOutcomeBox(result); },
                   [this] { firmwareOffered_ = true; }}) {
    BuildDesign();
    ConnectEvents();
}

TForm_Base::~TForm_Base() {
    // The run stops where it is (a transfer with CAN CAN) and cleans up before the window goes;
    // what it still posts here is dropped with the window.
    choices_.Cancel();
    engine_.reset();
}

TForm_Base* CreateForm(UpdaterConfig config, update::Events::Listener listener,
                       toolkit::IModalUi* ui) {
    auto* form = new TForm_Base(std::move(config), nullptr, ui);
    if (listener) form->Events.Subscribe(std::move(listener));
    form->Guarded([form] { form->FormCreate(form); });
    return form;
}

toolkit::IModalUi& TForm_Base::ModalUi() const { return ui_ ? *ui_ : toolkit::ModalUi(); }

void TForm_Base::PostToWindow(std::function<void()> call) {
    // Queued calls to one object run in the order posted; they are dropped with the window.
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void TForm_Base::CreateEngine() {
    engine::EngineConfig config;
    config.passphrase = config_.passphrase;
    config.inputs.firmware.serverHost = config_.serverHost;
    config.inputs.firmware.publicKey = config_.publicKey;
    config.inputs.firmware.caFile = config_.caFile;
    config.limits = config_.limits;
    config.makeLine = config_.makeLine;
    config.reenterOnProbeReply = true;  // a "#" in step 4 runs step 4 again
    config.stopLeavesFolders = true;    // closing the window cleans nothing up
    engine_ = std::make_unique<engine::Engine>(
        std::move(config), choices_,
        [this](const update::Event& event) { PostToWindow([this, event] { Show(event); }); });
    // The hook may run while the window is being destroyed (it waits for this thread): it
    // touches only the engine itself and copies of the window's settings.
    engine_->SetEndedHook([this, run = engine_.get(), history = config_.history] {
        // The run's entry goes into the history here, on the engine's thread after its last
        // event: never on the GUI thread, never during the transfer.
        std::vector<std::string> notices;
        if (history.enabled) {
            engine::HistoryContext context;
            context.program = "quenmar-updater";
            notices = quenmar::history::Record(engine::HistoryEntry(run->Result(), context), history)
                          .notices;
        }
        PostToWindow([this, notices] {
            for (const std::string& notice : notices) AddLog("> History: " + notice);
            RunFinished();
        });
    });
}

void TForm_Base::FormCreate(QObject*) {
    CreateEngine();                    // steps 1-3: the port, its framing and the key are the run's
    // Step 5: the search's counters and the step are the engine's; panel 1 shows below.
    setFixedSize(width(), 149);        // step 6: client area
    setFixedSize(314, height());
    GroupBox_Intro->move(4, 1);        // step 7
    GroupBox_File->setGeometry(4, 1, GroupBox_File->width(), 144);  // step 8
    GroupBox_File->hide();
    Button_LoadFile->hide();           // step 9
    Button_Download->hide();
    GroupBox_Connexion->setGeometry(4, 1, GroupBox_Connexion->width(), 144);  // step 10
    GroupBox_Connexion->hide();
    RadioButton_ManualConnect->hide();  // step 11
    RadioButton_AutoConnect->hide();
    ComboBox_SerialPorts->hide();
    Button_Connect->hide();
    ColorProgress_Connexion->show();
    Edit_Filename->hide();
    GroupBox_Update->move(4, 1);       // step 12
    GroupBox_Update->hide();
    Button_UpdateDevice->hide();       // step 13
    PageControl_DataFile->hide();
    // Step 14 (double buffering of panel 4) needs nothing: Qt widgets always paint off screen.
    if (!config_.settingsWarning.empty()) AddLog("> " + config_.settingsWarning);
    if (!config_.settingsError.empty()) {
        AddLog("> " + config_.settingsError);
        std::string text = config_.settingsError + ".";
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        toolkit::ShowMessage(ModalUi(), text);
        Terminate();
        return;
    }
    // A key that cannot check any file would refuse every firmware only after its download:
    // say so now, before anything runs, and end.
    if (std::string why;
        !config_.publicKey.empty() && !quenmar::signing::ParsePublicKey(config_.publicKey, why)) {
        const std::string text = "The public_key setting cannot be used: " + why +
                                 ".\r\nNo firmware file can be checked with it. Correct the "
                                 "setting and start the updater again.";
        AddLog("> The public_key setting cannot be used: " + why);
        toolkit::ShowMessage(ModalUi(), text);
        Terminate();
        return;
    }
    // Steps 4 and 15, the port scan and the working folder, on the engine's thread: the window
    // shows and answers at once, however long the ports take to open. Prepared fills the port
    // list; a folder that cannot be made comes after it as ErrorReported, into the error box.
    engine_->PrepareInBackground();
}

void TForm_Base::Begin(const std::function<void()>& start) {
    if (started_ || !engine_) return;  // one run a window
    started_ = true;
    start();
}

void TForm_Base::Button_ReadyClick(QObject*) {
    if (started_ || !engine_) return;
    // Panel 2 and its status text show before the download begins.
    RunStep(2);
    Begin([this] { engine_->Start(); });
}

void TForm_Base::StartWithImage(std::vector<std::uint8_t> image) {
    // The image is the engine's from here on: the window shows the run, it keeps no copy.
    const auto size = static_cast<std::int64_t>(image.size());
    Begin([&] { engine_->StartWithImage(std::move(image), size); });
}

update::Stage TForm_Base::Stage() const {
    return engine_ ? engine_->CurrentStage() : update::Stage::Download;
}

bool TForm_Base::TransferRunning() const {
    return started_ && engine_ && !engine_->Finished() &&
           engine_->CurrentStage() == update::Stage::Transfer;
}

void TForm_Base::RunStep(int step) {
    switch (step) {
        case 2:
            GroupBox_Intro->hide();
            GroupBox_File->show();
            Label_Message1->SetCaption("Downloading file...");
            Label_Comment2->SetCaption("Download the file");
            break;
        case 3:
            GroupBox_File->hide();
            GroupBox_Connexion->show();
            break;
        case 4:
            GroupBox_Connexion->hide();
            GroupBox_Update->show();
            break;
        default:
            break;
    }
}

void TForm_Base::RunFinished() {
    // The program ends with the run only on the paths that end it: the transfer's end, a
    // firmware file that did not load, a stop. After the bootloader wait ended with the device
    // gone, or an error the person chose to go on from, the window stays: the person reads what
    // happened and closes it.
    if (endsProgram_) Terminate();
}

void TForm_Base::Terminate() {
    terminate_ = true;
    if (auto* dispatcher = QAbstractEventDispatcher::instance()) dispatcher->wakeUp();
}

void TForm_Base::closeEvent(QCloseEvent* event) {
    // A transfer cut short leaves the device in its bootloader: only on second thought. The
    // transfer goes on while the question is open.
    if (TransferRunning() && !engine_->StopRequested() &&
        !ModalUi().Confirm(QString::fromUtf8(kCloseDuringTransferText))) {
        event->ignore();
        return;
    }
    Guarded([this] { FormClose(this); });
    event->accept();
}

void TForm_Base::FormClose(QObject*) {
    // The run stops where it is: a wait at once, a transfer at its next block boundary with
    // CAN CAN; a question it asks ends with it. Its clean-up finishes before the window is
    // destroyed.
    if (engine_) engine_->Stop();
    Terminate();
}

void TForm_Base::AddLog(const std::string& text) {
    AppendToMemo(text);
    Publish(update::LogLine{text});
}

void TForm_Base::AppendToMemo(const std::string& text) {
    Memo->appendPlainText(QString::fromStdString(text));
    QTextCursor cursor = Memo->textCursor();
    cursor.movePosition(QTextCursor::End);
    Memo->setTextCursor(cursor);
}

void TForm_Base::Guarded(const std::function<void()>& handler) {
    try {
        handler();
    } catch (...) {
        const std::string message = toolkit::ErrorText(std::current_exception());
        Publish(update::ErrorReported{message});
        if (!terminate_) toolkit::ReportError(ModalUi(), message);
    }
}

void TForm_Base::ComboBox_SerialPortsChange(QObject*) { Button_Connect->setEnabled(true); }

void TForm_Base::MemoChange(QObject*) {}

std::uint16_t TForm_Base::Crc16(const std::uint8_t* data, std::int32_t count,
                                std::uint16_t polynomial, std::uint16_t initial) {
    return quenmar::boot::Crc16(data, count, polynomial, initial);
}
