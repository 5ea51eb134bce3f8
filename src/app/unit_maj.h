// The updater's main window and its event handlers. The window owns the state of its update run
// (Run) and publishes what the run does (Events). Every handler runs on the GUI thread.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/color_progress.h"
#include "app/controls.h"
#include "app/data_views.h"
#include "app/toolkit.h"
#include "engine/firmware_fetch.h"
#include "engine/update_events.h"
#include "app/update_run.h"
#include "boot/boot.h"

class QAction;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QCloseEvent;

class TSerialPort;
class TRc4Cipher;
class TSha256Hash;
class WorkFolderLock;

// Shown instead of "Update completed !" when every block went out at the fixed pace to a device
// that never answered: sent, but not confirmed.
inline constexpr const char* kSentUnconfirmedText =
    "Firmware sent, but the device did not confirm it. Check that the device restarted.";
// Asked before a close request stops a running transfer.
inline constexpr const char* kCloseDuringTransferText =
    "An update is running. Closing now leaves the device in its bootloader. Close anyway?";

// The two settings of the system, read once at start.
struct UpdaterConfig {
    std::string passphrase;
    std::string serverHost;
    std::string settingsWarning = {};  // why the settings file was not used; logged at creation
    // The maker's minisign public key: when set, a firmware file is used only when its
    // signature verifies. Empty: the file's origin is not checked (and the log says so).
    std::string publicKey = {};
    std::string caFile = {};  // certificate authorities trusted for https besides the system's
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
    // Checks and loads Run.FirmwareFileName into the image, as every run does; `detail` gets
    // the causes of a refusal, one a line.
    bool LoadFirmwareFile(const char* refusal, std::string& detail);
    void SendFirmware();
    static std::uint16_t Crc16(const std::uint8_t* data, std::int32_t count, std::uint16_t polynomial,
                               std::uint16_t initial);

    const UpdaterConfig& Config() const { return config_; }

    // The state of this window's update run, under the workflow's names.
    TUpdateRun Run;
    // What this run does, published by the handlers as it happens (views subscribe here).
    quenmar::update::Events Events;

    // Runs a handler the toolkit calls (click, tick, creation, close): an error that escapes it
    // is published as ErrorReported and then reported by the toolkit's error box.
    void Guarded(const std::function<void()>& handler);

    // For a front end without a person at the window: connect to `port` instead of searching
    // (as if the search had fallen back and the user had typed the name).
    void UsePort(const std::string& port);
    // Step 2 with the local file the open dialog gives, as "Load file" does after a failed
    // download.
    void StartFromLocalFile();
    // After a run that was stopped: removes what it put in the working folder (the downloaded
    // file when `downloaded`, the loader's image file) and the folders as far as they are empty.
    // A local firmware file is the user's and stays.
    void RemoveLeftovers(bool downloaded);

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
    // The port the drop-down names: the exact bytes of a listed port, or the typed text.
    std::string ChosenPort() const;
    // Item data of the drop-down: what became of the port in the search, in words.
    static constexpr int kPortOutcomeRole = Qt::UserRole + 1;

    // The log page in a window of its own (the main window's "Show log" action, Ctrl+L).
    void ShowLog();
    QAction* Action_ShowLog = nullptr;
    QWidget* LogWindow = nullptr;  // made on first use
    QPlainTextEdit* LogView = nullptr;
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
    // Shows and publishes how the transfer ended.
    void ReportTransfer(const quenmar::boot::XmodemResult& result);
    // What the engine's firmware fetch needs from this window: the key, the folder, the log.
    quenmar::engine::FirmwareFetch Fetch();
    // The firmware file failed its checks: `message` with the causes as its details, then the
    // end of the program.
    void RefuseFirmware(const char* message, const std::string& detail);
    // The image is ready: on to step 3.
    void FirmwareReady();
    WorkFolderLock HoldWorkFolder();
    void RemoveWorkFolders();
    // One tick of the search: opens `port` and probes it when its CTS input is on.
    void TryPort(const std::string& port);
    // Publishes what became of a port of the search and remembers it as that port's outcome.
    void RecordPort(const quenmar::update::PortTried& tried);
    // Why the port did not open: the line's cause in words when it has one, else the error.
    std::string OpenFailureCause(const std::exception_ptr& error) const;
    // The same as data: the line's cause, Other when it gave none.
    TOpenCause OpenFailureKind() const;
    // The search's last pass found no device: the user chooses the port.
    void FallBackToManualMode();
    // Marks each port of the drop-down with its search outcome; widens its list to fit.
    void ShowPortOutcomes(const std::vector<quenmar::update::PortTried>& tried);
    void Publish(const quenmar::update::Event& event) { Events.Publish(event); }
    void Fail(quenmar::update::Stage where, std::string reason, std::string detail = {});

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

    bool portClosing_ = false;   // a search tick or probe is closing a port
    int packetDepth_ = 0;        // packet events running on the stack
    bool transferRunning_ = false;
    // The bootloader entry went out and no transfer has started since: a "C" now, even after
    // the wait gave up, comes from the bootloader that was asked for.
    bool bootEntryWritten_ = false;
    int blocksSent_ = 0;  // blocks of the transfer counted as sent
    bool stopTransfer_ = false;  // the user closed the window during the transfer
    // The last outcome of every port the search tried, in the order first tried.
    std::vector<quenmar::update::PortTried> portOutcomes_;

    UpdaterConfig config_;
};

// Program start as the workflow needs it: constructs the window, then runs FormCreate (an
// escaping error is reported, the window stays). The caller owns the window.
// `listener`, when given, hears every event of the run, those of FormCreate included.
TForm_Base* CreateForm(UpdaterConfig config, quenmar::update::Events::Listener listener = {});
