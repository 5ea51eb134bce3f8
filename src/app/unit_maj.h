// The updater's main window: a view over one update engine. The engine runs the update on its
// own thread; its events come over to the GUI thread, where the handlers below turn them into
// captions, bars, the log and boxes, and clicks into calls on the engine. The window never waits
// for the run: a question of the engine (a box, a firmware choice, a port) is shown here and
// answered by a click while the engine waits.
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
#include "app/run_choices.h"
#include "app/toolkit.h"
#include "engine/engine.h"
#include "engine/update_events.h"
#include "history/history.h"

class QAction;
class QComboBox;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QCloseEvent;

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
    quenmar::engine::RunLimits limits = {};  // the run's time limits (tests shorten them)
    // Where the run's entry goes when it ends (the settings' [history]).
    quenmar::history::RecordOptions history = {};
    // Why the settings file must not be used (it would lose what protects the device): the
    // window says so in its error box at start and ends. Empty: it may run.
    std::string settingsError = {};
    // Makes the run's line to the device; empty: the serial line (tests may give one in memory).
    std::function<std::unique_ptr<IDeviceLine>()> makeLine = {};
};

class TForm_Base : public QWidget {
    Q_OBJECT
public:
    // Builds the controls from the design; FormCreate is run separately by CreateForm. `ui`
    // answers this window's boxes and dialogs (nullptr: the real ones).
    explicit TForm_Base(UpdaterConfig config, QWidget* parent = nullptr,
                        toolkit::IModalUi* ui = nullptr);
    ~TForm_Base() override;  // stops a run still going and waits for its clean-up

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
    // The engine's search has ticked: the bar shows where it is (port `index` of `count`; 0
    // after a scan).
    void Timer_ConnexionTimer(QObject* sender, int index, int count);
    // The engine's bootloader wait has used up its polls: "Aborded!", and the update button for
    // another try (a late request still starts the transfer).
    void Timer_BootTimer(QObject* sender);
    // The device's answer has come: `found` its reply to the probe, else the bootloader's "C".
    void SerialPortPacket(QObject* sender, bool found);

    // Shows the panel of `step` (2, 3 or 4); any other step changes nothing.
    void RunStep(int step);
    void AddLog(const std::string& text);
    static std::uint16_t Crc16(const std::uint8_t* data, std::int32_t count, std::uint16_t polynomial,
                               std::uint16_t initial);

    const UpdaterConfig& Config() const { return config_; }

    // What this run does, republished on the GUI thread as the window shows it (views and tests
    // subscribe here).
    quenmar::update::Events Events;

    // Runs a handler the toolkit calls (click, creation, close): an error that escapes it is
    // published as ErrorReported and then reported in this window's error box.
    void Guarded(const std::function<void()>& handler);

    // The run from step 3 with an image already in memory (retries, tests): `image` holds whole
    // 128-byte blocks.
    void StartWithImage(std::vector<std::uint8_t> image);

    // The program's end was asked for (the run ended, or the window was closed); the message
    // loop of this window ends when control comes back to it.
    bool TerminateRequested() const { return terminate_; }
    // The engine's preparation (the port scan and the working folder, begun by FormCreate) has
    // been shown: the port list is filled, the working folder made (or its error told).
    bool Prepared() const { return prepared_; }
    // The engine's run has ended (its port closed, its clean-up done); true before a run too.
    bool RunEnded() const { return !engine_ || engine_->Finished() || !started_; }
    // The stage the run is in now.
    quenmar::update::Stage Stage() const;
    // The engine waits for the person: a firmware choice (step 2) or a port (step 3).
    bool AwaitingFirmwareChoice() const { return firmwareOffered_ && choices_.AsksForFirmware(); }
    bool AwaitingPort() const { return portsOffered_ && choices_.AsksForPort(); }
    // This window's boxes and dialogs.
    toolkit::IModalUi& ModalUi() const;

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
    TLabel* Label_Received;  // the download's bytes so far, shown while it runs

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
    toolkit::TOpenDialog* OpenDialog;

    // The port the drop-down names: the exact bytes of a listed port, or the typed text.
    std::string ChosenPort() const;
    // Item data of the drop-down: what became of the port in the search, in words.
    static constexpr int kPortOutcomeRole = Qt::UserRole + 1;

    // The log page in a window of its own (the main window's "Show log" action, Ctrl+L).
    void ShowLog();
    QAction* Action_ShowLog = nullptr;
    QWidget* LogWindow = nullptr;  // made on first use
    QPlainTextEdit* LogView = nullptr;
    // True while the XMODEM transfer runs.
    bool TransferRunning() const;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void BuildDesign();
    void ConnectEvents();
    // The engine of this window's run, its events and questions routed to the GUI thread.
    void CreateEngine();
    void Begin(const std::function<void()>& start);
    // Runs `call` on the GUI thread later, while this window exists.
    void PostToWindow(std::function<void()> call);
    // One event of the engine, on the GUI thread: the window's controls and log page follow it,
    // then the window's listeners hear it. The run's facts stay the engine's: the window keeps
    // only what it shows.
    void Show(const quenmar::update::Event& event);
    // The event's line on the log page (none for a log line itself, which Show appends).
    void LogEvent(const quenmar::update::Event& event);
    void ShowOutcome(const quenmar::update::RunResult& result);
    // A line on the log page, the caret after it.
    void AppendToMemo(const std::string& text);
    // The box a person must see for `outcome` (transfer end, firmware not to be had).
    void ShowOutcomeBox(const quenmar::update::RunResult& result);
    // `details` followed by the log page, for the box that ends the program.
    std::string WithLog(const std::string& details) const;
    void OfferFirmwareChoice();
    void OfferPorts(const std::vector<std::string>& ports);
    void FirmwareReady(const quenmar::update::FirmwareReady& ready);
    void FillPortList(const std::vector<std::string>& names);
    // The search's last pass found no device: the user chooses the port.
    void FallBackToManualMode(const quenmar::update::SearchGaveUp& gaveUp);
    // Marks each port of the drop-down with its search outcome; widens its list to fit.
    void ShowPortOutcomes(const std::vector<quenmar::update::PortTried>& tried);
    void Publish(const quenmar::update::Event& event) { Events.Publish(event); }
    void Terminate();
    // The engine's run has ended (its clean-up done), on the GUI thread.
    void RunFinished();

    UpdaterConfig config_;
    toolkit::IModalUi* ui_;
    TRunChoices choices_;
    std::unique_ptr<quenmar::engine::Engine> engine_;
    bool started_ = false;
    bool prepared_ = false;  // the Prepared event has been shown
    bool terminate_ = false;
    bool localFile_ = false;  // the firmware comes from the person's file, not the download
    // The run's result is one the program ends on once the run has ended.
    bool endsProgram_ = false;
    bool outcomeLogged_ = false;  // the outcome's lines are on the log page already
    // The question is on screen (after every event that came before it).
    bool firmwareOffered_ = false;
    bool portsOffered_ = false;
};

// Program start as the workflow needs it: constructs the window, then runs FormCreate (an
// escaping error is reported, the window stays). The caller owns the window.
// `listener`, when given, hears every event of the run, those of FormCreate included; `ui`
// answers the window's boxes and dialogs (nullptr: the real ones).
TForm_Base* CreateForm(UpdaterConfig config, quenmar::update::Events::Listener listener = {},
                       toolkit::IModalUi* ui = nullptr);
