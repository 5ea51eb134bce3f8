// quenmar-flash and the update history: --history reads it (a table, JSON lines or CSV), and a
// run's end records its entry, saying once what went wrong with the history (standard error, a
// JSON line) and going on.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "command_line.h"
#include "engine/update_events.h"
#include "history/history.h"
#include "settings/settings.h"

class JsonEventWriter;

namespace quenmar::flash {

// Where this run's entry goes: the settings' history and history_url, --no-history and
// --history-url over them.
history::RecordOptions HistoryOptions(const Options& options, const UpdaterSettings& settings);

// --history: the entries the filters ask for, newest first, on `out` (a table, --json lines,
// --csv). Returns the exit status: 0, 1 when the database cannot be read, 2 for a filter that
// is no such thing (said on standard error).
int ShowHistory(const Options& options, std::FILE* out);

// The texts of a reading, for tests and for the window's table alike.
std::string HistoryTable(const std::vector<history::Entry>& entries);
std::string HistoryJsonLine(const history::Entry& entry);
std::string HistoryCsv(const std::vector<history::Entry>& entries);

// Records the single run's one result (at its end, before its outcome line) and says what went
// wrong with the history: on standard error, and as a "history" line through `json` (may be null).
void RecordRun(const update::RunResult& result, const Options& options,
               const history::RecordOptions& record, JsonEventWriter* json);

// Says each notice of a recording once: "quenmar-flash: history: <notice>" on standard error,
// and with `json` also a {"event":"history","notice":...} line there.
void SayHistoryNotices(const history::RecordResult& result, JsonEventWriter* json);

}  // namespace quenmar::flash
