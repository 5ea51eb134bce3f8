#include "engine/engine.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "boot/boot.h"
#include "engine/answer_timing.h"
#include "engine/device_probe.h"
#include "engine/serial_transport.h"
#include "net/http_client.h"
#include "platform/working_folder.h"
#include "serial/answer_latency.h"
#include "serial/open_error.h"
#include "serial/packet_framing.h"
#include "serial/port_discovery.h"
#include "serial/serial_line.h"

using namespace quenmar::boot;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace quenmar::engine {
namespace {

constexpr milliseconds kStepPause{1000};   // the pause of each step before (or after) its work
constexpr milliseconds kCancelDrain{250};  // after a stop's CAN CAN, before the port closes
constexpr milliseconds kStopSlice{100};    // the longest a wait goes without looking for a stop
constexpr milliseconds kProgressInterval{250};  // between two DownloadProgress events

}  // namespace

Engine::Engine(EngineConfig config, IChoices& choices, Listener listener)
    : config_(std::move(config)),
      choices_(choices),
      listener_(std::move(listener)),
      line_(config_.makeLine ? config_.makeLine() : std::make_unique<TSerialDeviceLine>()) {}

Engine::~Engine() {
    Stop();
    // The run's thread first: it may be waiting for the preparation's.
    if (thread_.joinable()) thread_.join();
    if (prepareThread_.joinable()) prepareThread_.join();
}

void Engine::Prepare() {
    update::Prepared prepared;
    // The search's first scan: which ports open at all. A named port needs none.
    if (config_.inputs.port.empty()) {
        prepared.listed = Scan(1);
        prepared.usable = run_.PortList;
    }
    const auto tell = [&](bool ready) {
        prepared.workDir = run_.WorkDir;
        prepared.dataDirCreated = run_.DataDirCreated;
        prepared.workFolderReady = ready;
        prepared_.store(true);  // done (a failure told to the caller): not tried again at Start
        Publish(prepared);
    };
    try {
        SetUpWorkingFolder();
    } catch (...) {
        tell(false);
        throw;
    }
    tell(true);
}

void Engine::PrepareInBackground() {
    // Once, before a start: a second thread over the same run would race the first (and
    // replacing a running std::thread ends the program).
    if (thread_.joinable() || prepareThread_.joinable() || prepared_.load()) return;
    prepareThread_ = std::thread([this] { PrepareAndTell(); });
}

void Engine::PrepareAndTell() {
    // Exceptions never leave a thread: the folder's failure is the error a view shows.
    try {
        Prepare();
    } catch (const std::exception& e) {
        Publish(update::ErrorReported{e.what()});
    } catch (...) {
        Publish(update::ErrorReported{"Unknown error"});
    }
}

void Engine::Begin(Entry entry) {
    start_ = Clock::now();
    if (!config_.inputs.firmware.localFile.empty()) {
        result_.firmware.file = config_.inputs.firmware.localFile;
    } else if (entry == Entry::Step2) {
        result_.firmware.url = FirmwareUrl(config_.inputs.firmware.serverHost);
    }
    if (entry != Entry::Step2) {
        // An image handed in: its identity is the image's own.
        result_.firmware.loaded = true;
        result_.firmware.imageSize = run_.ImageSize;
        result_.firmware.imageSha256 =
            Sha256Hex(run_.Image.data(), static_cast<std::size_t>(run_.ImageSize));
    }
    thread_ = std::thread([this, entry] { Body(entry); });
}

void Engine::Start() {
    if (thread_.joinable()) return;  // one run an engine
    Begin(Entry::Step2);
}

void Engine::StartWithImage(std::vector<std::uint8_t> image, std::int64_t imageSize) {
    if (thread_.joinable()) return;  // one run an engine: the running one keeps its image
    image.resize(kImageCapacity, 0);
    run_.Image = std::move(image);
    run_.ImageSize = imageSize;
    Begin(Entry::Step3);
}

void Engine::StartFromBootloader(const std::string& port, std::vector<std::uint8_t> image,
                                 std::int64_t imageSize) {
    if (thread_.joinable()) return;  // one run an engine: the running one keeps its port
    run_.Port = port;
    image.resize(kImageCapacity, 0);
    run_.Image = std::move(image);
    run_.ImageSize = imageSize;
    Begin(Entry::Step4);
}

void Engine::RetryBootloader() {
    if (bootGaveUp_.load()) bootRetry_.store(true);
}

void Engine::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_.store(true);
    }
    changed_.notify_all();
    // A question ends with the run: nobody has to answer it for the stop to go through.
    choices_.RunStopped();
}

