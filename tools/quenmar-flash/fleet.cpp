#include "fleet.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fleet_firmware.h"
#include "fleet_probe.h"
#include "fleet_view.h"
#include "engine/stop_signals.h"

extern char** environ;

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// The descriptor on which a child reads the passphrase (see --passphrase-fd).
constexpr int kChildPassphraseFd = 3;
// How often rows are redrawn on a terminal, and the poll's longest sleep.
constexpr std::chrono::milliseconds kRedrawInterval{200};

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

bool Start(Child& child, const std::string& program, const std::string& port, const std::string& pex,
           const std::string& passphrase, const std::string& publicKey, const std::string& errPath) {
    int out[2];
    int secret[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(secret, O_CLOEXEC) != 0) {
        close(out[0]);
        close(out[1]);
        return false;
    }
    std::vector<std::string> args{program, "--json", "--file", pex, "--port", port, "--passphrase-fd",
                                  std::to_string(kChildPassphraseFd)};
    // The copy's signature lies beside it: each run checks the bytes it loads again.
    if (!publicKey.empty()) args.insert(args.end(), {"--public-key", publicKey});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, secret[0], kChildPassphraseFd);
    // Its own process group: a Ctrl-C on the terminal reaches the parent alone, which passes
    // it on once (a second signal would end a child at once, without CAN CAN).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    const int failed = posix_spawn(&child.pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(out[1]);
    close(secret[0]);
    if (failed != 0) {
        child.pid = -1;
        close(out[0]);
        close(secret[1]);
        errno = failed;
        return false;
    }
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

// The device's row after one of its child's lines. Returns a plain line to print, or "".
std::string Apply(DeviceRow& row, const json& j) {
    const std::string event = j.value("event", "");
    if (event == "step") {
        const int step = j.value("step", 0);
        const std::string was = row.step;
        row.step = step == 2 ? "firmware" : step == 3 ? "connecting" : "starting the bootloader";
        return step == 4 && was != row.step ? row.step : "";
    }
    if (event == "transfer") {
        row.blockCount = j.value("blocks", 0);
        row.blocksSent = 0;
        row.transferStarted = true;
        row.transferStart = Clock::now();
        row.step = "transfer";
        return "sending " + std::to_string(row.blockCount) + " blocks";
    }
    if (event == "block") {
        row.blocksSent = j.value("block", 0);
        row.blockCount = j.value("blocks", row.blockCount);
        const double seconds = std::chrono::duration<double>(Clock::now() - row.transferStart).count();
        if (seconds > 0) row.kibPerSecond = row.blocksSent * 128.0 / 1024 / seconds;
        row.step = "transfer " + std::to_string(row.blocksSent) + "/" + std::to_string(row.blockCount);
        const int decile = row.Percent() / 10;
        if (decile == row.lastDecile) return "";
        row.lastDecile = decile;
        char text[96];
        std::snprintf(text, sizeof text, "%3d%%  %d/%d blocks  %.1f KiB/s", row.Percent(), row.blocksSent,
                      row.blockCount, row.kibPerSecond);
        return text;
    }
    if (event == "outcome") {
        row.done = true;
        row.status = j.value("status", "failed");
        row.reason = j.value("reason", "");
        row.seconds = j.value("seconds", 0.0);
        row.blocksSent = j.value("blocks", row.blocksSent);
        if (j.contains("blocks_total")) row.blockCount = j.value("blocks_total", row.blockCount);
        row.step = row.status + (row.reason.empty() ? "" : ": " + row.reason);
        return row.status + (row.reason.empty() ? "" : " (" + row.reason + ")");
    }
    return "";
}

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

}  // namespace

