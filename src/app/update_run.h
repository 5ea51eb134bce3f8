// The state of one update run, under the names the workflow gives it. The window owns one and
// its handlers read and write it; two windows (two runs) in one process share nothing.
// GUI thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "firmware/firmware_loader.h"  // kImageCapacity
#include "serial/port_discovery.h"     // kMaxUsablePorts

struct TUpdateRun {
    std::array<std::string, kMaxUsablePorts + 1> PortList;  // usable ports in slots 1..255
    std::int32_t PortCount = 0;                             // slots of PortList in use
    std::int32_t PortNameLength = 0;  // leading characters of a name once used for probing
    std::int32_t ScanPasses = 0;      // search passes without an answer
    bool ManualMode = false;          // connect to the port the user chose
    std::int32_t PortIndex = 0;       // position in PortList the next search tick tries
    std::int32_t BlockNumber = 0;     // XMODEM number of the next block
    std::int32_t BootRetries = 0;     // bootloader polls sent since the entry
    // Firmware image by device address: zero at the start of the run and never cleared.
    std::vector<std::uint8_t> Image = std::vector<std::uint8_t>(kImageCapacity, 0);
    std::int64_t ImageSize = 0;    // bytes of Image in use; a multiple of 128 after a load
    std::string FirmwareFileName;  // full path of the firmware file in use
    std::string WorkDir;           // working folder, ending with a separator once set up
    bool DataDirCreated = false;   // this run created the data folder
    std::int32_t Step = 0;         // workflow step, 1 to 4
};
