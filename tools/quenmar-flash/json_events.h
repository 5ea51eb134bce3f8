// quenmar-flash --json: the run's typed events as one JSON object a line, for scripts and for
// the fleet parent that reads its children. The README lists the lines and their fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "engine/update_events.h"

struct TPortInfo;

// The names of the JSON lines ("event"), for the writer and for the fleet that reads them.
namespace jsonevent {
inline constexpr const char* kPortInfo = "port_info";
inline constexpr const char* kStep = "step";
inline constexpr const char* kFirmware = "firmware";
inline constexpr const char* kPort = "port";
inline constexpr const char* kSearchGaveUp = "search_gave_up";
inline constexpr const char* kDevice = "device";
inline constexpr const char* kBootloader = "bootloader";
inline constexpr const char* kPoll = "poll";
inline constexpr const char* kTransfer = "transfer";
inline constexpr const char* kBlock = "block";
inline constexpr const char* kLog = "log";
inline constexpr const char* kOutcome = "outcome";
inline constexpr const char* kProbe = "probe";
inline constexpr const char* kFleetOutcome = "fleet_outcome";
}  // namespace jsonevent

// Makes the standard output the JSON lines' alone: returns a stream on the original standard
// output and points descriptor 1 at the null device, so no other text of the tool (the step
// lines, the progress bar) can slip between the lines. nullptr when that fails (errno set).
std::FILE* TakeStandardOutputForJson();

// One line of --list-ports --json: {"event":"port_info","port":..., "access": OpenCauseKey, and
// what the system knows ("usb_id", "manufacturer", "product", "serial_number", "error").
std::string PortInfoJsonLine(const TPortInfo& port);

class JsonEventWriter {
  public:
    // Writes to `out` (not owned), flushing after every line.
    explicit JsonEventWriter(std::FILE* out);

    // The port the user named (the run connects there without searching); empty otherwise.
    void SetPort(const std::string& port) { port_ = port; }
    // Whether the firmware is downloaded (true) or read from a local file.
    void SetDownload(bool download) { download_ = download; }
    // Takes one event of the run. Never throws.
    void On(const quenmar::update::Event& event);

    // Writes the "outcome" line, the last one: how the run ended, as the tool decided it once
    // the run was over (its "status" is update::OutcomeName). `reason` is used when the run's own
    // outcome event gave none (a stop, an error box, a failure the tool noticed itself).
    void WriteOutcome(quenmar::update::OutcomeKind status, int exitCode, const std::string& reason);

  private:
    void Write(const std::string& line);
    std::string Port() const { return devicePort_.empty() ? port_ : devicePort_; }

    std::FILE* out_;
    bool closed_ = false;  // the reader went away
    std::mutex writing_;   // the outcome of a second signal is written from the program's thread
    std::chrono::steady_clock::time_point start_;
    std::string port_;        // named by the user
    std::string devicePort_;  // where the device answered or the bootloader was started
    bool download_ = true;
    int step_ = 1;
    bool transferStarted_ = false;
    int blocksSent_ = 0;
    int blockCount_ = 0;
    std::int64_t imageSize_ = 0;
    bool haveOutcome_ = false;
    quenmar::update::Outcome outcome_{};
    std::string error_;                                // the first error box's text
    std::map<std::string, std::string> portOutcomes_;  // the search's last word on each port
};
