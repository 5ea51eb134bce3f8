// What a window knows of its update run, under the names the workflow gives it. The engine owns
// the run itself; the window keeps this record from the engine's events, for its handlers and
// for anyone who looks at the window. GUI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct TUpdateRun {
    std::vector<std::string> PortList;  // the ports listed for a choice by hand
    std::int32_t PortCount = 0;         // usable ports of the search's last scan
    std::int32_t ScanPasses = 0;        // search passes without an answer
    bool ManualMode = false;            // the person chooses the port
    std::int32_t PortIndex = 0;         // position of the port the search's last tick tried
    std::int32_t BlockNumber = 0;       // XMODEM number of the next block
    std::int32_t BootRetries = 0;       // bootloader polls sent since the entry
    std::vector<std::uint8_t> Image;    // the firmware image, ImageSize bytes
    std::int64_t ImageSize = 0;         // bytes of Image; a multiple of 128
    std::string FirmwareFileName;       // full path of the firmware file in use
    std::string WorkDir;                // working folder, ending with a separator once set up
    bool DataDirCreated = false;        // this run created the data folder
    std::int32_t Step = 0;              // workflow step, 1 to 4
    std::string Port;                   // the device's port once found or opened
};
