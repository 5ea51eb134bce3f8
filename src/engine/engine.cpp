#include "engine/engine.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "boot/boot.h"
#include "engine/answer_timing.h"
#include "engine/serial_transport.h"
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

constexpr const char* kCompleted = "Update completed !";
constexpr const char* kSentUnconfirmedText =
    "Firmware sent, but the device did not confirm it. Check that the device restarted.";
constexpr const char* kStays = "\r\nThe device stays in its bootloader; run the update again.";
constexpr milliseconds kStepPause{1000};   // the pause of each step before (or after) its work
constexpr milliseconds kCancelDrain{250};  // after a stop's CAN CAN, before the port closes
constexpr milliseconds kStopSlice{100};    // the longest a wait goes without looking for a stop

}  // namespace

Engine::Engine(EngineConfig config, IChoices& choices, Listener listener)
    : config_(std::move(config)),
      choices_(choices),
      listener_(std::move(listener)),
      line_(std::make_unique<TSerialLine>()) {}

Engine::~Engine() {
    Stop();
    if (thread_.joinable()) thread_.join();
}

void Engine::Start() {
    thread_ = std::thread([this] { Body(false); });
}

void Engine::StartFromBootloader(const std::string& port, std::vector<std::uint8_t> image,
                                 std::int64_t imageSize) {
    run_.Port = port;
    image.resize(kImageCapacity, 0);
    run_.Image = std::move(image);
    run_.ImageSize = imageSize;
    thread_ = std::thread([this] { Body(true); });
}

void Engine::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_.store(true);
    }
    changed_.notify_all();
}

bool Engine::Wait(milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return finished_.load(); });
}

void Engine::Publish(const update::Event& event) {
    if (listener_) listener_(event);
}

void Engine::Fail(update::Stage where, std::string reason, std::string detail) {
    Publish(
        update::Outcome{update::OutcomeKind::Failed, where, std::move(reason), std::move(detail)});
}

void Engine::CheckStop() {
    if (stop_.load()) throw StopRun{};
}

void Engine::Sleep(milliseconds ms) {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, ms, [this] { return stop_.load(); })) throw StopRun{};
}

void Engine::Body(bool fromBootloader) {
    bool stopped = false;
    try {
        if (fromBootloader) {
            run_.Step = 4;
            Enter(update::Stage::Bootloader);
            line_->Connect(run_.Port);
            if (!line_->IsOpen()) {
                Fail(update::Stage::Connect, "could not open the serial port \"" + run_.Port + "\"",
                     DescribeOpenError(line_->LastError()));
            } else {
                line_->Configure(kBaudRate, 8, 'N', 0, false, false);
                Update();
            }
        } else {
            bool ready = true;
            if (config_.inputs.port.empty()) {
                // The search's first scan: which ports open at all.
                Scan(1);
            }
            try {
                SetUpWorkingFolder();
            } catch (const std::exception& e) {
                Publish(update::ErrorReported{e.what()});
                ready = false;
            }
            if (ready && GetFirmware()) {
                // After a download, step 2's own pause follows step 3's start: the search's
                // first tick comes that much later.
                if (Detect(downloaded_ ? kStepPause : milliseconds{0})) Update();
            }
        }
    } catch (const StopRun&) {
        stopped = true;
    } catch (const std::exception& e) {
        Publish(update::ErrorReported{e.what()});
    }
    if (stopped) {
        const update::Stage where = stage_.load();
        std::string reason = "stopped by request";
        if (where == update::Stage::Transfer)
            reason = "stopped before block " + std::to_string(blocksSent_.load() + 1) + " of " +
                     std::to_string(blockCount_.load());
        Publish(update::Outcome{update::OutcomeKind::Stopped, where, reason, {}});
        RemoveLeftovers();
    }
    CloseLine(true);
    {
        std::lock_guard lock(mutex_);
        finished_.store(true);
    }
    changed_.notify_all();
}

