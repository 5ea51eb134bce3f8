/*
 * WatchView turns the station's callbacks into one of three outputs: a terminal table redrawn in
 * place with escape codes, plain lines, or one JSON object per line. Each public method takes
 * mutex_ before touching the rows, so callbacks from different ports' threads serialize, while
 * Emit and Redraw expect that lock already held. rows_ keeps each port's current row and order_
 * the order in which the table lists the ports. drawnRows_ tells Redraw how many screen lines to
 * climb back over, and the stop, report-failure and summary paths set it to zero so that later
 * text lands below a table left standing.
 */
#include "watch_view.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "json_events.h"

namespace station = quenmar::station;

namespace {

// A table redrawn for every block would flood a slow terminal: progress redraws at most this often.
constexpr std::chrono::milliseconds kRedrawInterval{100};

std::string Speed(double bytesPerSecond) {
    if (bytesPerSecond <= 0) return "";
    char text[32];
    // For example 12345 bytes per second gives "12.3 kB/s"; zero or negative speed gives an empty
    // cell.
    std::snprintf(text, sizeof text, "%.1f kB/s", bytesPerSecond / 1000.0);
    return text;
}

std::string TryText(int attempt, int maxAttempts) {
    return "try " + std::to_string(attempt) + " of " + std::to_string(maxAttempts);
}

int Percent(const station::UpdateProgress& p) {
    // Integer division rounds down, e.g. 48 of 64 blocks gives 75, and a zero block count gives 0
    // rather than dividing by zero.
    return p.blockCount > 0 ? p.blocksSent * 100 / p.blockCount : 0;
}

// The row's step while a try runs.
const char* StepWords(quenmar::update::Stage stage) {
    return stage == quenmar::update::Stage::Transfer ? "transfer" : "bootloader";
}

}  // namespace

WatchView::WatchView(std::FILE* out, Mode mode, station::ReportContext context)
    : out_(out), mode_(mode), context_(std::move(context)) {}

void WatchView::Emit(const std::string& line) {
    // Once the reader has gone, every later line is dropped silently.
    if (closed_) return;
    // A reader that went away (EPIPE) ends the lines, not the station.
    if (std::fputs((line + "\n").c_str(), out_) < 0 || std::fflush(out_) != 0) {
        // Only a broken pipe closes the output; any other write error leaves closed_ false, so the
        // next line tries again.
        if (errno == EPIPE) closed_ = true;
    }
}

