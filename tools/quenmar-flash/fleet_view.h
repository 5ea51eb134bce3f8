// What the fleet parent knows of one device, from its child's JSON lines, and how it is shown:
// a row redrawn in place on a terminal, plain lines prefixed with the port otherwise, and the
// summary table at the end.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/update_events.h"

struct DeviceRow {
    std::string port;
    std::string step = "starting";
    int blocksSent = 0;
    int blockCount = 0;
    double kibPerSecond = 0;
    std::chrono::steady_clock::time_point transferStart;
    bool transferStarted = false;
    // From the "outcome" line, or what the parent saw when none came.
    bool done = false;
    quenmar::update::OutcomeKind outcome = quenmar::update::OutcomeKind::Failed;  // when done
    std::string reason;
    double seconds = 0;
    int lastDecile = -1;  // plain output: the last 10 % step printed

    int Percent() const { return blockCount > 0 ? blocksSent * 100 / blockCount : 0; }
};

class FleetView {
  public:
    FleetView(std::FILE* out, bool terminal) : out_(out), terminal_(terminal) {}

    // A device's state changed; `line` is a plain line to print for it (empty: none).
    void Changed(std::vector<DeviceRow>& rows, std::size_t index, const std::string& line);
    // Redraws the rows on a terminal (rate-limited by the caller).
    void Draw(const std::vector<DeviceRow>& rows);
    void Summary(const std::vector<DeviceRow>& rows);

  private:
    std::FILE* out_;
    bool terminal_;
    int drawnRows_ = 0;
};