bool Engine::Wait(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return finished_.load(); });
}

void Engine::Publish(const update::Event& event) {
    if (listener_) listener_(event);
}

void Engine::Conclude(update::OutcomeKind kind, update::Stage stage, update::Cause cause,
                      update::CauseData data) {
    result_.kind = kind;
    result_.stage = stage;
    result_.cause = cause;
    result_.data = std::move(data);
    result_.deviceGone = cause == update::Cause::DeviceGone;
}

update::RunResult Engine::ResultNow() const {
    update::RunResult now = result_;
    now.port = run_.Port;
    now.blocksSent = blocksSent_.load();
    now.blocksTotal = blockCount_.load();
    now.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    return now;
}

void Engine::FailAndTell(update::Stage where, update::Cause cause, update::CauseData data) {
    Conclude(update::OutcomeKind::Failed, where, cause, std::move(data));
    choices_.Acknowledge(ResultNow());
    CheckStop();
}

void Engine::CheckStop() {
    if (stop_.load()) throw StopRun{};
}

void Engine::Sleep(milliseconds ms) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, ms, [this] { return stop_.load(); })) throw StopRun{};
}

void Engine::Body(Entry entry) {
    bool stopped = false;
    try {
        // A preparation still running on its own thread (the window's, begun as it opened)
        // comes first: the run goes on as after it. A stop ends its scan at the next port.
        if (prepareThread_.joinable()) prepareThread_.join();
        if (entry == Entry::Step4) {
            run_.Step = 4;
            Enter(update::Stage::Bootloader);
            if (!line_->Open(run_.Port, kBaudRate)) {
                update::CauseData data;
                data.port = run_.Port;
                data.openCause = line_->OpenError().Cause;
                data.error = DescribeOpenError(line_->OpenError());
                Conclude(update::OutcomeKind::Failed, update::Stage::Connect,
                         update::Cause::PortOpenFailed, std::move(data));
                run_.Port.clear();
            } else {
                Update();
            }
        } else if (entry == Entry::Step3) {
            if (Detect(milliseconds{0})) Update();
        } else {
            bool ready = true;
            Enter(config_.inputs.firmware.localFile.empty() ? update::Stage::Download
                                                            : update::Stage::FirmwareFile);
            if (!prepared_.load()) {
                try {
                    Prepare();
                } catch (const std::exception& e) {
                    update::CauseData data;
                    data.error = e.what();
                    Conclude(update::OutcomeKind::Failed, stage_.load(),
                             update::Cause::WorkFolder, data);
                    Publish(update::ErrorReported{e.what()});
                    ready = false;
                }
            }
            if (ready && GetFirmware()) {
                // Step 3 pauses, then the search's first tick falls due half a second later.
                // After the download that step 2 itself started, step 2's own pause follows
                // step 3's start and holds that tick until it ends, a second after step 3's
                // pause: the overdue tick then runs at once. A download started again by the
                // person's click has no such pause behind it.
                if (Detect(firstDownload_ ? kStepPause - kDetectTick : milliseconds{0})) Update();
            }
        }
    } catch (const StopRun&) {
        stopped = true;
    } catch (const std::exception& e) {
        update::CauseData data;
        data.error = e.what();
        Conclude(update::OutcomeKind::Failed, stage_.load(), update::Cause::Internal, data);
        Publish(update::ErrorReported{e.what()});
    }
    if (stopped) {
        update::CauseData data;
        if (stage_.load() == update::Stage::Transfer) data.block = blocksSent_.load() + 1;
        Conclude(update::OutcomeKind::Stopped, stage_.load(), update::Cause::StopRequested, data);
        RemoveLeftovers();
    }
    CloseLine(true);
    // The one result, the run's last event.
    result_ = ResultNow();
    Publish(result_);
    {
        std::lock_guard lock(mutex_);
        finished_.store(true);
    }
    changed_.notify_all();
    if (ended_) ended_();
}

