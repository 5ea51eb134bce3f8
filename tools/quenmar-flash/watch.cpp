#include "watch.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "crypto/sha256.h"
#include "engine/history_entry.h"
#include "engine/firmware_fetch.h"
#include "engine/stop_signals.h"
#include "fleet_firmware.h"
#include "json_events.h"
#include "net/http_client.h"
#include "platform/host.h"
#include "station/port_watcher.h"
#include "station/report_writer.h"
#include "station/station.h"
#include "version/version.h"
#include "watch_updater.h"
#include "watch_view.h"

namespace engine = quenmar::engine;
namespace station = quenmar::station;

namespace {

bool StdoutIsTerminal() {
#ifdef _WIN32
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(STDOUT_FILENO) != 0;
#endif
}

int Fail(const std::string& why, int code) {
    std::fprintf(stderr, "quenmar-flash: %s\n", why.c_str());
    return code;
}

std::string Sha256Hex(const std::string& bytes) {
    Sha256 hash;
    hash.Start();
    hash.Feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    std::uint8_t digest[Sha256::kDigestBytes];
    hash.Finish(digest);
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : digest) {
        text += kHex[b >> 4];
        text += kHex[b & 15];
    }
    return text;
}

// The station's view with the history beside it: each try's entry is recorded locally as the
// try ends (from the engine's result for that try) and handed to the sender for the shared
// database, so that no try waits for the server.
class HistoryRecordingView : public station::IStationView {
  public:
    HistoryRecordingView(WatchView& view, quenmar::history::RecordOptions options,
                         quenmar::update::FirmwareIdentity firmware)
        : view_(view), options_(std::move(options)), firmware_(std::move(firmware)) {
        options_.sendNow = false;
        if (options_.enabled && !options_.sharedUrl.empty())
            sender_ = std::make_unique<quenmar::history::Sender>(
                options_, [this](const std::string& notice) { view_.HistoryNotice(notice); });
    }

    void PortChanged(const station::PortStatus& status) override { view_.PortChanged(status); }
    void Progress(const std::string& port, const station::UpdateProgress& progress,
                  double bytesPerSecond) override {
        view_.Progress(port, progress, bytesPerSecond);
    }
    void TryEnded(const station::TryRecord& record) override {
        Record(record);
        view_.TryEnded(record);
    }
    void ReportFailed(const std::string& message) override { view_.ReportFailed(message); }

  private:
    void Record(const station::TryRecord& record) {
        if (!options_.enabled) return;
        engine::HistoryContext context;
        context.program = "quenmar-flash";
        context.usbId = record.usb.vendorProduct;
        context.usbSerial = record.usb.serialNumber;
        context.tryNumber = record.attempt;
        context.firmware = firmware_;
        const quenmar::history::RecordResult r =
            quenmar::history::Record(engine::HistoryEntry(record.result, context, record.end), options_);
        // A local database that fails fails every try alike: said once, and again only after it
        // worked in between.
        if (!r.notices.empty() && !localFailing_.exchange(true)) view_.HistoryNotice(r.notices.front());
        if (r.notices.empty()) localFailing_ = false;
        if (sender_ && r.stored) sender_->Kick();
    }

    WatchView& view_;
    quenmar::history::RecordOptions options_;
    quenmar::update::FirmwareIdentity firmware_;
    std::atomic<bool> localFailing_{false};
    std::unique_ptr<quenmar::history::Sender> sender_;
};

bool IsPattern(const std::string& name) {
    return name.find_first_of("*?") != std::string::npos;
}

}  // namespace

