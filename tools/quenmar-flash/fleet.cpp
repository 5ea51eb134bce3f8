#include "fleet.h"

#ifdef _WIN32
#include <io.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "engine/engine.h"
#include "engine/stop_signals.h"
#include "fleet_firmware.h"
#include "fleet_probe.h"
#include "fleet_view.h"
#include "json_events.h"
#include "result_words.h"

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace update = quenmar::update;

namespace {

#ifndef _WIN32
// The descriptor on which a child reads the passphrase (see --passphrase-fd).
constexpr int kChildPassphraseFd = 3;
#endif
// How often rows are redrawn on a terminal, and the poll's longest sleep.
constexpr std::chrono::milliseconds kRedrawInterval{200};
// After the children's lines were read, how long the parent lets the next ones gather before it
// looks again: a few lines a child per wake-up instead of one, at a block every 12 ms a device.
// A stop signal waits at most this long to be passed on.
constexpr std::chrono::milliseconds kGatherLines{50};

#ifdef _WIN32
// How long after the bootloader wait has given up a late request for data still starts the
// transfer: as in a single run.
constexpr std::chrono::milliseconds kLateRequestWait{10500};

// One device's run. On Windows it is a thread of this process with an engine of its own: a new
// process a device would start the whole program again (and a process cannot be forked there);
// the station runs its devices' engines side by side the same way. Its JSON lines come through
// `lines`, as a child's would through its pipe.
struct Child {
    std::thread worker;
    quenmar::engine::Engine* engine = nullptr;  // while its run goes on; guarded by the mutex
    JsonEventWriter* json = nullptr;            // its lines' writer, with `engine`
    std::deque<std::string> lines;              // written, not read yet; guarded by the mutex
    bool ended = false;                         // its last line is in `lines`; guarded
    bool sawOutcome = false;
    bool reaped = false;
    int exitStatus = -1;
    int signalsSent = 0;
};
#else
// One device's child process.
struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output (the JSON lines), non-blocking
    std::string pending;  // bytes of a line not complete yet
    std::string errPath;  // its standard error
    bool sawOutcome = false;
    bool reaped = false;
    int exitStatus = -1;
    int signalsSent = 0;
};