int RunFleet(const FleetOptions& options, const std::string& program) {
    using quenmar::engine::StopSignals;
    // The single run's own helper: a first signal stops, a second cuts the clean-up short.
    StopSignals signals;
    const bool terminal = !options.json && isatty(STDOUT_FILENO) != 0;
    auto say = [&options](const std::string& text) {
        if (options.json) return;
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
    };

    say(options.file.empty() ? "Downloading the firmware from " + options.serverHost
                             : "Checking " + options.file);
    FleetFirmware firmware;
    std::string reason;
    std::vector<std::string> detail;
    if (!firmware.Prepare({options.file, options.serverHost, options.passphrase, options.publicKey,
                           options.caFile, &StopSignals::Flag()},
                          reason, detail)) {
        if (StopSignals::Received() != 0) {
            std::fprintf(stderr, "quenmar-flash: stopped while getting the firmware\n");
            return 128 + StopSignals::Received();
        }
        std::fprintf(stderr, "quenmar-flash: %s\n", reason.c_str());
        for (const std::string& line : detail) std::fprintf(stderr, "quenmar-flash: %s\n", line.c_str());
        return 1;
    }
    say("Firmware ready: " + std::to_string(firmware.ImageSize()) + " bytes" +
        (firmware.OriginChecked() ? " (" + firmware.TrustedComment() + ")" : std::string()));
    if (StopSignals::Received() != 0) return 128 + StopSignals::Received();

    std::vector<std::string> ports = options.ports;
    if (options.all) {
        const std::vector<std::string> candidates = SearchPorts();
        say("Probing " + std::to_string(candidates.size()) + " ports");
        for (const PortProbe& probe : ProbePorts(candidates)) {
            say("  " + probe.port + ": " + probe.outcome);
            if (options.json)
                std::printf("%s\n", json{{"event", "probe"}, {"port", probe.port}, {"answered", probe.answered},
                                         {"outcome", probe.outcome}}
                                        .dump(-1, ' ', false, json::error_handler_t::replace)
                                        .c_str());
            if (probe.answered) ports.push_back(probe.port);
        }
        std::fflush(stdout);
        if (ports.empty()) {
            std::fprintf(stderr, "quenmar-flash: no device answered on the serial ports (%zu tried)\n",
                         candidates.size());
            return 1;
        }
    }
    if (StopSignals::Received() != 0) return 128 + StopSignals::Received();

    const std::string errFolder = firmware.CopyPath().substr(0, firmware.CopyPath().rfind('/') + 1);
    std::vector<Child> children(ports.size());
    std::vector<DeviceRow> rows(ports.size());
    // Under --json standard output holds the JSON lines alone; the rows go to standard error.
    FleetView view(options.json ? stderr : stdout, terminal);
    for (std::size_t i = 0; i < ports.size(); ++i) {
        rows[i].port = ports[i];
        if (!Start(children[i], program, ports[i], firmware.CopyPath(), options.passphrase, options.publicKey,
                   errFolder + "device-" + std::to_string(i) + ".err")) {
            rows[i].done = true;
            rows[i].status = "failed";
            rows[i].reason = std::string("cannot start the update: ") + std::strerror(errno);
            children[i].reaped = true;
        }
    }
    say("Updating " + std::to_string(ports.size()) + " devices");

    int stopSignal = 0;
    int signalsSeen = 0;
    Clock::time_point lastDraw{};
    auto running = [&children] {
        for (const Child& c : children)
            if (!c.reaped) return true;
        return false;
    };
    while (running()) {
        std::vector<pollfd> fds;
        std::vector<std::size_t> owner;
        fds.push_back({StopSignals::Fd(), POLLIN, 0});
        owner.push_back(children.size());
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (children[i].out < 0) continue;
            fds.push_back({children[i].out, POLLIN, 0});
            owner.push_back(i);
        }
        const int ready = poll(fds.data(), fds.size(), static_cast<int>(kRedrawInterval.count()));
        if (ready < 0 && errno != EINTR) break;
        for (std::size_t k = 0; ready > 0 && k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            if (owner[k] == children.size()) {
                signalsSeen = StopSignals::WaitBeyond(signalsSeen, std::chrono::milliseconds(0));
                const int signal = StopSignals::Received();
                if (stopSignal == 0) stopSignal = signal;
                // The first signal stops every child that still runs at its next block boundary;
                // a second one cuts their clean-up short, as in a single run.
                for (Child& c : children) {
                    while (!c.reaped && c.pid > 0 && c.signalsSent < std::min(signalsSeen, 2)) {
                        kill(c.pid, signal);
                        ++c.signalsSent;
                    }
                }
                continue;
            }
            Child& c = children[owner[k]];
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
                const json j = json::parse(line, nullptr, false);
                if (!j.is_object()) continue;
                if (options.json) {
                    std::printf("%s\n", line.c_str());
                    std::fflush(stdout);
                }
                if (j.value("event", "") == "outcome") c.sawOutcome = true;
                view.Changed(rows, owner[k], Apply(rows[owner[k]], j));
            }
            if (c.pending.size() > (1u << 20)) c.pending.clear();  // no line is that long
        }
        // Children whose output has ended are reaped without waiting for the others.
        for (std::size_t i = 0; i < children.size(); ++i) {
            Child& c = children[i];
            if (c.reaped || c.out >= 0) continue;
            int status = 0;
            const pid_t done = waitpid(c.pid, &status, WNOHANG);
            if (done != c.pid) continue;
            c.reaped = true;
            c.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            DeviceRow& row = rows[i];
            if (!c.sawOutcome) {
                row.done = true;
                row.status = "failed";
                row.reason = WIFSIGNALED(status)
                                 ? "the update ended by signal " + std::to_string(WTERMSIG(status))
                                 : "the update ended without an outcome (exit " + std::to_string(c.exitStatus) + ")";
                const std::string last = LastLine(c.errPath);
                if (!last.empty()) row.reason += ": " + last;
                view.Changed(rows, i, row.status + " (" + row.reason + ")");
            } else if (row.status == "completed" && c.exitStatus != 0) {
                // Success only when the process agrees.
                row.status = "failed";
                row.reason = "the update ended with exit " + std::to_string(c.exitStatus);
            }
            if (row.status == "failed" || row.status == "stopped") {
                const std::string last = LastLine(c.errPath);
                if (row.reason.empty()) row.reason = last;
            }
        }
        if (terminal && Clock::now() - lastDraw >= kRedrawInterval) {
            view.Draw(rows);
            lastDraw = Clock::now();
        }
    }

    // Anything still open (poll failed): end it rather than leave it behind.
    for (Child& c : children) {
        if (c.out >= 0) close(c.out);
        if (!c.reaped && c.pid > 0) {
            kill(c.pid, SIGTERM);
            int status = 0;
            while (waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }

    int completed = 0, unconfirmed = 0;
    std::vector<std::string> short_;
    for (const DeviceRow& row : rows) {
        if (row.status == "completed") {
            ++completed;
        } else {
            if (row.status == "unconfirmed") ++unconfirmed;
            short_.push_back(row.port + " (" + (row.status.empty() ? "failed" : row.status) + ")");
        }
    }
    int exitCode = 0;
    if (stopSignal != 0) {
        exitCode = 128 + stopSignal;
    } else if (completed == static_cast<int>(rows.size())) {
        exitCode = 0;
    } else if (completed + unconfirmed == static_cast<int>(rows.size())) {
        exitCode = 3;
    } else {
        exitCode = 1;
    }
    if (options.json) {
        json devices = json::array();
        for (const DeviceRow& row : rows)
            devices.push_back({{"port", row.port}, {"status", row.status}, {"reason", row.reason},
                               {"blocks", row.blocksSent}, {"blocks_total", row.blockCount}, {"seconds", row.seconds}});
        std::printf("%s\n", json{{"event", "fleet_outcome"}, {"devices", devices}, {"exit", exitCode}}
                                .dump(-1, ' ', false, json::error_handler_t::replace)
                                .c_str());
        std::fflush(stdout);
    } else {
        view.Summary(rows);
    }
    if (!short_.empty()) {
        std::string list;
        for (const std::string& s : short_) list += (list.empty() ? "" : ", ") + s;
        std::fprintf(stderr, "quenmar-flash: %zu of %zu devices did not complete: %s\n", short_.size(), rows.size(),
                     list.c_str());
    }
    if (stopSignal != 0)
        std::fprintf(stderr, "quenmar-flash: stopped by %s; every device was told to stop\n",
                     StopSignals::Name(stopSignal));
    return exitCode;
}
