// The updater's main window, its event handlers and the state of the one update a run performs.
// Every handler runs on the GUI thread.
#pragma once

#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/color_progress.h"
#include "app/controls.h"
#include "app/data_views.h"
#include "app/toolkit.h"

class QComboBox;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QCloseEvent;

class TForm_Base;
class TSerialPort;
class TRc4Cipher;
class TSha256Hash;
class THttpClient;

// ---- Unit-level state of one run, in declaration order. Nothing resets it during a run. ----
inline constexpr int kPortListSlots = 255;
inline constexpr std::size_t kImageBytes = 1048576;

extern TForm_Base* Form_Base;
extern std::array<std::string, kPortListSlots + 1> PortList;  // slots 1..255; 0 unused
extern std::int32_t PortCount;
extern std::int32_t PortNameLength;
extern std::int32_t ScanPasses;
extern bool ManualMode;
extern std::int32_t PortIndex;
extern std::int32_t BlockNumber;
extern std::int32_t BootRetries;
extern std::array<std::uint8_t, kImageBytes> Image;  // firmware image by device address
extern std::int64_t ImageSize;                       // bytes of Image in use
extern std::string FirmwareFileName;
extern std::string WorkDir;
extern bool DataDirCreated;
extern std::int32_t Step;

// Shown instead of "Update completed !" when every block went out at the fixed pace to a device
// that never answered: sent, but not confirmed.
inline constexpr const char* kSentUnconfirmedText =
    "Firmware sent, but the device did not confirm it. Check that the device restarted.";
// Asked before a close request stops a running transfer.
inline constexpr const char* kCloseDuringTransferText =
    "An update is running. Closing now leaves the device in its bootloader. Close anyway?";

// Puts the unit's state back to its start values (for tests that run several windows in one
// process; the program itself runs one update per run and never calls it).
void ResetRunState();

// The two settings of the system, read once at start.
struct UpdaterConfig {
    std::string passphrase;
    std::string serverHost;
};

class TForm_Base : public QWidget {
    Q_OBJECT
public:
    // Builds the controls from the design; FormCreate is run separately by CreateForm.
    explicit TForm_Base(UpdaterConfig config, QWidget* parent = nullptr);
    ~TForm_Base() override;

    // Handlers, named after their control and event.
    void FormCreate(QObject* sender);
    void FormClose(QObject* sender);
    void Button_ReadyClick(QObject* sender);
    void Button_DownloadClick(QObject* sender);
    void Button_LoadFileClick(QObject* sender);
    void ComboBox_SerialPortsChange(QObject* sender);
    void Button_ConnectClick(QObject* sender);
    void Button_UpdateDeviceClick(QObject* sender);
    void MemoChange(QObject* sender);
    void Timer_ConnexionTimer(QObject* sender);
    void Timer_BootTimer(QObject* sender);
    void SerialPortPacket(QObject* sender);

    // Operations of the window.
    void RunStep();
    void AddLog(const std::string& text);
    bool LoadFirmwareFile();
    void SendFirmware();
    static std::uint16_t Crc16(const std::uint8_t* data, std::int32_t count, std::uint16_t polynomial,
                               std::uint16_t initial);

    const UpdaterConfig& Config() const { return config_; }
    // Observer of the log lines (the command-line tool prints them); may be empty.
    std::function<void(const std::string&)> OnLog;

    // ---- Controls, by their design names ----
    QGroupBox* GroupBox_Intro;
    TLabel* Label_Comment1;
    QPushButton* Button_Ready;

    QGroupBox* GroupBox_File;
    TLabel* Label_Comment2;
    QPushButton* Button_LoadFile;
    QPushButton* Button_Download;
    TLabel* Label_Message1;
    QLineEdit* Edit_Filename;

    QGroupBox* GroupBox_Connexion;
    QRadioButton* RadioButton_ManualConnect;
    QComboBox* ComboBox_SerialPorts;
    QRadioButton* RadioButton_AutoConnect;
    TColorProgress* ColorProgress_Connexion;
    QPushButton* Button_Connect;
    TLabel* Label_Comment3;

    QGroupBox* GroupBox_Update;
    QPushButton* Button_UpdateDevice;
    TColorProgress* ColorProgress_Update;
    TLabel* Label_Message;
    TLabel* Label_Stat;
    TLabel* Label_Comment;

    QTabWidget* PageControl_DataFile;
    QWidget* TabSheet_Log;
    QPlainTextEdit* Memo;
    QWidget* TabSheet_Hex;
    TTextView* TextView_Hex;
    QWidget* TabSheet_Bin;
    THexView* HexView_Bin;

    // ---- Components without a visible part ----
    toolkit::TTimer* Timer_Connexion;
    toolkit::TTimer* Timer_Boot;
    toolkit::TOpenDialog* OpenDialog;
    TSerialPort* SerialPort = nullptr;
    TRc4Cipher* Cipher = nullptr;
    TSha256Hash* sha256 = nullptr;  // part of the design; key set-up makes its own instance

    std::string SerialPortDevice() const;
    // True while the XMODEM transfer runs (it runs inside a packet event).
    bool TransferRunning() const { return transferRunning_; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildDesign();
    void ConnectEvents();
    // FormCreate's calls into the serial, cipher and working-folder layers.
    void CreateSerialPort();
    void KeyCipher();
    void ScanSerialPorts();
    void SetUpWorkingFolder();
    void FillPortList();
    // The bootloader's "C": stops the wait and runs the transfer.
    void BootloaderRequest();

    // Sets a flag for the lifetime of a scope and restores the previous value.
    struct ClosingGuard {
        explicit ClosingGuard(bool& flag) : flag_(flag), old_(flag) { flag_ = true; }
        ~ClosingGuard() { flag_ = old_; }
        bool& flag_;
        bool old_;
    };
    struct PacketScope {
        explicit PacketScope(int& depth) : depth_(depth) { ++depth_; }
        ~PacketScope() { --depth_; }
        int& depth_;
    };

    std::unique_ptr<THttpClient> httpClient_;  // the download's client while a request runs
    bool portClosing_ = false;   // a search tick or probe is closing a port
    int packetDepth_ = 0;        // packet events running on the stack
    bool transferRunning_ = false;
    bool stopTransfer_ = false;  // the user closed the window during the transfer

    UpdaterConfig config_;
};

// Program start as the workflow needs it: constructs the window, stores it in Form_Base before
// anything else runs, then runs FormCreate (an escaping error is reported, the window stays).
TForm_Base* CreateForm(UpdaterConfig config);
