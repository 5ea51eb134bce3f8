// --watch: the station's updates run by the update engine. The firmware was fetched and checked
// once at the start; each try is an engine run on the fixture's port from the bootloader entry
// (no search, no scan, no download), and the probe is the fleet's.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/update_events.h"
#include "station/device_updater.h"

class EngineDeviceUpdater : public quenmar::station::IDeviceUpdater {
  public:
    // `image`: the checked image, `imageSize` bytes of it used (a multiple of 128).
    EngineDeviceUpdater(std::vector<std::uint8_t> image, std::int64_t imageSize);

    // The probe once per detection tick, for as many ticks as the search gives a port.
    bool Probe(const std::string& port, const quenmar::station::StopToken& stop) override;
    // An engine run from the bootloader entry on `port`, first try and retries alike: after the
    // station's probe the device runs its application and takes the entry; after a failed try
    // it sits in its bootloader, where the entry does no harm and its "C" starts the transfer.
    quenmar::station::UpdateOutcome Update(const std::string& port, bool fromBootloaderEntry,
                                           const quenmar::station::StopToken& stop,
                                           const quenmar::station::ProgressFn& progress) override;

    // The result of the last try on `port` that ended (empty before one), for its history entry.
    // Any thread.
    std::optional<quenmar::update::RunResult> LastResult(const std::string& port) const;

  private:
    mutable std::mutex resultsMutex_;
    std::map<std::string, quenmar::update::RunResult> results_;  // guarded by resultsMutex_
    std::vector<std::uint8_t> image_;
    std::int64_t imageSize_;
};
