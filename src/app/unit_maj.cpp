// Window creation and the step sequencer.
#include "app/unit_maj.h"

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

#include "crypto/rc4_cipher.h"
#include "crypto/sha256_hash.h"
#include "serial/serial_port.h"

TForm_Base::TForm_Base(UpdaterConfig config, QWidget* parent)
    : QWidget(parent), config_(std::move(config)) {
    BuildDesign();
    Cipher = new TRc4Cipher(this);
    sha256 = new TSha256Hash(this);
    ConnectEvents();
}

TForm_Base::~TForm_Base() {
    // Close the port while the window is still whole, and let no packet event reach it.
    if (SerialPort) {
        SerialPort->OnPacket = nullptr;
        delete SerialPort;
        SerialPort = nullptr;
    }
}

TForm_Base* CreateForm(UpdaterConfig config, quenmar::update::Events::Listener listener) {
    auto* form = new TForm_Base(std::move(config));
    if (listener) form->Events.Subscribe(std::move(listener));
    form->Guarded([form] { form->FormCreate(form); });
    return form;
}

void TForm_Base::FormCreate(QObject*) {
    CreateSerialPort();                // steps 1-2: detection framing
    KeyCipher();                       // step 3
    ScanSerialPorts();                 // step 4
    Run.ScanPasses = 0;                // step 5
    Run.ManualMode = false;
    Run.Step = 1;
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
    SetUpWorkingFolder();              // step 15
}

void TForm_Base::Button_ReadyClick(QObject*) {
    Run.Step = 2;
    RunStep();
}

void TForm_Base::RunStep() {
    switch (Run.Step) {
        case 2:
            GroupBox_Intro->hide();
            GroupBox_File->show();
            Publish(quenmar::update::StepEntered{2});
            Label_Message1->SetCaption("Downloading file...");
            toolkit::ProcessMessages();
            Label_Comment2->SetCaption("Download the file");
            Button_DownloadClick(nullptr);
            toolkit::Pause(1000);
            break;
        case 3:
            GroupBox_File->hide();
            GroupBox_Connexion->show();
            Publish(quenmar::update::StepEntered{3});
            toolkit::Pause(1000);
            Button_ConnectClick(nullptr);
            break;
        case 4:
            GroupBox_Connexion->hide();
            GroupBox_Update->show();
            Publish(quenmar::update::StepEntered{4});
            toolkit::Pause(1000);
            Button_UpdateDeviceClick(nullptr);
            break;
        default:
            break;
    }
}

void TForm_Base::closeEvent(QCloseEvent* event) {
    // A transfer cut short leaves the device in its bootloader: only on second thought.
    if (transferRunning_ && !stopTransfer_ &&
        !toolkit::ModalUi().Confirm(QString::fromUtf8(kCloseDuringTransferText))) {
        event->ignore();
        return;
    }
    Guarded([this] { FormClose(this); });
    event->accept();
}

void TForm_Base::AddLog(const std::string& text) {
    Memo->appendPlainText(QString::fromStdString(text));
    QTextCursor cursor = Memo->textCursor();
    cursor.movePosition(QTextCursor::End);
    Memo->setTextCursor(cursor);
    Publish(quenmar::update::LogLine{text});
}

void TForm_Base::Guarded(const std::function<void()>& handler) {
    toolkit::Guarded([&] {
        try {
            handler();
        } catch (...) {
            Publish(quenmar::update::ErrorReported{toolkit::ErrorText(std::current_exception())});
            throw;
        }
    });
}

void TForm_Base::Fail(quenmar::update::Stage where, std::string reason, std::string detail) {
    Publish(quenmar::update::Outcome{quenmar::update::OutcomeKind::Failed, where, std::move(reason),
                                     std::move(detail)});
}

void TForm_Base::ComboBox_SerialPortsChange(QObject*) { Button_Connect->setEnabled(true); }

void TForm_Base::MemoChange(QObject*) {}