// The child's side of the fork: the descriptors and signals a freshly started program would have,
// then the program's main with the child's arguments. Never returns.
[[noreturn]] void RunChild(ProgramMain childMain, std::vector<std::string>& args, int out,
                           int secret, const std::string& errPath) {
    // Its own process group: a Ctrl-C on the terminal reaches the parent alone, which passes
    // it on once (a second signal would end a child at once, without CAN CAN).
    setpgid(0, 0);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(s, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = open("/dev/null", O_RDONLY);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || err < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(err, STDERR_FILENO) < 0 || dup2(secret, kChildPassphraseFd) < 0)
        _exit(127);
    // Nothing else of the parent's: the other children's pipes, its signal pipe.
    close_range(kChildPassphraseFd + 1, ~0u, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int status = childMain(static_cast<int>(args.size()), argv.data());
    std::fflush(nullptr);
    _exit(status);  // the parent's exit handlers and static objects are the parent's own
}

bool Start(Child& child, ProgramMain childMain, const std::string& port, const std::string& pex,
           const std::string& passphrase, const std::vector<std::string>& extraArgs,
           const std::string& errPath) {
    int out[2];
    int secret[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(secret, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    std::vector<std::string> args{
        "quenmar-flash", "--json", "--file",          pex,
        "--port",        port,     "--passphrase-fd", std::to_string(kChildPassphraseFd)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::fflush(nullptr);  // else the child would write the parent's pending output once more
    child.pid = fork();
    if (child.pid == 0) RunChild(childMain, args, out[1], secret[0], errPath);
    const int failed = child.pid < 0 ? errno : 0;
    close(out[1]);
    close(secret[0]);
    if (failed != 0) {
        child.pid = -1;
        close(out[0]);
        close(secret[1]);
        errno = failed;
        return false;
    }
    setpgid(child.pid, child.pid);  // also here: a signal passed on right away reaches it
    // A passphrase is far below a pipe's capacity: the write never waits for the child.
    std::size_t done = 0;
    while (done < passphrase.size()) {
        const ssize_t n = write(secret[1], passphrase.data() + done, passphrase.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    close(secret[1]);
    child.out = out[0];
    fcntl(child.out, F_SETFL, fcntl(child.out, F_GETFL) | O_NONBLOCK);
    child.errPath = errPath;
    return true;
}
#endif

// The device's row after one of its child's lines. Returns a plain line to print, or "".
std::string Apply(DeviceRow& row, const json& j) {
    const std::string event = j.value("event", "");
    if (event == jsonevent::kStep) {
        const int step = j.value("step", 0);
        const std::string was = row.step;
        row.step = step == 2 ? "firmware" : step == 3 ? "connecting" : "starting the bootloader";
        return step == 4 && was != row.step ? row.step : "";
    }
    if (event == jsonevent::kTransfer) {
        row.blockCount = j.value("blocks", 0);
        row.blocksSent = 0;
        row.transferStarted = true;
        row.transferStart = Clock::now();
        row.step = "transfer";
        return "sending " + std::to_string(row.blockCount) + " blocks";
    }
    if (event == jsonevent::kBlock) {
        row.blocksSent = j.value("block", 0);
        row.blockCount = j.value("blocks", row.blockCount);
        const double seconds = std::chrono::duration<double>(Clock::now() - row.transferStart).count();
        if (seconds > 0) row.kibPerSecond = row.blocksSent * 128.0 / 1024 / seconds;
        row.step = "transfer " + std::to_string(row.blocksSent) + "/" + std::to_string(row.blockCount);
        const int decile = row.Percent() / 10;
        if (decile == row.lastDecile) return "";
        row.lastDecile = decile;
        return flashwords::ProgressWords(row.blocksSent, row.blockCount, seconds);
    }
    if (event == jsonevent::kOutcome) {
        row.done = true;
        row.outcome = update::OutcomeFromName(j.value("status", ""));
        row.reason = j.value("reason", "");
        row.seconds = j.value("seconds", 0.0);
        row.blocksSent = j.value("blocks", row.blocksSent);
        if (j.contains("blocks_total")) row.blockCount = j.value("blocks_total", row.blockCount);
        const std::string status = update::OutcomeName(row.outcome);
        row.step = status + (row.reason.empty() ? "" : ": " + row.reason);
        return status + (row.reason.empty() ? "" : " (" + row.reason + ")");
    }
    return "";
}

#ifndef _WIN32
// The last line of a file (a child's standard error), without its line end.
std::string LastLine(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return {};
    std::string last;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, f) != nullptr) {
        std::string line = buffer;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) last = line;
    }
    std::fclose(f);
    const std::string prefix = "quenmar-flash: ";
    if (last.rfind(prefix, 0) == 0) last.erase(0, prefix.size());
    return last;
}
#endif

// Prints a line of progress on standard output; nothing there under --json but JSON lines.
void Say(const FleetOptions& options, const std::string& text) {
    if (options.json) return;
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

// The fleet's end before any device was started: under --json its one last line, without
// devices. Returns the exit status.
int EndEarly(const FleetOptions& options, const EarlyEnd& end) {
    if (options.json) {
        std::printf("%s\n", FleetOutcomeJsonLine({}, end.exitCode, &end).c_str());
        std::fflush(stdout);
    }
    return end.exitCode;
}

// A stop before any device was started: said on standard error and as the last JSON line.
int StoppedEarly(const FleetOptions& options, const char* stage, const std::string& doing) {
    using quenmar::engine::StopSignals;
    const int signal = StopSignals::Received();
    const std::string why = std::string("stopped by ") + StopSignals::Name(signal) + " " + doing;
    std::fprintf(stderr, "quenmar-flash: %s; no device was touched\n", why.c_str());
    return EndEarly(options, {update::OutcomeKind::Stopped, stage, why,
                              update::ExitStatus(update::OutcomeKind::Stopped, signal)});
}

// The firmware, once for every device. 0 when it is ready, else the exit status.
int PrepareFirmware(const FleetOptions& options, FleetFirmware& firmware) {
    using quenmar::engine::StopSignals;
    Say(options, options.file.empty() ? "Downloading the firmware from " + options.serverHost
                                      : "Checking " + options.file);
    std::string reason;
    std::vector<std::string> detail;
    if (!firmware.Prepare({options.file, options.serverHost, options.passphrase, options.publicKey,
                           options.caFile, &StopSignals::Flag()},
                          reason, detail)) {
        if (StopSignals::Received() != 0)
            return StoppedEarly(options, "download", "while getting the firmware");
        std::fprintf(stderr, "quenmar-flash: %s\n", reason.c_str());
        for (const std::string& line : detail) std::fprintf(stderr, "quenmar-flash: %s\n", line.c_str());
        return EndEarly(options, {update::OutcomeKind::Failed,
                                  options.file.empty() ? "download" : "firmware", reason, 1});
    }
    Say(options,
        "Firmware ready: " + std::to_string(firmware.ImageSize()) + " bytes" +
            (firmware.OriginChecked() ? " (" + firmware.TrustedComment() + ")" : std::string()));
    return 0;
}

// The devices' ports: the named ones, or with --all those where a device answers the probe.
// Empty with `exitCode` set when there is none.
std::vector<std::string> ChoosePorts(const FleetOptions& options, int& exitCode) {
    std::vector<std::string> ports = options.ports;
    if (!options.all) return ports;
    const std::vector<std::string> candidates = SearchPorts();
    Say(options, "Probing " + std::to_string(candidates.size()) + " ports");
    for (const PortProbe& probe : ProbePorts(candidates)) {
        Say(options, "  " + probe.port + ": " + probe.outcome);
        if (options.json)
            std::printf("%s\n", ProbeJsonLine(probe.port, probe.answered, probe.outcome).c_str());
        if (probe.answered) ports.push_back(probe.port);
    }
    std::fflush(stdout);
    if (ports.empty() && quenmar::engine::StopSignals::Received() == 0) {
        const std::string why =
            "no device answered on the serial ports (" + std::to_string(candidates.size()) + " tried)";
        std::fprintf(stderr, "quenmar-flash: %s\n", why.c_str());
        exitCode = EndEarly(options, {update::OutcomeKind::Failed, "search", why, 1});
    }
    return ports;
}

// The devices' runs, one child process each, read together with poll().
class FleetRun {
  public:
    FleetRun(const FleetOptions& options, const std::vector<std::string>& ports)
        : options_(options),
          children_(ports.size()),
          rows_(ports.size()),
          // Under --json standard output holds the JSON lines alone; the rows go to standard error.
#ifdef _WIN32
          terminal_(!options.json && _isatty(_fileno(stdout)) != 0),
#else
          terminal_(!options.json && isatty(STDOUT_FILENO) != 0),
#endif
          view_(options.json ? stderr : stdout, terminal_) {}

#ifdef _WIN32
    ~FleetRun() {
        for (Child& c : children_)
            if (c.worker.joinable()) c.worker.join();
    }

    void StartAll(const std::vector<std::string>& ports, ProgramMain,
                  const FleetFirmware& firmware) {
        for (std::size_t i = 0; i < ports.size(); ++i) {
            rows_[i].port = ports[i];
            try {
                children_[i].worker = std::thread(&FleetRun::RunDevice, this, i, ports[i],
                                                  std::cref(firmware));
            } catch (const std::system_error& e) {
                rows_[i].done = true;
                rows_[i].outcome = update::OutcomeKind::Failed;
                rows_[i].reason = std::string("cannot start the update: ") + e.what();
                children_[i].reaped = true;
            }
        }
    }

    // Until every device's run has ended: their lines, the stop requests, the rows.
    void Watch() {
        using quenmar::engine::StopSignals;
        Clock::time_point lastDraw{};
        while (Running()) {
            std::vector<std::pair<std::size_t, std::string>> got;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The console's handler wakes its own waiters, not this one: a stop is seen
                // within one gathering pause.
                wake_.wait_for(lock, kGatherLines, [this] { return Pending(); });
                for (std::size_t i = 0; i < children_.size(); ++i) {
                    Child& c = children_[i];
                    while (!c.lines.empty()) {
                        got.emplace_back(i, std::move(c.lines.front()));
                        c.lines.pop_front();
                    }
                }
            }
            if (StopSignals::Count() > signalsSeen_) PassOnSignals();
            for (auto& [i, line] : got) HandleLine(i, line);
            if (options_.json) std::fflush(stdout);
            ReapEnded();
            if (terminal_ && Clock::now() - lastDraw >= kRedrawInterval) {
                view_.Draw(rows_);
                lastDraw = Clock::now();
            }
        }
    }
#else
    void StartAll(const std::vector<std::string>& ports, ProgramMain childMain,
                  const FleetFirmware& firmware) {
        const std::string errFolder =
            firmware.CopyPath().substr(0, firmware.CopyPath().rfind('/') + 1);
        std::vector<std::string> extra;
        // The copy's signature lies beside it: each run checks the bytes it loads again.
        if (!options_.publicKey.empty()) extra.insert(extra.end(), {"--public-key", options_.publicKey});
        // Each child records its own run, naming the firmware as the user gave it, not the copy.
        extra.insert(extra.end(), options_.historyArgs.begin(), options_.historyArgs.end());
        for (std::size_t i = 0; i < ports.size(); ++i) {
            rows_[i].port = ports[i];
            if (!Start(children_[i], childMain, ports[i], firmware.CopyPath(), options_.passphrase,
                       extra, errFolder + "device-" + std::to_string(i) + ".err")) {
                rows_[i].done = true;
                rows_[i].outcome = update::OutcomeKind::Failed;
                rows_[i].reason = std::string("cannot start the update: ") + std::strerror(errno);
                children_[i].reaped = true;
            }
        }
    }

    // Until every child has ended: their lines, the signals, the rows.
    void Watch() {
        Clock::time_point lastDraw{};
        while (Running()) {
            std::vector<pollfd> fds{{quenmar::engine::StopSignals::Fd(), POLLIN, 0}};
            std::vector<std::size_t> owner{children_.size()};
            for (std::size_t i = 0; i < children_.size(); ++i) {
                if (children_[i].out < 0) continue;
                fds.push_back({children_[i].out, POLLIN, 0});
                owner.push_back(i);
            }
            const int ready =
                poll(fds.data(), fds.size(), static_cast<int>(kRedrawInterval.count()));
            if (ready < 0 && errno != EINTR) break;
            bool lines = false;
            for (std::size_t k = 0; ready > 0 && k < fds.size(); ++k) {
                if (fds[k].revents == 0) continue;
                if (owner[k] == children_.size()) {
                    PassOnSignals();
                } else {
                    ReadChild(owner[k]);
                    lines = true;
                }
            }
            if (options_.json) std::fflush(stdout);
            ReapEnded();
            if (terminal_ && Clock::now() - lastDraw >= kRedrawInterval) {
                view_.Draw(rows_);
                lastDraw = Clock::now();
            }
            if (lines && Running()) std::this_thread::sleep_for(kGatherLines);
        }
        EndLeftovers();
    }
#endif

    // The summary table or line; returns the exit status.
    int Summarise() {
        // The fleet ends as its worst device: failed (or stopped) before unconfirmed before
        // completed; a stop signal makes it stopped.
        update::OutcomeKind fleet = update::OutcomeKind::Completed;
        std::vector<std::string> short_;
        for (const DeviceRow& row : rows_) {
            if (row.outcome == update::OutcomeKind::Completed) continue;
            if (row.outcome == update::OutcomeKind::SentUnconfirmed) {
                if (fleet == update::OutcomeKind::Completed) fleet = row.outcome;
            } else {
                fleet = update::OutcomeKind::Failed;
            }
            short_.push_back(row.port + " (" + update::OutcomeName(row.outcome) + ")");
        }
        if (stopSignal_ != 0) fleet = update::OutcomeKind::Stopped;
        const int exitCode = update::ExitStatus(fleet, stopSignal_);
        if (options_.json) {
            std::vector<FleetDeviceJson> devices;
            for (const DeviceRow& row : rows_)
                devices.push_back({row.port, row.outcome, row.reason, row.blocksSent,
                                   row.blockCount, row.seconds});
            std::printf("%s\n", FleetOutcomeJsonLine(devices, exitCode).c_str());
            std::fflush(stdout);
        } else {
            view_.Summary(rows_);
        }
        if (!short_.empty()) {
            std::string list;
            for (const std::string& s : short_) list += (list.empty() ? "" : ", ") + s;
            std::fprintf(stderr, "quenmar-flash: %zu of %zu devices did not complete: %s\n",
                         short_.size(), rows_.size(), list.c_str());
        }
        if (stopSignal_ != 0)
            std::fprintf(stderr, "quenmar-flash: stopped by %s; every device was told to stop\n",
                         quenmar::engine::StopSignals::Name(stopSignal_));
        return exitCode;
    }

  private:
    bool Running() const {
        for (const Child& c : children_)
            if (!c.reaped) return true;
        return false;
    }

#ifdef _WIN32
    // Lines or an end waiting; the mutex held.
    bool Pending() const {
        for (const Child& c : children_)
            if (!c.lines.empty() || (c.ended && !c.reaped)) return true;
        return false;
    }

    // One device's whole update from the bootloader entry on its port, with the checked image:
    // the same engine run and the same JSON lines as a child process's.
    void RunDevice(std::size_t i, std::string port, const FleetFirmware& firmware) {
        namespace engine = quenmar::engine;
        Child& c = children_[i];
        JsonEventWriter json([this, &c](const std::string& line) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                c.lines.push_back(line);
            }
            wake_.notify_one();
        });
        json.SetPort(port);
        engine::EngineConfig config;
        config.passphrase = options_.passphrase;
        config.inputs.port = port;
        config.lateRequestWait = kLateRequestWait;
        engine::IChoices nobody;
        std::optional<update::RunResult> result;  // written on the engine's thread
        std::mutex resultMutex;
        int exitStatus = 1;
        {
            engine::Engine run(config, nobody, [&](const update::Event& e) {
                if (const auto* r = std::get_if<update::RunResult>(&e)) {
                    std::lock_guard<std::mutex> lock(resultMutex);
                    if (!result) result = *r;
                }
                json.On(e);  // the RunResult writes the "outcome" line
            });
            {
                std::lock_guard<std::mutex> lock(mutex_);
                c.engine = &run;
                c.json = &json;
                if (stopSignal_ != 0) {
                    json.Stop(stopSignal_);
                    run.Stop();
                }
            }
            run.StartWithImage(firmware.Image(), firmware.ImageSize());
            run.Wait(std::chrono::hours(24 * 365));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                c.engine = nullptr;
                c.json = nullptr;
            }
            std::lock_guard<std::mutex> lock(resultMutex);
            const update::OutcomeKind kind = result ? result->kind : update::OutcomeKind::Failed;
            exitStatus = update::ExitStatus(kind, quenmar::engine::StopSignals::Received());
            // Every run ends with its result; one that did not still ends its lines.
            if (!result) json.WriteOutcome(update::RunResult{}, exitStatus);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            c.ended = true;
            c.exitStatus = exitStatus;
        }
        wake_.notify_one();
    }

    // A stop request (Ctrl-C, Ctrl-Break, the console's close) stops every run that still goes
    // on at its next block boundary, with CAN CAN.
    void PassOnSignals() {
        using quenmar::engine::StopSignals;
        signalsSeen_ = StopSignals::Count();
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopSignal_ == 0) stopSignal_ = StopSignals::Received();
        for (Child& c : children_) {
            if (c.engine != nullptr && c.signalsSent == 0) {
                c.json->Stop(stopSignal_);
                c.engine->Stop();
            }
            if (c.engine != nullptr) ++c.signalsSent;
        }
    }

    // Runs that have ended and whose lines were all read.
    void ReapEnded() {
        for (std::size_t i = 0; i < children_.size(); ++i) {
            Child& c = children_[i];
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (c.reaped || !c.ended || !c.lines.empty()) continue;
                c.reaped = true;
            }
            c.worker.join();
            DeviceRow& row = rows_[i];
            if (!c.sawOutcome) {
                row.done = true;
                row.outcome = update::OutcomeKind::Failed;
                row.reason = "the update ended without an outcome";
                view_.Changed(rows_, i, "failed (" + row.reason + ")");
            } else if (row.outcome == update::OutcomeKind::Completed && c.exitStatus != 0) {
                row.outcome = update::OutcomeKind::Failed;
                row.reason = "the update ended with exit " + std::to_string(c.exitStatus);
            }
        }
    }

    std::mutex mutex_;  // guards the children's lines, ends and engines
    std::condition_variable wake_;