std::string WatchView::RowText(const std::string& port, const Row& row) const {
    char text[512];
    // The column widths match the header in Redraw. A negative percent leaves its cell blank, and
    // the 512-byte buffer cuts off a longer row.
    std::snprintf(text, sizeof text, "%-24s %-16s %-11s %4s %11s  %s", port.c_str(),
                  row.serial.empty() ? "-" : row.serial.c_str(), row.step.c_str(),
                  row.percent < 0 ? "" : (std::to_string(row.percent) + "%").c_str(),
                  Speed(row.speed).c_str(), row.outcome.c_str());
    std::string line = text;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

void WatchView::Redraw(bool force) {
    if (mode_ != Mode::Terminal || closed_) return;
    const auto now = std::chrono::steady_clock::now();
    // Unforced redraws within 100 ms of the previous one are skipped, so the last progress of a
    // burst may only show at the next forced redraw.
    if (!force && now - lastDraw_ < kRedrawInterval) return;
    lastDraw_ = now;
    std::string text;
    // Moves the cursor up over the header and rows drawn last time; each line is then cleared
    // before it is rewritten, so a shorter row leaves no leftover text.
    if (drawnRows_ > 0) text += "\x1b[" + std::to_string(drawnRows_) + "A";
    char header[160];
    std::snprintf(header, sizeof header, "%-24s %-16s %-11s %4s %11s  %s", "PORT", "SERIAL", "STEP",
                  "%", "SPEED", "OUTCOME");
    text += "\r\x1b[2K" + std::string(header) + "\n";
    for (const std::string& port : order_) text += "\r\x1b[2K" + RowText(port, rows_[port]) + "\n";
    // The count includes the header line.
    drawnRows_ = static_cast<int>(order_.size()) + 1;
    if (std::fputs(text.c_str(), out_) < 0 || std::fflush(out_) != 0) {
        if (errno == EPIPE) closed_ = true;
    }
}

void WatchView::Started(const std::string& watched, const std::vector<std::string>& ports,
                        const std::string& mechanism) {
    std::lock_guard<std::mutex> hold(mutex_);
    const station::FirmwareFacts& fw = context_.firmware;
    if (mode_ == Mode::Json) {
        Emit(WatchJsonLine(ports, mechanism, fw));
        return;
    }
    Emit("Firmware " + fw.fileName + ": " + std::to_string(fw.size) + " bytes, SHA-256 " +
         fw.sha256 + (fw.trustedComment ? ", signed: " + *fw.trustedComment : ""));
    Emit("Watching " + watched + ": " + mechanism + ". Ctrl-C ends the watch.");
}

void WatchView::PortChanged(const station::PortStatus& status) {
    std::lock_guard<std::mutex> hold(mutex_);
    // A port gets its place in the table once, the first time it is seen.
    if (rows_.find(status.port) == rows_.end()) order_.push_back(status.port);
    Row& row = rows_[status.port];
    // A status without a serial number keeps the one already known.
    if (!status.usb.serialNumber.empty()) row.serial = status.usb.serialNumber;
    row.step = station::PortStateName(status.state);
    if (status.state == station::PortState::Probing) {
        // A new probe starts a new plug-in, so the previous device's percent, speed and outcome
        // are cleared.
        row.percent = -1;
        row.speed = 0;
        row.outcome.clear();
    } else if (status.state == station::PortState::Updating) {
        row.outcome = TryText(status.attempt, status.maxAttempts);
    } else if (status.state == station::PortState::Done && status.hasOutcome) {
        row.outcome = station::OutcomeName(status.lastOutcome.kind);
        // A device that needed retries shows, e.g., its outcome's name followed by "(try 2 of 3)".
        if (status.attempt > 1)
            row.outcome += " (" + TryText(status.attempt, status.maxAttempts) + ")";
    }
    switch (mode_) {
        case Mode::Terminal:
            Redraw(true);
            break;
        case Mode::Lines: {
            std::string line = status.port + ": " + station::PortStateName(status.state);
            // Marks a port whose device is gone while its state has not yet reached Absent.
            if (!status.present && status.state != station::PortState::Absent)
                line += " (unplugged)";
            if (!status.usb.serialNumber.empty())
                line += " (serial " + status.usb.serialNumber + ")";
            if (status.state == station::PortState::Updating)
                line += ", " + TryText(status.attempt, status.maxAttempts);
            Emit(line);
            break;
        }
        case Mode::Json:
            Emit(PortStateJsonLine(status));
            break;
    }
}

void WatchView::Progress(const std::string& port, const station::UpdateProgress& progress,
                         double bytesPerSecond) {
    std::lock_guard<std::mutex> hold(mutex_);
    Row& row = rows_[port];
    const int before = row.percent;
    const std::string stepBefore = row.step;
    row.step = StepWords(progress.stage);
    if (progress.stage == quenmar::update::Stage::Transfer) {
        row.percent = Percent(progress);
        row.speed = bytesPerSecond;
    }
    switch (mode_) {
        case Mode::Terminal:
            // Only a stage change forces a redraw; transfer progress is rate-limited by Redraw.
            Redraw(row.step != stepBefore);
            break;
        case Mode::Lines:
            // A line when the stage changes and at each quarter of the transfer.
            if (row.step != stepBefore ||
                (progress.stage == quenmar::update::Stage::Transfer &&
                 row.percent / 25 != before / 25 && row.percent > 0)) {
                std::string line = port + ": " + row.step;
                if (progress.stage == quenmar::update::Stage::Transfer)
                    line += " " + std::to_string(row.percent) + "% (" +
                            std::to_string(progress.blocksSent) + "/" +
                            std::to_string(progress.blockCount) + " blocks" +
                            (row.speed > 0 ? ", " + Speed(row.speed) : "") + ")";
                Emit(line);
            }
            break;
        case Mode::Json:
            Emit(ProgressJsonLine(port, progress, bytesPerSecond));
            break;
    }
}

void WatchView::TryEnded(const station::TryRecord& record) {
    std::lock_guard<std::mutex> hold(mutex_);
    Row& row = rows_[record.port];
    row.outcome = station::OutcomeName(record.result.kind);
    // The last progress seen may stop short of 100 even though every block was sent.
    if (record.result.kind == station::OutcomeKind::Completed) row.percent = 100;
    switch (mode_) {
        case Mode::Terminal:
            Redraw(true);
            break;
        case Mode::Lines: {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%.1f", record.result.seconds);
            // For example "port: try 2 <outcome> after 3.4 s, 64/64 blocks", followed by the
            // reason when there is one.
            std::string line = record.port + ": try " + std::to_string(record.attempt) + " " +
                               station::OutcomeName(record.result.kind) + " after " + seconds +
                               " s, " + std::to_string(record.result.blocksSent) + "/" +
                               std::to_string(record.result.blocksTotal) + " blocks";
            if (!record.reason.empty()) line += ": " + record.reason;
            Emit(line);
            break;
        }
        case Mode::Json:
            // The report line's facts, as a line-side display needs them.
            Emit(TryJsonLine(station::ReportLine(context_, record)));
            break;
    }
}

void WatchView::SetContext(station::ReportContext context) {
    std::lock_guard<std::mutex> hold(mutex_);
    context_ = std::move(context);
}

void WatchView::EndedEarly(const EarlyEnd& end) {
    std::lock_guard<std::mutex> hold(mutex_);
    // In JSON a stop gets its own stopping line before the summary, and the summary is empty apart
    // from the early end.
    const bool stopped = end.kind == station::OutcomeKind::Stopped;
    if (mode_ == Mode::Json) {
        if (stopped) Emit(StoppingJsonLine(end.reason));
        Emit(SummaryJsonLine(station::StationSummary{}, &end));
        return;
    }
    // Outside JSON only a stop is reported here.
    if (!stopped) return;
    Emit(end.reason + ": no device was touched");
    Emit("Summary: 0 devices; 0 tries");
}

void WatchView::ReportFailed(const std::string& message) {
    std::lock_guard<std::mutex> hold(mutex_);
    // Only the first failure is kept, so ReportFailure returns the cause and not a later echo of
    // it.
    if (reportFailure_.empty()) reportFailure_ = message;
    const std::string what = message + ": no new update starts; the running ones finish";
    // Standard error gets the message in every mode, even while the view's own output is closed.
    std::fprintf(stderr, "quenmar-flash: %s\n", what.c_str());
    if (mode_ == Mode::Json) {
        Emit(StoppingJsonLine(message));
        return;
    }
    // Leaves the table as it stands and resets drawnRows_, so the message and any later table go
    // below it instead of being written over.
    Redraw(true);
    drawnRows_ = 0;
    Emit(what);
}

std::string WatchView::ReportFailure() {
    std::lock_guard<std::mutex> hold(mutex_);
    return reportFailure_;
}

void WatchView::Stopping(const std::string& why) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (mode_ == Mode::Json) {
        Emit(StoppingJsonLine(why));
        return;
    }
    Redraw(true);
    drawnRows_ = 0;  // the table stays above; what follows goes below it
    Emit(why + ": running updates stop at the next block boundary");
}

