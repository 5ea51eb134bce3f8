// quenmar-flash: the whole firmware update from a terminal, run by the same update engine as the
// desktop program's window.

#ifdef _WIN32
#include <io.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <csignal>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "command_line.h"
#include "engine/engine.h"
#include "engine/stop_signals.h"
#include "flash_console.h"
#include "history_view.h"
#include "json_events.h"
#include "net/http_client.h"
#include "serial/port_list.h"
#include "settings/settings.h"
#include "signing/minisign.h"
#include "version/version.h"
#include "fleet.h"
#include "watch.h"

using namespace quenmar::flash;

namespace {

// How long after the bootloader wait has given up a late request for data still starts the
// transfer.
constexpr std::chrono::milliseconds kLateRequestWait{10500};
// How often the program's thread looks for a stop signal while the run goes on; the run's end
// wakes it at once.
constexpr std::chrono::milliseconds kSignalLook{100};

// Reports a usage error on standard error in one line.
bool UsageError(const std::string& reason) {
    std::fprintf(stderr, "quenmar-flash: %s; try --help\n", reason.c_str());
    return false;
}

// --passphrase-fd: the passphrase is what the descriptor holds up to its end, without a line end
// after it (a here-string adds one). The descriptor is closed.
bool ReadPassphraseFd(Options& o) {
    char* end = nullptr;
    const long fd = std::strtol(o.passphraseFd.c_str(), &end, 10);
    if (end == o.passphraseFd.c_str() || *end != '\0' || fd < 0 || fd > 1024) {
        UsageError("option --passphrase-fd needs a descriptor number");
        return false;
    }
    std::string text;
    char buffer[256];
    for (;;) {
#ifdef _WIN32
        const int n = _read(static_cast<int>(fd), buffer, sizeof buffer);
#else
        const ssize_t n = read(static_cast<int>(fd), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
#endif
        if (n < 0) {
            UsageError("cannot read the passphrase from descriptor " + o.passphraseFd + ": " +
                       std::strerror(errno));
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > 65536) break;
    }
#ifdef _WIN32
    _close(static_cast<int>(fd));
#else
    close(static_cast<int>(fd));
#endif
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    o.passphrase = text;
    o.havePassphrase = true;
    return true;
}

// The settings; standard error says what is wrong with the file (never a value from it). A
// file that must not be used (settings.error) is said here too; the caller stops.
UpdaterSettings LoadSettingsSayingWhy() {
    UpdaterSettings settings = LoadUpdaterSettings();
    if (!settings.error.empty())
        std::fprintf(stderr, "quenmar-flash: %s\n", settings.error.c_str());
    else if (!settings.warning.empty())
        std::fprintf(stderr, "quenmar-flash: warning: %s\n", settings.warning.c_str());
    return settings;
}

// Why a public key cannot be used; empty when it parses (or none is set).
std::string PublicKeyProblem(const std::string& key) {
    if (key.empty()) return {};
    std::string why;
    if (quenmar::signing::ParsePublicKey(key, why)) return {};
    return why;
}

}  // namespace

// The program; also each per-device run of a fleet, in a child process of its own.
int Main(int argc, char** argv) {
    Options opt;
    // Under --json a usage error still ends with an outcome line, for the script that reads it.
    auto usageError = [&opt, argc, argv](const std::string& why) {
        bool json = opt.json;
        for (int i = 1; i < argc; ++i) json = json || std::strcmp(argv[i], "--json") == 0;
        if (json) {
            JsonEventWriter out(stdout);
            out.SetPort(opt.port);
            out.WriteUsageError(why);
        }
        return 2;
    };
    std::string why;
    switch (ParseCommandLine(argc, argv, opt, why)) {
        case Request::Help:
            std::fputs(kUsage, stdout);
            return 0;
        case Request::Version:
            std::printf("quenmar-flash %s\n", quenmar::kVersion);
            return 0;
        case Request::UsageError:
            UsageError(why);
            return usageError("usage error");
        case Request::Run:
            break;
    }
    if (opt.history) return ShowHistory(opt, stdout);
    if (!opt.passphraseFd.empty() && !ReadPassphraseFd(opt)) return usageError("usage error");
    if (opt.all && !opt.ports.empty()) {
        std::fprintf(stderr, "quenmar-flash: --all and --port exclude each other; try --help\n");
        return usageError("--all and --port exclude each other");
    }
    if (!opt.watch && (!opt.retries.empty() || !opt.report.empty())) {
        std::fprintf(stderr, "quenmar-flash: --retries and --report need --watch; try --help\n");
        return usageError("--retries and --report need --watch");
    }
    // A key that cannot check any file is refused before anything runs: the option as a usage
    // error, the setting like an unusable server_host.
    if (const std::string problem = PublicKeyProblem(opt.publicKey); !problem.empty()) {
        UsageError("option --public-key: " + problem);
        return usageError("option --public-key: " + problem);
    }
    if (opt.listPorts) {
        for (const TPortInfo& port : ListSerialPorts())
            std::printf("%s\n",
                        opt.json ? PortInfoJsonLine(port).c_str() : DescribePort(port).c_str());
        return 0;
    }
    namespace engine = quenmar::engine;
    // Every run's stop handling, from its first step on: a signal during the firmware's download
    // stops a station or a fleet as it stops a transfer, with its stop line, its last JSON line
    // and its temporary folder removed. (A fleet's child, a fork running this function, sets up
    // its own.)
    engine::StopSignals stopSignals;
    if (opt.watch) {
        WatchOptions watch;
        if (!opt.retries.empty()) {
            char* end = nullptr;
            const long n = std::strtol(opt.retries.c_str(), &end, 10);
            if (end == opt.retries.c_str() || *end != '\0' || n < 0 || n > 100) {
                std::fprintf(stderr,
                             "quenmar-flash: option --retries needs a number from 0 to 100; "
                             "try --help\n");
                return usageError("option --retries needs a number from 0 to 100");
            }
            watch.retries = static_cast<int>(n);
        }
        const UpdaterSettings settings = LoadSettingsSayingWhy();
        if (!settings.error.empty()) return usageError(settings.error);
        if (const std::string problem = PublicKeyProblem(settings.publicKey);
            opt.publicKey.empty() && !problem.empty()) {
            std::fprintf(stderr, "quenmar-flash: the public_key setting: %s\n", problem.c_str());
            return 1;
        }
        watch.ports = opt.ports;
        watch.file = opt.file;
        watch.serverHost = opt.server.empty() ? settings.serverHost : opt.server;
        watch.passphrase = opt.havePassphrase ? opt.passphrase : settings.passphrase;
        watch.publicKey = opt.publicKey.empty() ? settings.publicKey : opt.publicKey;
        watch.caFile = opt.caFile.empty() ? settings.caFile : opt.caFile;
        watch.reportPath = opt.report;
        watch.json = opt.json;
        watch.history = HistoryOptions(opt, settings);
        return RunWatch(watch);
    }
    const UpdaterSettings settings = LoadSettingsSayingWhy();
    // Settings that would lose what protects the device stop the run before anything starts.
    if (!settings.error.empty()) return usageError(settings.error);
    const std::string serverHost = opt.server.empty() ? settings.serverHost : opt.server;
    const std::string publicKey = opt.publicKey.empty() ? settings.publicKey : opt.publicKey;
    const std::string caFile = opt.caFile.empty() ? settings.caFile : opt.caFile;
    // A server the download could not use stops the run before anything starts.
    if (const std::string problem = ServerSettingProblem(opt.server);
        !opt.server.empty() && !problem.empty()) {
        UsageError("option --server: " + problem);
        return usageError("option --server: " + problem);
    }
    // A setting that cannot be used ends the run before it starts: a failed result at the stage
    // that would have used it, told on standard error and, with --json, as the outcome line.
    const auto refuseSetting = [&](const std::string& why, quenmar::update::Stage stage) {
        std::fprintf(stderr, "quenmar-flash: %s\n", why.c_str());
        quenmar::update::RunResult refused;
        refused.kind = quenmar::update::OutcomeKind::Failed;
        refused.stage = stage;
        refused.cause = quenmar::update::Cause::Internal;
        refused.data.error = why;
        if (opt.json) {
            JsonEventWriter out(stdout);
            out.SetPort(opt.port);
            out.WriteOutcome(refused, quenmar::update::ExitStatus(refused.kind));
        }
        return quenmar::update::ExitStatus(refused.kind);
    };
    if (const std::string problem = ServerSettingProblem(serverHost);
        opt.file.empty() && !problem.empty())
        return refuseSetting("the server_host setting: " + problem, quenmar::update::Stage::Download);
    if (const std::string problem = PublicKeyProblem(publicKey); !problem.empty())
        return refuseSetting("the public_key setting: " + problem,
                             quenmar::update::Stage::FirmwareFile);
    if (opt.all || opt.ports.size() > 1) {
        FleetOptions fleet;
        fleet.ports = opt.ports;
        fleet.all = opt.all;
        fleet.file = opt.file;
        fleet.serverHost = serverHost;
        fleet.publicKey = publicKey;
        fleet.caFile = caFile;
        fleet.passphrase = opt.havePassphrase ? opt.passphrase : settings.passphrase;
        fleet.json = opt.json;
        if (opt.noHistory) fleet.historyArgs.push_back("--no-history");
        if (!opt.historyUrl.empty()) fleet.historyArgs.insert(fleet.historyArgs.end(), {"--history-url", opt.historyUrl});
        fleet.historyArgs.insert(fleet.historyArgs.end(),
                                 {"--history-origin", opt.file.empty() ? FirmwareUrl(serverHost) : opt.file});
        return RunFleet(fleet, Main);
    }
    engine::EngineConfig config;
    config.passphrase = opt.havePassphrase ? opt.passphrase : settings.passphrase;
    config.inputs.firmware.localFile = opt.file;
    config.inputs.firmware.serverHost = serverHost;
    config.inputs.firmware.publicKey = publicKey;
    config.inputs.firmware.caFile = caFile;
    config.inputs.port = opt.port;
    // Nobody watches the "Aborded!" panel here: a late request for data gets as long again.
    config.lateRequestWait = kLateRequestWait;

#ifdef _WIN32
    const bool terminal = _isatty(_fileno(stdout)) != 0 && !opt.json;
#else
    const bool terminal = isatty(STDOUT_FILENO) != 0 && !opt.json;
#endif
    std::unique_ptr<JsonEventWriter> json;
    if (opt.json) {
        std::FILE* out = TakeStandardOutputForJson();
        if (out == nullptr) {
            std::fprintf(stderr, "quenmar-flash: cannot set up the JSON output: %s\n",
                         std::strerror(errno));
            return 1;
        }
        json = std::make_unique<JsonEventWriter>(out);
        json->SetPort(opt.port);
    }
    FlashConsole console(terminal, opt.quiet     ? Verbosity::Quiet
                                   : opt.verbose ? Verbosity::Verbose
                                                 : Verbosity::Normal);
    console.SetPort(!opt.port.empty(), opt.port);
    if (opt.file.empty())
        console.failureHint = "the firmware comes from " +
                              FirmwareUrl(config.inputs.firmware.serverHost) +
                              "; a local file can be given with --file";
    console.Say("[1/4] Preparing (serial ports, working folder)");
    console.Say(opt.file.empty() ? "[2/4] Downloading from " + config.inputs.firmware.serverHost
                                 : "[2/4] Loading " + opt.file);
    engine::IChoices nobody;  // no person to ask: every choice gives up
    const quenmar::history::RecordOptions history = HistoryOptions(opt, settings);
    engine::Engine run(config, nobody, [&](const quenmar::update::Event& e) {
        // The run's end: its entry goes into the history before the outcome line, the last.
        if (const auto* result = std::get_if<quenmar::update::RunResult>(&e))
            RecordRun(*result, opt, history, json.get());
        if (json) json->On(e);
        console.On(e);
    });
    run.Start();
    // This thread waits for the run and for stop signals.
    int signalsSeen = 0;
    while (!run.Wait(kSignalLook)) {
        if (engine::StopSignals::Count() == signalsSeen) continue;
        const int now = engine::StopSignals::WaitBeyond(signalsSeen, std::chrono::milliseconds(0));
        const int signal = engine::StopSignals::Received();
        if (signalsSeen == 0) {
            console.Stop(signal);
            if (json) json->Stop(signal);
            run.Stop();
        } else if (!run.Wait(std::chrono::seconds(1))) {
            // A second signal: the clean-up gets one second, then the process ends, with the
            // outcome as far as the run got (the writer's own lock keeps it whole and last).
            quenmar::update::RunResult cut;
            cut.kind = quenmar::update::OutcomeKind::Stopped;
            cut.stage = run.CurrentStage();
            cut.cause = quenmar::update::Cause::StopRequested;
            cut.blocksSent = run.BlocksSent();
            cut.blocksTotal = run.BlockCount();
            const int exitCode = quenmar::update::ExitStatus(cut.kind, signal);
            if (json) json->WriteOutcome(cut, exitCode);
            std::_Exit(exitCode);
        }
        signalsSeen = now;
    }
    // The run's one result says how it ended; the console and the JSON writer have written it.
    return quenmar::update::ExitStatus(run.Result().kind, engine::StopSignals::Received());
}

#ifdef _WIN32
namespace {

// A console program without a handler of its own is ended by the system's on Ctrl-C, and under
// wine with status 0: a run stopped before it began would read as a success, without a word.
// Until a run's own stop handling is installed (and again after it is gone) a Ctrl-C ends the
// program here, as SIGINT ends it on Linux: status 128 + the signal, and one line saying so.
BOOL WINAPI EndOnConsoleEvent(DWORD event) {
    const bool ctrlC = event == CTRL_C_EVENT;
    const bool ctrlBreak = event == CTRL_BREAK_EVENT;
    std::fprintf(stderr, "quenmar-flash: stopped by %s\n",
                 ctrlC ? "Ctrl-C" : ctrlBreak ? "Ctrl-Break" : "the console's close");
    std::fflush(stderr);
    ExitProcess(128 + (ctrlC ? SIGINT : ctrlBreak ? SIGBREAK : SIGTERM));
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    SetConsoleCtrlHandler(EndOnConsoleEvent, TRUE);
#endif
    return Main(argc, argv);
}