#else
    // The first signal stops every child that still runs at its next block boundary; a second
    // one cuts their clean-up short, as in a single run.
    void PassOnSignals() {
        using quenmar::engine::StopSignals;
        signalsSeen_ = StopSignals::WaitBeyond(signalsSeen_, std::chrono::milliseconds(0));
        const int signal = StopSignals::Received();
        if (stopSignal_ == 0) stopSignal_ = signal;
        for (Child& c : children_) {
            while (!c.reaped && c.pid > 0 && c.signalsSent < std::min(signalsSeen_, 2)) {
                kill(c.pid, signal);
                ++c.signalsSent;
            }
        }
    }

#endif

    // One JSON line of device `i`: its row (and the line passed on under --json).
    void HandleLine(std::size_t i, const std::string& line) {
        const json j = json::parse(line, nullptr, false);
        if (!j.is_object()) return;
        if (options_.json) std::printf("%s\n", line.c_str());  // flushed after the round
        if (j.value("event", "") == jsonevent::kOutcome) children_[i].sawOutcome = true;
        view_.Changed(rows_, i, Apply(rows_[i], j));
    }

#ifndef _WIN32
    // What child `i` wrote: complete JSON lines update its row (and are passed on under --json).
    void ReadChild(std::size_t i) {
        Child& c = children_[i];
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(c.out, buffer, sizeof buffer);
            if (n > 0) {
                c.pending.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                close(c.out);  // the child has ended its output
                c.out = -1;
            }
            break;
        }
        std::size_t end;
        while ((end = c.pending.find('\n')) != std::string::npos) {
            const std::string line = c.pending.substr(0, end);
            c.pending.erase(0, end + 1);
            HandleLine(i, line);
        }
        if (c.pending.size() > (1u << 20)) c.pending.clear();  // no line is that long
    }

    // Children whose output has ended are reaped without waiting for the others.
    void ReapEnded() {
        for (std::size_t i = 0; i < children_.size(); ++i) {
            Child& c = children_[i];
            if (c.reaped || c.out >= 0) continue;
            int status = 0;
            const pid_t done = waitpid(c.pid, &status, WNOHANG);
            if (done != c.pid) continue;
            c.reaped = true;
            c.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status)
                                             : update::ExitStatus(update::OutcomeKind::Stopped,
                                                                  WTERMSIG(status));
            DeviceRow& row = rows_[i];
            if (!c.sawOutcome) {
                row.done = true;
                row.outcome = update::OutcomeKind::Failed;
                row.reason = WIFSIGNALED(status)
                                 ? "the update ended by signal " + std::to_string(WTERMSIG(status))
                                 : "the update ended without an outcome (exit " + std::to_string(c.exitStatus) + ")";
                const std::string last = LastLine(c.errPath);
                if (!last.empty()) row.reason += ": " + last;
                view_.Changed(rows_, i, "failed (" + row.reason + ")");
            } else if (row.outcome == update::OutcomeKind::Completed && c.exitStatus != 0) {
                // Success only when the process agrees.
                row.outcome = update::OutcomeKind::Failed;
                row.reason = "the update ended with exit " + std::to_string(c.exitStatus);
            }
            if (row.outcome == update::OutcomeKind::Failed ||
                row.outcome == update::OutcomeKind::Stopped) {
                const std::string last = LastLine(c.errPath);
                if (row.reason.empty()) row.reason = last;
            }
        }
    }

    // Anything still open (poll failed): ended rather than left behind.
    void EndLeftovers() {
        for (Child& c : children_) {
            if (c.out >= 0) close(c.out);
            if (!c.reaped && c.pid > 0) {
                kill(c.pid, SIGTERM);
                int status = 0;
                while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
                }
            }
        }
    }
#endif

    const FleetOptions& options_;
    std::vector<Child> children_;
    std::vector<DeviceRow> rows_;
    bool terminal_;
    FleetView view_;
    int stopSignal_ = 0;
    int signalsSeen_ = 0;
};

}  // namespace

int RunFleet(const FleetOptions& options, ProgramMain childMain) {
    using quenmar::engine::StopSignals;
    // The program's stop signals (main's): a first signal stops, a second cuts the clean-up short.
    FleetFirmware firmware;
    if (const int failed = PrepareFirmware(options, firmware); failed != 0) return failed;
    if (StopSignals::Received() != 0)
        return StoppedEarly(options, "download", "while getting the firmware");
    int exitCode = 0;
    const std::vector<std::string> ports = ChoosePorts(options, exitCode);
    if (StopSignals::Received() != 0)
        return StoppedEarly(options, "search", "while looking for the devices");
    if (ports.empty()) return exitCode;

    FleetRun run(options, ports);
    run.StartAll(ports, childMain, firmware);
    Say(options, "Updating " + std::to_string(ports.size()) + " devices");
    run.Watch();
    return run.Summarise();
}
