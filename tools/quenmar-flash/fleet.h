// Several devices at once: the firmware is fetched or read and checked once, then every device
// gets its own quenmar-flash child process (--json on a pipe) running the whole single-device
// update on its port. A child is a fork of the parent that runs the program's own main with the
// child's arguments: a process of its own, without the start-up of a new program (loading and
// linking its libraries), which would cost each device more CPU than its whole transfer. The parent
// reads all the children with poll(), so a stalled or unplugged device never holds the others,
// shows one row a device and ends with a summary table.
//
// On Windows, which cannot fork, each device's run is a thread of the parent with an engine of
// its own, started from the checked image; its JSON lines reach the parent's loop through a
// queue and are read exactly as a child's. A stop (Ctrl-C, the console's close) stops every
// engine at its next block boundary with CAN CAN.
#pragma once

#include <string>
#include <vector>

struct FleetOptions {
    std::vector<std::string> ports;  // the devices' ports; empty with `all`
    bool all = false;                // every port where a device answers the probe
    std::string file;                // local firmware file; empty: download
    std::string serverHost;
    std::string passphrase;
    std::string publicKey;  // the maker's minisign key; empty: the origin is not checked
    std::string caFile;     // extra certificate authorities for an https:// server
    bool json = false;      // the children's lines passed on as they come, then a summary line
    // Given to every child: how it records its run (--no-history, --history-url, and
    // --history-origin with the firmware's address or file as the user gave it).
    std::vector<std::string> historyArgs;
};

// Runs the fleet; returns the exit status: 0 when every device completed with confirmation,
// 3 when the only shortfall is unconfirmed devices, 130/143 when stopped by a signal, else 1.
// `childMain` is this program's main, run once per device in its own child process (not used on
// Windows).
using ProgramMain = int (*)(int argc, char** argv);
int RunFleet(const FleetOptions& options, ProgramMain childMain);
