// A simulated production bench: K fixtures, each a name in a private folder that points at a
// simulated device's pseudo-terminal only while a device is plugged in there (device-sim --link).
// Devices are plugged in one after another; each simulator removes its name when it ends (after
// its update, or when unplugged), as a device taken out of its fixture.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/device_sim.h"
#include "support/temp_dir.h"

class SimBench {
  public:
    explicit SimBench(int fixtures);

    // The fixtures' names, for the station's port list (-p or QUENMAR_SERIAL_PORTS).
    const std::vector<std::string>& Fixtures() const { return fixtures_; }

    // Plugs a simulator with `options` into fixture `k` and returns it (owned by the bench). The
    // fixture must be free (see WaitFree).
    DeviceSim& Plug(int k, std::vector<std::string> options);
    // Unplugs fixture k's device now (SIGTERM: its name goes, then its line); its exit code.
    int Unplug(int k, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Waits until fixture k's device has ended by itself (at most `limit`, then it is ended);
    // its exit code, or -1 (see DeviceSim::Wait). A free fixture gives 0 at once.
    int WaitFree(int k, std::chrono::milliseconds limit);

    // Plugs the devices one after another into the fixtures in turn: device i goes into fixture
    // i % K as soon as that fixture's previous device has ended (waiting at most `limitEach`).
    // `exitCodes` receives each device's exit code, in order, once all have ended.
    void PlugInTurn(const std::vector<std::vector<std::string>>& devices,
                    std::chrono::milliseconds limitEach, std::vector<int>& exitCodes);

    // Every device plugged so far, in the order of plugging.
    const std::vector<std::unique_ptr<DeviceSim>>& Devices() const { return devices_; }

  private:
    TempDir dir_;
    std::vector<std::string> fixtures_;
    std::vector<DeviceSim*> occupant_;  // per fixture: its device, or null
    std::vector<int> occupantIndex_;
    std::vector<std::unique_ptr<DeviceSim>> devices_;
    std::vector<int> exitCodes_;  // per device; -2 while it runs
};
