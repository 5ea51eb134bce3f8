// Program state, window creation and the step sequencer.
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

#include "app/http_client.h"
#include "crypto/rc4_cipher.h"
#include "crypto/sha256_hash.h"
#include "serial/serial_port.h"

TForm_Base* Form_Base = nullptr;
std::array<std::string, kPortListSlots + 1> PortList;
std::int32_t PortCount = 0;
std::int32_t PortNameLength = 0;
std::int32_t ScanPasses = 0;
bool ManualMode = false;
std::int32_t PortIndex = 0;
std::int32_t BlockNumber = 0;
std::int32_t BootRetries = 0;
std::array<std::uint8_t, kImageBytes> Image{};
std::int64_t ImageSize = 0;
std::string FirmwareFileName;
std::string WorkDir;
bool DataDirCreated = false;
std::int32_t Step = 0;

void ResetRunState() {
    Form_Base = nullptr;
    PortList.fill(std::string());
    PortCount = PortNameLength = ScanPasses = PortIndex = BlockNumber = BootRetries = 0;
    ManualMode = false;
    Image.fill(0);
    ImageSize = 0;
    FirmwareFileName.clear();
    WorkDir.clear();
    DataDirCreated = false;
    Step = 0;
    toolkit::ResetTermination();
}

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
    if (Form_Base == this) Form_Base = nullptr;
}

TForm_Base* CreateForm(UpdaterConfig config) {
    auto* form = new TForm_Base(std::move(config));
    Form_Base = form;
    toolkit::Guarded([form] { form->FormCreate(form); });
    return form;
}

void TForm_Base::FormCreate(QObject*) {
    CreateSerialPort();                // steps 1-2: detection framing
    KeyCipher();                       // step 3
    ScanSerialPorts();                 // step 4
    ScanPasses = 0;                    // step 5
    ManualMode = false;
    Step = 1;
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
    SetUpWorkingFolder();              // step 15
}

void TForm_Base::Button_ReadyClick(QObject*) {
    Step = 2;
    RunStep();
}

void TForm_Base::RunStep() {
    switch (Step) {
        case 2:
            GroupBox_Intro->hide();
            GroupBox_File->show();
            Label_Message1->SetCaption("Downloading file...");
            toolkit::ProcessMessages();
            Label_Comment2->SetCaption("Download the file");
            Button_DownloadClick(nullptr);
            toolkit::Pause(1000);
            break;
        case 3:
            GroupBox_File->hide();
            GroupBox_Connexion->show();
            toolkit::Pause(1000);
            Button_ConnectClick(nullptr);
            break;
        case 4:
            GroupBox_Connexion->hide();
            GroupBox_Update->show();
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
    toolkit::Guarded([this] { FormClose(this); });
    event->accept();
}

void TForm_Base::AddLog(const std::string& text) {
    Memo->appendPlainText(QString::fromStdString(text));
    QTextCursor cursor = Memo->textCursor();
    cursor.movePosition(QTextCursor::End);
    Memo->setTextCursor(cursor);
    if (OnLog) OnLog(text);
}

void TForm_Base::ComboBox_SerialPortsChange(QObject*) { Button_Connect->setEnabled(true); }

void TForm_Base::MemoChange(QObject*) {}