void Engine::CloseLine(bool drain) {
    if (!line_->IsOpen()) return;
    if (drain) line_->Flush();  // what was written (a CAN CAN) leaves before the close purges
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
    fetch.log = [this](const std::string& line) { Log(line); };
    // The working folder for this run's file work alone; waits for another run's, and a stop
    // ends that wait like any other.
    auto hold = [this] {
        WorkFolder folder{run_.WorkDir, run_.DataDirCreated};
        std::optional<WorkFolderLock> lock;
        try {
            lock.emplace(folder, LockWait{config_.workFolderWait, &stop_});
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
    FirmwareOrigin origin;
    for (;;) {
        Enter(source.localFile.empty() ? update::Stage::Download : update::Stage::FirmwareFile);
        FirmwareResult result;
        fetch.workDir = run_.WorkDir;
        if (source.localFile.empty()) {
            std::optional<WorkFolderLock> lock;
            // The request needs no lock; the file it writes and its load do.
            const bool fetched = DownloadFirmware(
                source, fetch,
                [&] {
                    lock.emplace(hold());
                    fetch.workDir = run_.WorkDir;
                    return run_.WorkDir + kFirmwareFileName;
                },
                result);
            CheckStop();
            if (!fetched) {
                lock.reset();
                Fail(result.where, result.reason, result.detail);
                if (!result.retryable) {
                    removeFolders();
                    return false;
                }
                bool retry = false;
                const std::string local = choices_.AfterDownloadFailed(retry);
                if (retry) continue;
                if (local.empty()) return false;
                source.localFile = local;
                continue;
            }
            downloaded_ = true;
            const std::string path = run_.WorkDir + kFirmwareFileName;
            run_.FirmwareFileName = path;
            Enter(update::Stage::FirmwareFile);
            const bool loaded = LoadCheckedFirmware(path, fetch, run_.Image.data(), run_.ImageSize,
                                                    kBadDownload, result);
            RemoveFile(path);
            lock.reset();  // deletes the lock file, so the folders below can go
            removeFolders();
            if (!loaded) {
                Fail(update::Stage::FirmwareFile, result.reason, result.detail);
                return false;
            }
        } else {
            run_.FirmwareFileName = source.localFile;
            std::optional<WorkFolderLock> lock;
            lock.emplace(hold());
            fetch.workDir = run_.WorkDir;
            const bool loaded =
                LoadLocalFirmware(source, fetch, run_.Image.data(), run_.ImageSize, result);
            lock.reset();
            if (!loaded) {
                Fail(update::Stage::FirmwareFile, result.reason, result.detail);
                return false;
            }
        }
        origin = result.origin;
        break;
    }
    Publish(update::FirmwareReady{run_.ImageSize, run_.FirmwareFileName, origin.checked,
                                  origin.keyId, origin.trustedComment});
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
        if (!line_->CanRead(static_cast<int>(slice.count()))) {
            // From the entry on, a device that went away can no longer answer.
            if (entryWritten_ && line_->Gone()) return false;
            continue;
        }
        // Byte by byte through the framing, so every packet of the chunk is seen in order; what
        // follows the wanted packet in the same chunk is the sender's to read, and dropped here.
        for (const char byte : line_->Receive()) {
            const std::optional<std::string> packet =
                FramePass(framingState_, std::string(1, byte), framing);
            if (packet && !packet->empty() && wanted(*packet)) return true;
        }
    }
}

bool Engine::Detect(milliseconds firstTickDelay) {
    run_.Step = 3;
    Enter(config_.inputs.port.empty() ? update::Stage::Search : update::Stage::Connect);
    Publish(update::StepEntered{3});
    Sleep(kStepPause);
    framingStart_ = std::string(kProbeReplyStart);
    framingStop_ = std::string(kProbeReplyStop);
    framingSize_ = 0;
    if (!config_.inputs.port.empty()) {
        run_.ManualMode = true;
        if (ConnectTo(config_.inputs.port)) return true;
    } else if (Search(firstTickDelay)) {
        return true;
    }
    // The person picks a port until one opens, or gives up.
    for (;;) {
        const std::string port = choices_.PickPort(run_.PortList);
        if (port.empty()) return false;
        run_.ManualMode = true;
        Enter(update::Stage::Connect);
        if (ConnectTo(port)) return true;
    }
}

bool Engine::ConnectTo(const std::string& port) {
    line_->Connect(port);
    if (!line_->IsOpen()) {
        const TOpenError open = line_->LastError();
        const update::PortTried tried{port, update::PortResult::OpenFailed, 0,
                                      open.Failed() ? DescribeOpenError(open) : "could not open",
                                      open.Failed() ? open.Cause : TOpenCause::Other};
        Log(port + ": " + update::DescribePortOutcome(tried));
        Publish(tried);
        Fail(update::Stage::Connect, "could not open the serial port \"" + port + "\"",
             tried.error);
        return false;
    }
    line_->Configure(kBaudRate, 8, 'N', 0, false, false);
    run_.Port = port;
    line_->SendText(std::string(kProbe));
    Publish(update::PortTried{port, update::PortResult::Opened, 0, {}, TOpenCause::None});
    return true;
}

void Engine::Scan(int pass) {
    std::vector<std::string> usable;
    for (const std::string& name : SplitPortNames(GetSerialPortNames())) {
        if (usable.size() >= kMaxUsablePorts) break;
        TSerialLine probe;
        probe.Connect(name);
        if (!probe.IsOpen()) {
            // A port the scan cannot open gets no tick of its own: its refusal is its try.
            const TOpenError open = probe.LastError();
            RecordPort({name, update::PortResult::OpenFailed, pass,
                        open.Failed() ? DescribeOpenError(open) : "could not open",
                        open.Failed() ? open.Cause : TOpenCause::Other});
            continue;
        }
        probe.Close();
        usable.push_back(name);
        // A failure of an earlier scan is stale once the port opens again.
        std::erase_if(portOutcomes_, [&](const update::PortTried& t) {
            return t.port == name && t.result == update::PortResult::OpenFailed;
        });
    }
    run_.PortList = usable;
    run_.PortIndex = 0;
    Publish(update::SearchProgress{0, static_cast<int>(usable.size())});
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
    line_->Connect(port);
    if (!line_->IsOpen()) {
        const TOpenError open = line_->LastError();
        RecordPort({port, update::PortResult::OpenFailed, pass,
                    open.Failed() ? DescribeOpenError(open) : "could not open",
                    open.Failed() ? open.Cause : TOpenCause::Other});
        return;
    }
    line_->Configure(kBaudRate, 8, 'N', 0, false, false);
    framingState_ = {};
    if (!line_->Cts()) {
        RecordPort({port, update::PortResult::CtsOff, pass, {}, TOpenCause::None});
        return;
    }
    line_->SendText(std::string(kProbe));
    RecordPort({port, update::PortResult::Probed, pass, {}, TOpenCause::None});
}

bool Engine::Search(milliseconds firstTickDelay) {
    run_.PortIndex = 1;
    auto tick = Clock::now() + kDetectTick + firstTickDelay;
    const auto reply = [this](const std::string& packet) {
        if (packet == kProbeReply) return true;
        if (static_cast<std::uint8_t>(packet[0]) == kCrcRequest)
            Log("Ignored a request for data (\"C\") outside the wait for the bootloader");
        return false;
    };
    for (;;) {
        if (ReadUntil(tick, reply)) {
            Publish(update::DeviceFound{line_->Device()});
            run_.Port = line_->Device();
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
    Fail(update::Stage::Search, reason);
}

// ---- step 4: bootloader and transfer ----

void Engine::Update() {
    run_.Step = 4;
    Enter(update::Stage::Bootloader);
    Publish(update::StepEntered{4});
    Sleep(kStepPause);
    // What came before the entry was no answer to it: a "C" there is only logged.
    for (const char byte : line_->Receive()) {
        const std::optional<std::string> packet =
            FramePass(framingState_, std::string(1, byte),
                      TFraming{framingStart_, framingStop_, framingSize_});
        if (packet && !packet->empty() && static_cast<std::uint8_t>((*packet)[0]) == kCrcRequest)
            Log("Ignored a request for data (\"C\") outside the wait for the bootloader");
    }
    framingState_ = {};
    // One byte per packet from here on: the bootloader's "C" arrives as a packet of its own.
    framingStart_.clear();
    framingStop_ = std::string(1, static_cast<char>(kCrcRequest));
    framingSize_ = 1;
    line_->SendText(std::string(kBootEntry));
    line_->SendText(std::string(kBootConfirm));
    entryWritten_ = true;
    Publish(update::BootloaderWaitStarted{run_.Port});
    Sleep(kBootEntrySettle);
    run_.BlockNumber = 0;
    run_.BootRetries = 0;
    // From the entry on, a "C" starts the transfer, after the wait has given up as well.
    const auto request = [](const std::string& packet) {
        return static_cast<std::uint8_t>(packet[0]) == kCrcRequest;
    };
    auto tick = Clock::now() + kBootPollInterval;
    for (;;) {
        if (ReadUntil(tick, request)) return Transfer();
        if (line_->Gone()) {
            update::Outcome unplugged{
                update::OutcomeKind::Failed,
                update::Stage::Bootloader,
                "the device was unplugged from " + run_.Port + " while waiting for its bootloader",
                {}};
            unplugged.deviceGone = true;
            Publish(unplugged);
            return;
        }
        if (run_.BootRetries < kBootPollLimit) {
            ++run_.BootRetries;
            line_->SendText(std::string(kBootPoll));
            Publish(update::PollSent{run_.BootRetries, kBootPollLimit});
            tick += kBootPollInterval;
            continue;
        }
        Fail(update::Stage::Bootloader, "the device's bootloader did not answer");
        if (config_.lateRequestWait.count() == 0) return;
        const auto until = config_.lateRequestWait.count() < 0
                               ? Clock::time_point::max() - std::chrono::hours(24)
                               : Clock::now() + config_.lateRequestWait;
        if (ReadUntil(until, request)) return Transfer();
        return;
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

    if (result.ok) {
        const update::Outcome outcome{
            update::OutcomeKind::Completed, update::Stage::Transfer, kCompleted, {}};
        Publish(outcome);
        choices_.Acknowledge(outcome);
    } else if (result.unconfirmed) {
        const update::Outcome outcome{update::OutcomeKind::SentUnconfirmed,
                                      update::Stage::Transfer,
                                      kSentUnconfirmedText,
                                      {}};
        Publish(outcome);
        choices_.Acknowledge(outcome);
    } else if (stop_.load()) {
        Publish(update::Outcome{
            update::OutcomeKind::Stopped, update::Stage::Transfer, result.error, {}});
        // Closing the port purges what the line still holds; on a pseudo-terminal or a USB
        // adapter that can be the CAN CAN that tells the bootloader to drop the partial image.
        std::this_thread::sleep_for(kCancelDrain);
        RemoveLeftovers();
    } else {
        const std::string message = "Update failed: " + result.error + kStays;
        update::Outcome outcome{update::OutcomeKind::Failed, update::Stage::Transfer, message,
                                result.error};
        outcome.deviceGone = line_->Gone();
        Publish(outcome);
        choices_.Acknowledge(outcome);
    }
}

}  // namespace quenmar::engine
