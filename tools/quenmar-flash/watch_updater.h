// --watch: the station's updates run by the update engine. The firmware was fetched and checked
// once at the start; each try is an engine run on the fixture's port from the bootloader entry
// (no search, no scan, no download), and the probe is the fleet's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/update_events.h"
#include "station/device_updater.h"

class EngineDeviceUpdater : public quenmar::station::IDeviceUpdater {
  public:
    // `image`: the checked image, `imageSize` bytes of it used (a multiple of 128).
    EngineDeviceUpdater(std::vector<std::uint8_t> image, std::int64_t imageSize);

    // The probe once per detection tick, for as many ticks as the search gives a port.
    bool Probe(const std::string& port, const quenmar::station::StopRequested& stop) override;
    // An engine run from the bootloader entry on `port`, first try and retries alike: after the
    // station's probe the device runs its application and takes the entry; after a failed try
    // it sits in its bootloader, where the entry does no harm and its "C" starts the transfer.
    quenmar::update::RunResult Update(
        const std::string& port, bool fromBootloaderEntry,
        const quenmar::station::StopRequested& stop,
        const std::function<void(const quenmar::update::Event&)>& listener) override;
    // The command line's short words for a result (result_words.h).
    std::string Reason(const quenmar::update::RunResult& result) const override;

  private:
    std::vector<std::uint8_t> image_;
    std::int64_t imageSize_;
};
