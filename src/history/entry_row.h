// The entry of one row read back, for both databases: their entries tables share the column
// order (id, start, end, host, user, program, version, port, usb id, usb serial, firmware origin,
// size, sha256, key id, trusted comment, outcome, stage, cause, cause detail, blocks sent, blocks
// total, try). Internal to the history library.
#pragma once

#include <functional>
#include <string>

#include "history/history.h"

namespace quenmar::history {

// `column(i)` gives column i as text, empty for NULL.
Entry EntryFromRow(const std::function<std::string(int column)>& column);

}  // namespace quenmar::history
