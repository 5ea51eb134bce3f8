// Several devices at once: the firmware is fetched or read and checked once, then every device
// gets its own quenmar-flash child process (--json on a pipe) running the whole single-device
// update on its port. The parent reads all the children with poll(), so a stalled or unplugged
// device never holds the others, shows one row a device and ends with a summary table.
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
};

// Runs the fleet; returns the exit status: 0 when every device completed with confirmation,
// 3 when the only shortfall is unconfirmed devices, 130/143 when stopped by a signal, else 1.
// `program` is this program's path, started once per device.
int RunFleet(const FleetOptions& options, const std::string& program);