void Engine::CloseLine(bool drain) {
    if (!line_->IsOpen()) return;
    // What was written (a CAN CAN) leaves before the close purges.
    if (drain) line_->Drain(milliseconds{TSerialLine::kWriteTimeoutMs});
    line_->Close();
}

// ---- step 2: the firmware ----

void Engine::SetUpWorkingFolder() {
    WorkFolder folder;
    try {
        SetUpWorkFolder(folder);
    } catch (...) {
        run_.WorkDir = folder.workDir;
        run_.DataDirCreated = folder.dataDirCreated;
        throw;
    }
    run_.WorkDir = folder.workDir;
    run_.DataDirCreated = folder.dataDirCreated;
}

void Engine::RemoveLeftovers() {
    if (run_.WorkDir.empty()) return;
    // Only what this run made: a file of the same name may be another run's by now.
    if (downloaded_) RemoveCreatedFile(run_.WorkDir + kFirmwareFileName);
    RemoveCreatedFile(run_.WorkDir + kDataBinName);
    if (config_.stopLeavesFolders) return;
    RemoveDir(run_.WorkDir);
    if (run_.DataDirCreated) RemoveDir(ProfileFolder() + kDataFolderName);
}

bool Engine::GetFirmware() {
    run_.Step = 2;
    Publish(update::StepEntered{2});
    FirmwareSource source = config_.inputs.firmware;
    FirmwareFetch fetch;
    fetch.passphrase = config_.passphrase;
    fetch.stop = &stop_;
    fetch.stallLimit = config_.limits.downloadStall;
    fetch.speedFloor = config_.limits.speedFloor;
    fetch.speedFloorPeriod = config_.limits.speedFloorPeriod;
    fetch.log = [this](const std::string& line) { Log(line); };
    // The bytes coming in, a few times a second: a view shows that the download moves.
    fetch.progress = [this, last = Clock::time_point{}](std::int64_t received,
                                                        std::int64_t announced) mutable {
        const auto now = Clock::now();
        if (now - last < kProgressInterval && received != announced) return;
        last = now;
        Publish(update::DownloadProgress{received, announced});
    };
    // The working folder for this run's file work alone; waits for another run's, and a stop
    // ends that wait like any other.
    auto hold = [this] {
        WorkFolder folder{run_.WorkDir, run_.DataDirCreated};
        std::optional<WorkFolderLock> lock;
        try {
            lock.emplace(folder, LockWait{config_.limits.lockWait, &stop_});
        } catch (const ELockWaitStopped&) {
            throw StopRun{};
        }
        run_.WorkDir = folder.workDir;
        run_.DataDirCreated = folder.dataDirCreated;
        return std::move(*lock);
    };
    auto removeFolders = [this] {
        RemoveDir(run_.WorkDir);
        if (run_.DataDirCreated) RemoveDir(ProfileFolder() + kDataFolderName);
    };
    // After a failure the person chooses: the download once more, a local file, or the end.
    const auto chooseAgain = [&] {
        bool retry = false;
        const std::string local = choices_.AfterDownloadFailed(retry);
        CheckStop();
        if (!retry && local.empty()) return false;
        source.localFile = retry ? std::string() : local;
        return true;
    };
    FirmwareOrigin origin;
    for (bool first = true;; first = false) {
        Enter(source.localFile.empty() ? update::Stage::Download : update::Stage::FirmwareFile);
        result_.firmware = {};
        if (source.localFile.empty()) {
            result_.firmware.url = FirmwareUrl(source.serverHost);
        } else {
            result_.firmware.file = source.localFile;
        }
        FirmwareResult result;
        fetch.workDir = run_.WorkDir;
        if (source.localFile.empty()) {
            std::optional<WorkFolderLock> lock;
            bool fetched = false;
            bool loaded = false;
            try {
                // The request needs no lock; the file it writes and its load do.
                fetched = DownloadFirmware(
                    source, fetch,
                    [&] {
                        lock.emplace(hold());
                        fetch.workDir = run_.WorkDir;
                        return run_.WorkDir + kFirmwareFileName;
                    },
                    result);
                CheckStop();
                if (fetched) {
                    downloaded_ = true;
                    firstDownload_ = first;
                    const std::string path = run_.WorkDir + kFirmwareFileName;
                    run_.FirmwareFileName = path;
                    Enter(update::Stage::FirmwareFile);
                    loaded = LoadCheckedFirmware(path, fetch, run_.Image.data(), run_.ImageSize,
                                                 result);
                    if (loaded) {
                        RemoveFile(path);
                        lock.reset();  // deletes the lock file, so the folders below can go
                        removeFolders();
                    }
                }
            } catch (const std::exception& e) {
                // The file could not be written, read or deleted, or the folder not locked: the
                // person is told, and the run stays in step 2 as it was, for the person's next
                // choice (what is on offer already) or the end. What is on disk stays.
                lock.reset();
                update::CauseData data;
                data.url = FirmwareUrl(source.serverHost);
                data.error = e.what();
                Conclude(update::OutcomeKind::Failed, stage_.load(), update::Cause::WorkFolder,
                         data);
                Publish(update::ErrorReported{e.what()});
                bool retry = false;
                const std::string local = choices_.AfterFirmwareError(retry);
                CheckStop();
                if (!retry && local.empty()) return false;
                source.localFile = retry ? std::string() : local;
                continue;
            }
            if (!fetched) {
                lock.reset();
                if (!result.retryable) removeFolders();
                FailAndTell(result.where, result.cause, result.data);
                if (!result.retryable) return false;
                if (chooseAgain()) continue;
                // Nobody tries again (quenmar-flash has nobody to ask): the run ends here, and
                // the folders kept for another try go with it.
                removeFolders();
                return false;
            }
            if (!loaded) {
                // The box first; the file and the folders go once it is dismissed, a stop
                // asked meanwhile included.
                Conclude(update::OutcomeKind::Failed, update::Stage::FirmwareFile, result.cause,
                         result.data);
                choices_.Acknowledge(ResultNow());
                RemoveFile(run_.FirmwareFileName);
                lock.reset();
                removeFolders();
                CheckStop();
                return false;
            }
        } else {
            run_.FirmwareFileName = source.localFile;
            bool loaded = false;
            try {
                std::optional<WorkFolderLock> lock;
                lock.emplace(hold());
                fetch.workDir = run_.WorkDir;
                loaded = LoadLocalFirmware(source, fetch, run_.Image.data(), run_.ImageSize, result);
            } catch (const std::exception& e) {
                // The file could not be read (or the folder is busy): nothing was loaded, and
                // the person may choose again.
                update::CauseData data;
                data.file = source.localFile;
                data.error = e.what();
                Conclude(update::OutcomeKind::Failed, update::Stage::FirmwareFile,
                         update::Cause::FileUnreadable, data);
                Publish(update::ErrorReported{e.what()});
                if (!chooseAgain()) return false;
                continue;
            }
            if (!loaded) {
                FailAndTell(update::Stage::FirmwareFile, result.cause, result.data);
                return false;
            }
        }
        origin = result.origin;
        // What was loaded, for the run's result.
        update::FirmwareIdentity& identity = result_.firmware;
        identity = {};
        identity.loaded = true;
        if (source.localFile.empty()) identity.url = FirmwareUrl(source.serverHost);
        identity.file = run_.FirmwareFileName;
        identity.fileSize = result.fileSize;
        identity.fileSha256 = result.fileSha256;
        identity.imageSize = run_.ImageSize;
        identity.imageSha256 =
            Sha256Hex(run_.Image.data(), static_cast<std::size_t>(run_.ImageSize));
        identity.originChecked = origin.checked;
        identity.keyId = origin.keyId;
        identity.trustedComment = origin.trustedComment;
        break;
    }
    Publish(update::FirmwareReady{
        run_.ImageSize, run_.FirmwareFileName, origin.checked, origin.keyId,
        origin.trustedComment,
        std::make_shared<const std::vector<std::uint8_t>>(
            run_.Image.begin(), run_.Image.begin() + static_cast<std::ptrdiff_t>(run_.ImageSize))});
    return true;
}