void WatchView::Summary(const station::StationSummary& summary) {
    std::lock_guard<std::mutex> hold(mutex_);
    auto count = [&summary](station::OutcomeKind kind) {
        const auto it = summary.counts.find(kind);
        return it == summary.counts.end() ? 0 : it->second;
    };
    // Fixed order of the summary's counts; a kind with zero devices is left out.
    const station::OutcomeKind kinds[] = {
        station::OutcomeKind::Completed, station::OutcomeKind::SentUnconfirmed,
        station::OutcomeKind::Failed, station::OutcomeKind::Stopped};
    if (mode_ == Mode::Json) {
        Emit(SummaryJsonLine(summary));
        return;
    }
    // The table as it ends, unless it stands unchanged above the stop's line.
    if (drawnRows_ > 0) Redraw(true);
    drawnRows_ = 0;
    // E.g. devices 3, counts Completed 2 and Failed 1, tries 4 gives "Summary: 3 devices: 2
    // <Completed's name>, 1 <Failed's name>; 4 tries".
    std::string line = "Summary: " + std::to_string(summary.devices) + " device" +
                       (summary.devices == 1 ? "" : "s");
    std::string parts;
    for (station::OutcomeKind kind : kinds) {
        if (count(kind) == 0) continue;
        parts += (parts.empty() ? "" : ", ") + std::to_string(count(kind)) + " " +
                 station::OutcomeName(kind);
    }
    if (!parts.empty()) line += ": " + parts;
    line += "; " + std::to_string(summary.tries) + " tr" + (summary.tries == 1 ? "y" : "ies");
    if (summary.noDevice > 0)
        line += "; " + std::to_string(summary.noDevice) + " plug-in" +
                (summary.noDevice == 1 ? "" : "s") + " without a device answering";
    Emit(line);
    // Each device that did not complete gets its own indented line with its port, its serial
    // number if known, its outcome, its number of tries and its reason.
    if (!summary.incomplete.empty()) Emit("Not completed:");
    for (const station::IncompleteDevice& d : summary.incomplete) {
        std::string item = "  " + d.port;
        if (!d.usb.serialNumber.empty()) item += " (serial " + d.usb.serialNumber + ")";
        item += ": " + std::string(station::OutcomeName(d.kind)) + " after " +
                std::to_string(d.attempts) + " tr" + (d.attempts == 1 ? "y" : "ies");
        if (!d.reason.empty()) item += ": " + d.reason;
        Emit(item);
    }
}

void WatchView::HistoryNotice(const std::string& notice) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (mode_ == Mode::Json) {
        using nlohmann::json;
        // The replace error handler keeps invalid UTF-8 in the notice from throwing during dump.
        // Without indentation the object fits on one line, and non-ASCII characters are written as
        // they are.
        Emit(json{{"event", "history"}, {"notice", notice}}.dump(-1, ' ', false,
                                                               json::error_handler_t::replace));
        return;
    }
    // Outside JSON the notice goes only to standard error, never into the table or the lines.
    std::fprintf(stderr, "quenmar-flash: history: %s\n", notice.c_str());
}