int RunWatch(const WatchOptions& o) {
    // The stop signals are the program's already (main): from here on a stop ends the watch with
    // its line and summary, whatever it was doing, and the private firmware folder goes with it.
    using engine::StopSignals;
    std::FILE* out = stdout;
    if (o.json) {
        out = TakeStandardOutputForJson();
        if (out == nullptr)
            return Fail(std::string("cannot set up the JSON output: ") + std::strerror(errno), 1);
    }
    const WatchView::Mode mode = o.json                       ? WatchView::Mode::Json
                                 : StdoutIsTerminal()         ? WatchView::Mode::Terminal
                                                              : WatchView::Mode::Lines;
    WatchView view(out, mode, station::ReportContext{});
    // Every end before the watch begins: said on standard error (a failure) and, under --json,
    // as the last line.
    const auto endEarly = [&view](quenmar::update::OutcomeKind kind, const char* stage,
                                  const std::string& reason, int exitCode) {
        view.EndedEarly({kind, stage, reason, exitCode});
        return exitCode;
    };
    const auto failEarly = [&](const char* stage, const std::string& reason, int exitCode) {
        Fail(reason, exitCode);
        return endEarly(quenmar::update::OutcomeKind::Failed, stage, reason, exitCode);
    };
    const auto stoppedEarly = [&](const char* stage, const std::string& doing) {
        const int signal = StopSignals::Received();
        return endEarly(quenmar::update::OutcomeKind::Stopped, stage,
                        std::string("stopped by ") + StopSignals::Name(signal) + " " + doing,
                        quenmar::update::ExitStatus(quenmar::update::OutcomeKind::Stopped, signal));
    };

    station::WatchSelection selection;
    std::string watched;
    if (o.ports.size() == 1 && IsPattern(o.ports[0])) {
        selection.pattern = o.ports[0];
        watched = "the ports matching " + o.ports[0];
    } else {
        for (const std::string& port : o.ports) {
            if (IsPattern(port))
                return failEarly(
                    "usage",
                    "a pattern (" + port + ") must be the only --port of --watch; try --help", 2);
        }
        selection.names = o.ports;
        watched = o.ports.empty() ? "every port of the search" : "";
        for (const std::string& port : o.ports) watched += (watched.empty() ? "" : ", ") + port;
    }

    // The report first: a path that cannot hold it is a mistake in the command, said before the
    // firmware is fetched (a FIFO is refused, not waited on).
    std::unique_ptr<station::ReportWriter> report;
    if (!o.reportPath.empty()) {
        try {
            report = std::make_unique<station::ReportWriter>(o.reportPath);
        } catch (const station::ReportNotAFile& e) {
            return failEarly("report", e.what(), 2);
        } catch (const station::ReportError& e) {
            return failEarly("report", e.what(), 1);
        }
    }

    // The firmware once, before any port is looked at: fetched (or read), checked, in memory.
    FleetFirmware firmware;
    std::string reason;
    std::vector<std::string> detail;
    // With a public key, Prepare checks the signature on the file's bytes before it loads them.
    if (!firmware.Prepare({o.file, o.serverHost, o.passphrase, o.publicKey, o.caFile,
                           &StopSignals::Flag()},
                          reason, detail)) {
        if (StopSignals::Received() != 0) return stoppedEarly("download", "while getting the firmware");
        // The headline first, then its causes, each a line of the program's own, as a single
        // run prints them.
        Fail(reason, 1);
        for (const std::string& line : detail) std::fprintf(stderr, "quenmar-flash: %s\n", line.c_str());
        return endEarly(quenmar::update::OutcomeKind::Failed,
                        o.file.empty() ? "download" : "firmware", reason, 1);
    }
    if (StopSignals::Received() != 0) return stoppedEarly("download", "while getting the firmware");
    std::ifstream copy(firmware.CopyPath(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(copy), std::istreambuf_iterator<char>()};
    station::ReportContext context;
    context.firmware.fileName = o.file.empty() ? FirmwareUrl(o.serverHost) : o.file;
    context.firmware.size = bytes.size();
    context.firmware.sha256 = Sha256Hex(bytes);
    if (firmware.OriginChecked()) context.firmware.trustedComment = firmware.TrustedComment();
    context.toolVersion = quenmar::kVersion;
    context.hostName = HostName();
    if (report) report->SetContext(context);
    view.SetContext(context);

    EngineDeviceUpdater updater(firmware.Image(), firmware.ImageSize());
    quenmar::update::FirmwareIdentity identity;
    identity.loaded = true;
    identity.url = o.file.empty() ? FirmwareUrl(o.serverHost) : "";
    identity.file = o.file;
    identity.fileSize = context.firmware.size;
    identity.fileSha256 = context.firmware.sha256;
    identity.originChecked = firmware.OriginChecked();
    if (firmware.OriginChecked()) {
        identity.keyId = firmware.KeyId();
        identity.trustedComment = firmware.TrustedComment();
    }
    HistoryRecordingView recording(view, o.history, identity);
    station::Station station(updater, station::StationOptions{o.retries, nullptr}, recording,
                             report.get());
    std::unique_ptr<station::PortWatcher> watcher;
    try {
        watcher = std::make_unique<station::PortWatcher>(selection, station.Handlers());
    } catch (const std::exception& e) {
        return failEarly("ports", std::string("cannot watch the ports: ") + e.what(), 1);
    }
    view.Started(watched, o.ports, watcher->Mechanism());

    std::atomic<bool> ended{false};
    station::StationSummary summary;
    std::thread run([&] {
        summary = station.Run();
        ended.store(true);
    });
    int seen = 0;
    while (!ended.load()) {
        const int now = StopSignals::WaitBeyond(seen, std::chrono::milliseconds(100));
        if (now == seen) continue;
        if (seen == 0) {
            view.Stopping(std::string("stopped by ") + StopSignals::Name(StopSignals::Received()));
            watcher->Stop();
            station.RequestStop();
        } else {
            // A second signal: the running updates get one more second, then the process ends.
            for (int i = 0; i < 10 && !ended.load(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (!ended.load())
                std::_Exit(quenmar::update::ExitStatus(quenmar::update::OutcomeKind::Stopped,
                                                       StopSignals::Received()));
        }
        seen = now;
    }
    run.join();
    watcher->Stop();
    view.Summary(summary);
    const std::string reportFailure = view.ReportFailure();
    if (!reportFailure.empty()) {
        // Lines that never found room: on standard error, whole, for whoever mends the report.
        if (report->Retry()) return 1;
        const std::vector<std::string> lines = report->Unwritten();
        std::fprintf(stderr, "quenmar-flash: %zu line%s not in the report %s:\n", lines.size(),
                     lines.size() == 1 ? "" : "s", report->Path().c_str());
        for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
        return 1;
    }
    return summary.incomplete.empty() ? 0 : 1;
}