// ---- step 3: the device ----

bool Engine::ReadUntil(Clock::time_point deadline,
                       const std::function<bool(const std::string&)>& wanted) {
    const TFraming framing{framingStart_, framingStop_, framingSize_};
    for (;;) {
        CheckStop();
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        const milliseconds slice = std::min(left, kStopSlice);
        if (!line_->IsOpen()) {
            Sleep(slice);
            continue;
        }
        const std::string bytes = line_->Read(Clock::now() + slice);
        if (bytes.empty()) {
            // From the entry on, a device that went away can no longer answer.
            if (entryWritten_ && line_->Gone()) return false;
            continue;
        }
        // What follows the wanted packet in the same chunk is the sender's to read: dropped here.
        if (TakePackets(framingState_, bytes, framing, wanted)) return true;
    }
}

bool Engine::Detect(milliseconds firstTickDelay) {
    run_.Step = 3;
    Enter(config_.inputs.port.empty() ? update::Stage::Search : update::Stage::Connect);
    Publish(update::StepEntered{3});
    Sleep(kStepPause);
    const TFraming detection = ProbeReplyFraming();
    framingStart_ = detection.StartString;
    framingStop_ = detection.StopString;
    framingSize_ = detection.PacketSize;
    if (!config_.inputs.port.empty()) {
        run_.ManualMode = true;
        if (ConnectTo(config_.inputs.port)) return true;
    } else if (Search(firstTickDelay)) {
        return true;
    }
    // The person picks a port until one opens, or gives up.
    for (;;) {
        Enter(update::Stage::Connect);
        const std::optional<std::string> port = choices_.PickPort(run_.PortList);
        CheckStop();
        if (!port) return false;
        run_.ManualMode = true;
        if (ConnectTo(*port)) return true;
    }
}

