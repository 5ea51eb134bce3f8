// A build without libpq: no shared database; a URL given is refused with the reason.
#include "history/history.h"

namespace quenmar::history {

bool SharedHistoryAvailable() {
    return false;
}

std::string SharedUrlProblem(const std::string&) {
    return "this build has no PostgreSQL client (libpq), so the shared history cannot be used";
}

struct SharedStore::TImpl {};

SharedStore::SharedStore(const std::string& url) {
    throw HistoryError(HistoryError::Kind::Unusable,
                       "cannot reach the shared history " + RedactUrl(url) + ": " +
                           SharedUrlProblem(url));
}

SharedStore::~SharedStore() = default;

int SharedStore::Send(const std::vector<Entry>&) {
    return 0;
}

std::vector<Entry> SharedStore::Query(const Filter&) {
    return {};
}

}  // namespace quenmar::history
