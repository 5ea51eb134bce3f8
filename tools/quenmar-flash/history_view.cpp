/*
 * Turns the update history into text and records each run in it. ShowHistory checks the --since,
 * --outcome and --firmware filters first and queries either the shared store or the local
 * database. It then renders the entries as JSON lines, CSV or a padded table. HistoryOptions
 * decides whether a run's entry is kept and where; RecordRun builds that entry and stores it at
 * the run's end. Any notices from recording go through SayHistoryNotices to standard error and
 * optionally as a JSON line.
 */
#include "history_view.h"

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "engine/history_entry.h"
#include "engine/outcome.h"
#include "json_events.h"
#include "signing/minisign.h"
#ifndef _WIN32
#include "station/port_listing.h"
#endif

namespace quenmar::flash {
namespace {

using nlohmann::json;

// Returns 2, the exit status ShowHistory uses for an unusable filter.
int FilterError(const std::string& why) {
    std::fprintf(stderr, "quenmar-flash: %s; try --help\n", why.c_str());
    return 2;
}

// Cuts `text` to `width` characters, marking the cut.
std::string Cell(const std::string& text, std::size_t width) {
    // Turns line breaks and tabs into spaces so that one entry stays on one table row. Example:
    // "abcdef" at width 4 becomes "abc~".
    std::string one;
    for (char c : text) one += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    if (one.size() <= width) return one;
    return one.substr(0, width - 1) + "~";
}

// Leaves the text bare unless it holds a comma, quote, CR or LF. Otherwise it wraps the text in
// quotes and doubles each inner quote, so a"b becomes "a""b".
std::string CsvField(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace

// Recording needs both the settings' history switch and no --no-history. A non-empty --history-url
// takes precedence over the settings' URL.
history::RecordOptions HistoryOptions(const Options& options, const UpdaterSettings& settings) {
    history::RecordOptions record;
    record.enabled = settings.history && !options.noHistory;
    record.sharedUrl = options.historyUrl.empty() ? settings.historyUrl : options.historyUrl;
    return record;
}

// The header and the rows share one format, so the column widths always match.
std::string HistoryTable(const std::vector<history::Entry>& entries) {
    char line[512];
    std::snprintf(line, sizeof line, "%-19s  %-11s  %-13s  %-16s  %-9s  %-14s  %-12s  %9s  %3s  %s\n",
                  "START (UTC)", "OUTCOME", "STAGE", "SERIAL", "USB", "PORT", "FIRMWARE", "BLOCKS",
                  "TRY", "CAUSE");
    std::string text = line;
    for (const history::Entry& e : entries) {
        // Keeps the first 19 characters of the time text, the START column's width.
        const std::string start = history::UtcText(e.start).substr(0, 19);
        std::string cause = e.cause;
        // Joins the cause and its detail with ": " only when both exist. A detail alone stands by
        // itself, and a cause alone stays as it is.
        if (!e.causeDetail.empty()) cause += (cause.empty() ? "" : ": ") + e.causeDetail;
        const std::string blocks = std::to_string(e.blocksSent) + "/" + std::to_string(e.blocksTotal);
        std::snprintf(line, sizeof line,
                      "%-19s  %-11s  %-13s  %-16s  %-9s  %-14s  %-12s  %9s  %3s  %s\n",
                      start.c_str(), e.outcome.c_str(), Cell(e.stage, 13).c_str(),
                      Cell(e.usbSerial.empty() ? "-" : e.usbSerial, 16).c_str(),
                      (e.usbId.empty() ? "-" : e.usbId).c_str(),
                      Cell(e.port.empty() ? "-" : e.port, 14).c_str(),
                      Cell(e.firmwareSha256.empty() ? "-" : e.firmwareSha256, 12).c_str(),
                      blocks.c_str(), e.tryNumber > 0 ? std::to_string(e.tryNumber).c_str() : "-",
                      Cell(cause, 120).c_str());
        // The loop strips the padding spaces just before the newline, one at a time, so a row
        // whose last columns are empty does not end in blanks.
        std::string row = line;
        while (row.size() > 1 && row[row.size() - 2] == ' ') row.erase(row.size() - 2, 1);
        text += row;
    }
    return text;
}

// Emits every field, even empty ones, so each line has the same set of keys. The trusted comment
// goes through NeutralisedText, as it does in the CSV.
std::string HistoryJsonLine(const history::Entry& e) {
    json j = {{"event", "history_entry"},
              {"id", e.id},
              {"start", history::UtcText(e.start)},
              {"end", history::UtcText(e.end)},
              {"host", e.host},
              {"user", e.user},
              {"program", e.program},
              {"version", e.version},
              {"port", e.port},
              {"usb", e.usbId},
              {"serial", e.usbSerial},
              {"firmware", e.firmwareOrigin},
              {"size", e.firmwareSize},
              {"sha256", e.firmwareSha256},
              {"key_id", e.keyId},
              {"trusted_comment", quenmar::signing::NeutralisedText(e.trustedComment)},
              {"outcome", e.outcome},
              {"stage", e.stage},
              {"cause", e.cause},
              {"cause_detail", e.causeDetail},
              {"blocks", e.blocksSent},
              {"block_count", e.blocksTotal},
              {"try", e.tryNumber}};
    // Texts are bytes; a byte that is no UTF-8 becomes U+FFFD rather than ending the reading.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The header's column order must match the fields array below. Lines end in CRLF, and so does the
// header.
std::string HistoryCsv(const std::vector<history::Entry>& entries) {
    std::string text =
        "id,start,end,host,user,program,version,port,usb,serial,firmware,size,sha256,key_id,"
        "trusted_comment,outcome,stage,cause,cause_detail,blocks,block_count,try\r\n";
    for (const history::Entry& e : entries) {
        const std::string fields[] = {e.id,
                                      history::UtcText(e.start),
                                      history::UtcText(e.end),
                                      e.host,
                                      e.user,
                                      e.program,
                                      e.version,
                                      e.port,
                                      e.usbId,
                                      e.usbSerial,
                                      e.firmwareOrigin,
                                      std::to_string(e.firmwareSize),
                                      e.firmwareSha256,
                                      e.keyId,
                                      quenmar::signing::NeutralisedText(e.trustedComment),
                                      e.outcome,
                                      e.stage,
                                      e.cause,
                                      e.causeDetail,
                                      std::to_string(e.blocksSent),
                                      std::to_string(e.blocksTotal),
                                      std::to_string(e.tryNumber)};
        bool first = true;
        for (const std::string& f : fields) {
            if (!first) text += ',';
            text += CsvField(f);
            first = false;
        }
        text += "\r\n";
    }
    return text;
}

// Checks all filters before opening any store, so a bad filter returns 2 without reading anything.
int ShowHistory(const Options& o, std::FILE* out) {
    history::Filter filter;
    if (!o.since.empty()) {
        filter.since = history::ParseUtcText(o.since);
        if (!filter.since)
            return FilterError("option --since needs a date such as 2026-05-01 or "
                               "2026-05-01T08:00 (UTC)");
    }
    if (!o.outcome.empty()) {
        // Round trip check: the name is converted to a kind and back. It must come back unchanged,
        // so any text OutcomeFromName maps to another name is refused.
        if (update::OutcomeName(update::OutcomeFromName(o.outcome)) != o.outcome)
            return FilterError("option --outcome needs completed, unconfirmed, failed or stopped");
        filter.outcome = o.outcome;
    }
    if (!o.firmware.empty()) {
        // A SHA-256 in hex is 64 digits, so a longer prefix could never match.
        if (o.firmware.size() > 64 ||
            o.firmware.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return FilterError("option --firmware needs the start of a SHA-256 in hex");
        filter.firmwarePrefix = o.firmware;
    }
    // The serial filter is passed on as given, without any check.
    filter.serial = o.serial;
    std::vector<history::Entry> entries;
    try {
        if (!o.historyUrl.empty()) {
            entries = history::SharedStore(o.historyUrl).Query(filter);
        } else {
            const std::string path = history::DefaultDatabasePath();
            std::error_code ec;
            // Reading makes no database: none yet is an empty history.
            if (!path.empty() && std::filesystem::exists(path, ec))
                entries = history::Store(path).Query(filter);
        }
    } catch (const std::exception& e) {
        // Any failure from either store ends with status 1, which the header describes as the
        // database being unreadable.
        std::fprintf(stderr, "quenmar-flash: %s\n", e.what());
        return 1;
    }
    std::string text;
    // If both --json and --csv are given, --json wins.
    if (o.json) {
        for (const history::Entry& e : entries) text += HistoryJsonLine(e) + "\n";
    } else if (o.csv) {
        text = HistoryCsv(entries);
    } else {
        text = HistoryTable(entries);
    }
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    return 0;
}

// Each notice goes to standard error. When a writer is given, it is also sent through
// WriteExtraLine, which drops it if the outcome line is already out.
void SayHistoryNotices(const history::RecordResult& result, JsonEventWriter* jsonOut) {
    for (const std::string& notice : result.notices) {
        std::fprintf(stderr, "quenmar-flash: history: %s\n", notice.c_str());
        if (jsonOut != nullptr)
            jsonOut->WriteExtraLine(json{{"event", "history"}, {"notice", notice}}.dump(
                -1, ' ', false, json::error_handler_t::replace));
    }
}

void RecordRun(const update::RunResult& result, const Options& options,
               const history::RecordOptions& record, JsonEventWriter* jsonOut) {
    // When recording is off, no port lookup happens and no entry is built.
    if (!record.enabled) return;
    engine::HistoryContext context;
    context.program = "quenmar-flash";
    context.firmwareOrigin = options.historyOrigin;
#ifndef _WIN32
    // What udev knows of the device behind the port; nothing is opened.
    if (!result.port.empty()) {
        // Lists only the port the run used. If the listing returns several matches, the last one's
        // USB id and serial stay.
        station::WatchSelection one;
        one.names = {result.port};
        for (const station::detail::ListedPort& listed : station::detail::ListPorts(one)) {
            context.usbId = listed.info.usb.vendorProduct;
            context.usbSerial = listed.info.usb.serialNumber;
        }
    }
#endif
    // Builds the entry from the run's result and the context above, records it, and reports any
    // notices.
    SayHistoryNotices(history::Record(engine::HistoryEntry(result, context), record), jsonOut);
}

}  // namespace quenmar::flash