bool Engine::ConnectTo(const std::string& port) {
    // The port by hand gets its probe without a look at CTS, and no reply is awaited.
    if (StartProbe(*line_, port, false) == update::PortResult::OpenFailed) {
        const update::PortTried tried = OpenFailure(port, 0, line_->OpenError());
        Log(port + ": " + update::DescribePortOutcome(tried));
        Publish(tried);
        update::CauseData data;
        data.port = port;
        data.openCause = tried.cause;
        data.error = tried.error;
        Conclude(update::OutcomeKind::Failed, update::Stage::Connect,
                 update::Cause::PortOpenFailed, data);
        return false;
    }
    run_.Port = port;
    Publish(update::PortTried{port, update::PortResult::Opened, 0, {}, TOpenCause::None});
    return true;
}

std::vector<std::string> Engine::Scan(int pass) {
    std::vector<std::string> usable;
    std::vector<std::string> listed = SplitPortNames(GetSerialPortNames());
    for (const std::string& name : listed) {
        if (usable.size() >= kMaxUsablePorts) break;
        // A stop ends the scan here: each port may take its time to open, and a window closed
        // while the first scan runs must not wait for the rest.
        if (stop_.load()) break;
        // The run's own line: a test's line in memory sees the scan as the search's ticks do.
        if (!line_->Open(name, kBaudRate)) {
            // A port the scan cannot open gets no tick of its own: its refusal is its try.
            RecordPort(OpenFailure(name, pass, line_->OpenError()));
            continue;
        }
        line_->Close();
        usable.push_back(name);
        // A failure of an earlier scan is stale once the port opens again.
        std::erase_if(portOutcomes_, [&](const update::PortTried& t) {
            return t.port == name && t.result == update::PortResult::OpenFailed;
        });
    }
    run_.PortList = usable;
    run_.PortIndex = 0;
    Publish(update::SearchProgress{0, static_cast<int>(usable.size())});
    return listed;
}

