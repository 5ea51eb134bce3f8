// quenmar-flash --watch: the production station. Every device plugged into a watched port is
// probed and updated once per plug-in, failed tries are tried again, each try may end as a line of
// a report file, and a stop signal lets running updates end at a block boundary before the
// summary.
#pragma once

#include <string>
#include <vector>

#include "history/history.h"

struct WatchOptions {
    // -p names; one name with * or ? is a pattern over the system's ports. Empty: every port of
    // the search (the system's and QUENMAR_SERIAL_PORTS).
    std::vector<std::string> ports;
    std::string file;        // local firmware file; empty: download from serverHost
    std::string serverHost;  // HOST[:PORT]
    std::string passphrase;
    std::string publicKey;  // empty: the firmware's origin is not checked
    std::string caFile;
    int retries = 0;
    std::string reportPath;  // empty: no report
    bool json = false;
    quenmar::history::RecordOptions history;  // each try's entry
};

// Runs the station until a stop signal (or a report that can no longer be written). Exit status:
// 0 when every device that was updated completed, 1 when one did not (or the firmware or the
// report could not be had), 2 for a usage error.
int RunWatch(const WatchOptions& options);
