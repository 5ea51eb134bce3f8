// What --watch shows: in a terminal one row per port (port, USB serial number, step, percent,
// speed, outcome) redrawn in place; otherwise plain lines, one per change; with --json one JSON
// object a line, each with its port, the end of a try carrying the facts of its report line.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "json_events.h"
#include "station/report_writer.h"
#include "station/station.h"

class WatchView : public quenmar::station::IStationView {
  public:
    enum class Mode { Terminal, Lines, Json };

    // Writes to `out` (not owned). `context`: the facts every try line carries.
    WatchView(std::FILE* out, Mode mode, quenmar::station::ReportContext context);

    // Before Started: the facts every try line carries, once the firmware is known.
    void SetContext(quenmar::station::ReportContext context);
    // The station ended before it watched anything. Under --json the last line is a summary with
    // the end's outcome, stage, reason and exit status. A stop also gives its line and the (empty)
    // summary in the other modes; a failure was said on standard error already.
    void EndedEarly(const EarlyEnd& end);
    // The first line(s): what is watched, how, and the firmware.
    // watched: the words for people; ports: the --port names or the one pattern, as given
    // (none: every port of the search).
    void Started(const std::string& watched, const std::vector<std::string>& ports,
                 const std::string& mechanism);
    void PortChanged(const quenmar::station::PortStatus& status) override;
    void Progress(const std::string& port, const quenmar::station::UpdateProgress& progress,
                  double bytesPerSecond) override;
    void TryEnded(const quenmar::station::TryRecord& record) override;
    void ReportFailed(const std::string& message) override;
    // The stop: which signal (its name), before the running updates end.
    void Stopping(const std::string& why);
    // What went wrong with the history (a "history" line with --json, else standard error).
    // Any thread.
    void HistoryNotice(const std::string& notice);
    void Summary(const quenmar::station::StationSummary& summary);

    // The message of a report that failed, empty while none did.
    std::string ReportFailure();

  private:
    struct Row {
        std::string serial;
        std::string step;
        int percent = -1;  // -1: none shown
        double speed = 0;
        std::string outcome;
    };

    void Emit(const std::string& line);  // with mutex_ held
    void Redraw(bool force);             // with mutex_ held
    std::string RowText(const std::string& port, const Row& row) const;

    std::FILE* out_;
    Mode mode_;
    quenmar::station::ReportContext context_;
    std::mutex mutex_;
    std::vector<std::string> order_;  // ports in the order they first appeared
    std::map<std::string, Row> rows_;
    int drawnRows_ = 0;  // rows of the table on the screen (Terminal)
    std::chrono::steady_clock::time_point lastDraw_{};
    std::string reportFailure_;
    bool closed_ = false;  // the reader went away
};