void Engine::RecordPort(const update::PortTried& tried) {
    const auto known =
        std::find_if(portOutcomes_.begin(), portOutcomes_.end(),
                     [&](const update::PortTried& t) { return t.port == tried.port; });
    if (known != portOutcomes_.end()) {
        *known = tried;
    } else {
        portOutcomes_.push_back(tried);
    }
    Publish(tried);
}

void Engine::TryPort(const std::string& port, int pass) {
    const update::PortResult result = StartProbe(*line_, port, true);
    if (result == update::PortResult::OpenFailed) {
        RecordPort(OpenFailure(port, pass, line_->OpenError()));
        return;
    }
    framingState_ = {};
    RecordPort({port, result, pass, {}, TOpenCause::None});
}

bool Engine::Search(milliseconds firstTickDelay) {
    run_.PortIndex = 1;
    auto tick = Clock::now() + kDetectTick + firstTickDelay;
    const auto reply = [this](const std::string& packet) {
        if (IsProbeReply(packet)) return true;
        if (static_cast<std::uint8_t>(packet[0]) == kCrcRequest)
            Log("Ignored a request for data (\"C\") outside the wait for the bootloader");
        return false;
    };
    for (;;) {
        if (ReadUntil(tick, reply)) {
            Publish(update::DeviceFound{line_->Port()});
            run_.Port = line_->Port();
            return true;
        }
        // The tick: the port of the previous tick closes, then the next port or the next pass.
        if (run_.PortIndex > 1) line_->Close();
        Publish(update::SearchProgress{run_.PortIndex, static_cast<int>(run_.PortList.size())});
        if (run_.PortIndex > static_cast<int>(run_.PortList.size())) {
            Scan(run_.ScanPasses + 2);
            ++run_.ScanPasses;
            if (run_.ScanPasses >= kDetectPasses) {
                FallBack();
                return false;
            }
            tick = Clock::now() + kDetectTick;
        } else {
            TryPort(run_.PortList[run_.PortIndex - 1], run_.ScanPasses + 1);
            tick += kDetectTick;
        }
        ++run_.PortIndex;
    }
}

void Engine::FallBack() {
    const std::vector<std::string> ports = SplitPortNames(GetSerialPortNames());
    std::string listed;
    for (const std::string& p : ports) listed += (listed.empty() ? "" : ", ") + p;
    // Every port tried and what became of it, in the order of the list (then any that left it).
    std::vector<update::PortTried> tried = portOutcomes_;
    const auto place = [&ports](const update::PortTried& t) {
        return std::find(ports.begin(), ports.end(), t.port) - ports.begin();
    };
    std::stable_sort(tried.begin(), tried.end(),
                     [&](const auto& a, const auto& b) { return place(a) < place(b); });
    const bool anyOpened = std::any_of(tried.begin(), tried.end(), [](const auto& t) {
        return t.result != update::PortResult::OpenFailed;
    });
    const std::string reason = !tried.empty() && !anyOpened
                                   ? "no serial port could be opened (" + listed + ")"
                                   : "no device answered on the serial ports (" +
                                         (listed.empty() ? std::string("none found") : listed) +
                                         ")";
    Log(reason);
    for (const update::PortTried& t : tried) Log(t.port + ": " + update::DescribePortOutcome(t));
    run_.PortList = ports;
    Publish(update::SearchGaveUp{ports, tried});
    update::CauseData data;
    data.ports = ports;
    Conclude(update::OutcomeKind::Failed, update::Stage::Search,
             !tried.empty() && !anyOpened ? update::Cause::NoPortOpened
                                          : update::Cause::NoDeviceAnswered,
             data);
}

