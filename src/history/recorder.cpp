// A run's end: the entry goes into the local database, then the entries that wait go on to the
// shared one. Nothing here may fail the run: every failure becomes one notice.
#include "history/history.h"

namespace quenmar::history {
namespace {

// Entries sent in one transaction.
constexpr int kSendBatch = 500;

void Merge(RecordResult& into, const RecordResult& from) {
    into.sent += from.sent;
    into.waiting = from.waiting;
    into.notices.insert(into.notices.end(), from.notices.begin(), from.notices.end());
}

std::string PathOf(const RecordOptions& options) {
    return options.databasePath.empty() ? DefaultDatabasePath() : options.databasePath;
}

}  // namespace

RecordResult Record(const Entry& entry, const RecordOptions& options) {
    RecordResult result;
    if (!options.enabled) return result;
    const std::string path = PathOf(options);
    if (path.empty()) {
        result.notices.push_back(
            "this run is not in the history: no data folder (neither XDG_DATA_HOME nor HOME is "
            "set)");
    } else {
        try {
            try {
                Store(path).Add(entry);
            } catch (const HistoryError& e) {
                if (e.GetKind() != HistoryError::Kind::Damaged) throw;
                const std::string aside = SetAside(path);
                if (!aside.empty())
                    result.notices.push_back(std::string(e.what()) + "; it was set aside as " +
                                             aside + " and a new history begins with this run");
                Store(path).Add(entry);
            }
            result.stored = true;
        } catch (const std::exception& e) {
            result.notices.push_back(std::string(e.what()) + "; this run is not in the history");
        }
    }
    if (options.sharedUrl.empty() || !options.sendNow) return result;
    if (result.stored) {
        Merge(result, SendWaiting(options));
        return result;
    }
    // No local database to wait in: the entry goes straight to the shared one, or nowhere.
    try {
        if (const std::string problem = SharedUrlProblem(options.sharedUrl); !problem.empty())
            throw HistoryError(HistoryError::Kind::Unusable, problem);
        result.sent = SharedStore(options.sharedUrl).Send({entry});
    } catch (const std::exception& e) {
        result.notices.push_back(std::string(e.what()) + "; this run is not in the shared history");
    }
    return result;
}

RecordResult SendWaiting(const RecordOptions& options) {
    RecordResult result;
    if (!options.enabled || options.sharedUrl.empty()) return result;
    if (const std::string problem = SharedUrlProblem(options.sharedUrl); !problem.empty()) {
        result.notices.push_back(problem);
        return result;
    }
    const std::string path = PathOf(options);
    if (path.empty()) return result;
    try {
        Store local(path);
        std::vector<Entry> batch = local.Unsent(kSendBatch);
        if (batch.empty()) return result;
        std::unique_ptr<SharedStore> shared;
        try {
            shared = std::make_unique<SharedStore>(options.sharedUrl);
            while (!batch.empty()) {
                shared->Send(batch);
                std::vector<std::string> ids;
                for (const Entry& e : batch) ids.push_back(e.id);
                // Sent but not yet marked (a crash here) is sent again: the server keeps the
                // first copy of an id.
                local.MarkSent(ids);
                result.sent += static_cast<int>(batch.size());
                batch = local.Unsent(kSendBatch);
            }
        } catch (const HistoryError& e) {
            result.waiting = static_cast<int>(local.Unsent(1000000).size());
            result.notices.push_back(std::string(e.what()) + "; " + std::to_string(result.waiting) +
                                     (result.waiting == 1 ? " entry waits" : " entries wait") +
                                     " in the local history until it can be reached");
        }
    } catch (const std::exception& e) {
        result.notices.push_back(std::string(e.what()) +
                                 "; the entries for the shared history could not be read");
    }
    return result;
}

}  // namespace quenmar::history