// ---- step 4: bootloader and transfer ----

void Engine::Update() {
    run_.Step = 4;
    Enter(update::Stage::Bootloader);
    Publish(update::StepEntered{4});
    Sleep(kStepPause);
    // What came before the entry was no answer to it: a "C" there is only logged. A reply to
    // the probe there (the device answering the probe by hand during the pause) runs step 4
    // again once the entry is written, where the window does so.
    bool replied = false;
    TakePackets(
        framingState_, line_->Read(Clock::now()), TFraming{framingStart_, framingStop_, framingSize_},
        [this, &replied](const std::string& p) {
            if (static_cast<std::uint8_t>(p[0]) == kCrcRequest)
                Log("Ignored a request for data (\"C\") outside the wait for the bootloader");
            if (IsProbeReply(p)) replied = config_.reenterOnProbeReply;
            return false;
        });
    framingState_ = {};
    // One byte per packet from here on: the bootloader's "C" arrives as a packet of its own.
    framingStart_.clear();
    framingStop_ = std::string(1, static_cast<char>(kCrcRequest));
    framingSize_ = 1;
    // The poll ticks: they start with the first entry and keep their pace through an entry
    // written again while they run; after giving up they start afresh.
    bool ticking = false;
    auto tick = Clock::now();
    for (;;) {
        line_->Write(kBootEntry);
        line_->Write(kBootConfirm);
        entryWritten_ = true;
        Publish(update::BootloaderWaitStarted{run_.Port});
        Sleep(kBootEntrySettle);
        run_.BlockNumber = 0;
        run_.BootRetries = 0;
        if (!ticking) tick = Clock::now() + kBootPollInterval;
        ticking = true;
        if (replied) {
            // The device's reply is handled once the entry is out: "Device connected !", step 4
            // again with its pause, and the entry once more. What the device sends meanwhile
            // (its "C") stays on the line for the wait after that entry.
            replied = false;
            Log("The device answered the probe during step 4: step 4 runs again");
            Publish(update::DeviceFound{run_.Port});
            Publish(update::StepEntered{4});
            Sleep(kStepPause);
            continue;
        }
        // From the entry on, a "C" starts the transfer, after the wait has given up as well.
        const auto request = [](const std::string& packet) {
            return static_cast<std::uint8_t>(packet[0]) == kCrcRequest;
        };
        // A device that went away is named as such, not as a bootloader that did not answer.
        const auto unplugged = [this] {
            update::CauseData data;
            data.port = run_.Port;
            Conclude(update::OutcomeKind::Failed, update::Stage::Bootloader,
                     update::Cause::DeviceGone, data);
        };
        for (;;) {
            if (ReadUntil(tick, request)) return Transfer();
            if (line_->Gone()) return unplugged();
            if (run_.BootRetries >= kBootPollLimit) break;
            ++run_.BootRetries;
            line_->Write(kBootPoll);
            Publish(update::PollSent{run_.BootRetries, kBootPollLimit});
            // Ticks that fell due while step 4 paused do not pile up: one ran, the next keeps
            // the pace.
            const auto now = Clock::now();
            do tick += kBootPollInterval;
            while (tick <= now);
        }
        ticking = false;
        // Not the result yet: a late "C" may still start the transfer.
        Publish(update::BootloaderGaveUp{run_.Port, run_.BootRetries});
        update::CauseData silent;
        silent.port = run_.Port;
        Conclude(update::OutcomeKind::Failed, update::Stage::Bootloader,
                 update::Cause::BootloaderSilent, silent);
        if (config_.lateRequestWait.count() == 0) return;
        const auto until = config_.lateRequestWait.count() < 0
                               ? Clock::time_point::max() - std::chrono::hours(24)
                               : Clock::now() + config_.lateRequestWait;
        // A late "C" still starts the transfer; the person may ask for the entry once more.
        bootGaveUp_.store(true);
        bool again = false;
        while (!again) {
            const auto slice = std::min(until, Clock::now() + kStopSlice);
            if (ReadUntil(slice, request)) {
                bootGaveUp_.store(false);
                return Transfer();
            }
            if (line_->Gone()) {  // no late request can come any more: the silence stands
                bootGaveUp_.store(false);
                result_.deviceGone = true;  // and no retry from the entry can reach the device
                return;
            }
            again = bootRetry_.exchange(false);
            if (!again && Clock::now() >= until) return;
        }
        bootGaveUp_.store(false);
    }
}

void Engine::Transfer() {
    Enter(update::Stage::Transfer);
    const auto blockCount = static_cast<int>(boot::BlockCount(run_.ImageSize));
    blockCount_.store(blockCount);
    blocksSent_.store(0);
    Publish(update::TransferStarted{blockCount, run_.ImageSize});
    run_.BlockNumber = 1;

    SerialLineTransport line(*line_);
    // A USB adapter that holds the answers for its latency timer slows every block: say so once.
    TAnswerLatencyMeter answers(AnswerTimingTransport::LineTimeOfAnAnswer());
    AnswerTimingTransport transport(line, answers);
    XmodemHooks hooks;
    hooks.blockSent = [this, &answers](int sent, int total) {
        blocksSent_.store(sent);
        Publish(update::BlockSent{sent, total});
        if (answers.TakeHint()) {
            Log(LatencyHint(run_.Port, answers.MeanDelay()));
            Publish(update::SlowAnswers{run_.Port, answers.MeanDelay(), answers.Samples()});
        }
    };
    hooks.stopRequested = [this] { return stop_.load(); };
    hooks.lineGone = [this] { return line_->Gone(); };
    const XmodemResult result =
        SendImage(transport, run_.Image.data(), run_.ImageSize, run_.BlockNumber, hooks);

    update::CauseData data;
    data.port = run_.Port;
    if (result.ok) {
        Conclude(update::OutcomeKind::Completed, update::Stage::Transfer, update::Cause::None);
        choices_.Acknowledge(ResultNow());
    } else if (result.unconfirmed) {
        Conclude(update::OutcomeKind::SentUnconfirmed, update::Stage::Transfer,
                 update::Cause::Unconfirmed, data);
        choices_.Acknowledge(ResultNow());
    } else if (stop_.load()) {
        data.block = blocksSent_.load() + 1;
        data.error = result.error;
        Conclude(update::OutcomeKind::Stopped, update::Stage::Transfer,
                 update::Cause::StopRequested, data);
        // Closing the port purges what the line still holds; on a pseudo-terminal or a USB
        // adapter that can be the CAN CAN that tells the bootloader to drop the partial image.
        std::this_thread::sleep_for(kCancelDrain);
        RemoveLeftovers();
    } else {
        data.block = blocksSent_.load() + 1;
        data.error = result.error;
        Conclude(update::OutcomeKind::Failed, update::Stage::Transfer,
                 line_->Gone() ? update::Cause::DeviceGone : update::Cause::TransferFailed, data);
        choices_.Acknowledge(ResultNow());
    }
}

}  // namespace quenmar::engine
