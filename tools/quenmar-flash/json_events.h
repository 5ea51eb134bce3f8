// quenmar-flash's JSON lines: the one place where every line's shape is written, for the single
// run (--json), the fleet parent (which also reads its children's lines back) and the station
// (--watch --json). docs/command-line.md lists the lines and their fields.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/update_events.h"

struct TPortInfo;

namespace quenmar::station {
struct PortStatus;
struct UpdateProgress;
struct TryRecord;
struct StationSummary;
struct FirmwareFacts;
}  // namespace quenmar::station

// The names of the JSON lines ("event"), for the writers and for the fleet that reads them.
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
// --watch
inline constexpr const char* kWatch = "watch";
inline constexpr const char* kPortState = "port_state";
inline constexpr const char* kProgress = "progress";
inline constexpr const char* kTry = "try";
inline constexpr const char* kStopping = "stopping";
inline constexpr const char* kSummary = "summary";
}  // namespace jsonevent

// Makes the standard output the JSON lines' alone: returns a stream on the original standard
// output and points descriptor 1 at the null device, so no other text of the tool (the step
// lines, the progress bar) can slip between the lines. nullptr when that fails (errno set).
std::FILE* TakeStandardOutputForJson();

// ---- the lines, each without its line end ----

// --list-ports --json: {"event":"port_info","port":..., "access": OpenCauseKey, and what the
// system knows ("usb_id", "manufacturer", "product", "serial_number", "error").
std::string PortInfoJsonLine(const TPortInfo& port);
// --all: what the probe of one port found.
std::string ProbeJsonLine(const std::string& port, bool answered, const std::string& outcome);
// The fleet's last line: each device's status, reason, blocks and seconds, and the exit status.
struct FleetDeviceJson {
    std::string port;
    quenmar::update::OutcomeKind kind;
    std::string reason;
    int blocksSent;
    int blockCount;
    double seconds;
};
// How a fleet or a station ended before any device was tried (the firmware missing or refused,
// a stop while it was being fetched, a report that cannot be kept): the outcome ("failed",
// "stopped"), where ("download", "firmware", "report", "ports", "usage"), why, and the exit
// status. Its last line then carries these as "outcome", "stage", "reason" and "exit".
struct EarlyEnd {
    quenmar::update::OutcomeKind kind = quenmar::update::OutcomeKind::Failed;
    std::string stage;
    std::string reason;
    int exitCode = 1;
};
std::string FleetOutcomeJsonLine(const std::vector<FleetDeviceJson>& devices, int exitCode,
                                 const EarlyEnd* early = nullptr);
// --watch --json. `ports`: the --port names or the one pattern, as given (none: every port of
// the search).
std::string WatchJsonLine(const std::vector<std::string>& ports, const std::string& mechanism,
                          const quenmar::station::FirmwareFacts& firmware);
std::string PortStateJsonLine(const quenmar::station::PortStatus& status);
std::string ProgressJsonLine(const std::string& port, const quenmar::station::UpdateProgress& p,
                             double bytesPerSecond);
// `reportLine`: the try's report line (station::ReportLine), whose fields the line carries.
std::string TryJsonLine(const std::string& reportLine);
std::string StoppingJsonLine(const std::string& why);
std::string SummaryJsonLine(const quenmar::station::StationSummary& summary,
                            const EarlyEnd* early = nullptr);

// The single run's lines, one a run event, ending with the "outcome" line made from the run's
// RunResult. All of its state is guarded by one mutex: the program's thread may write the
// outcome of a second signal while the engine's thread is still in On().
class JsonEventWriter {
  public:
    // Writes to `out` (not owned), flushing after every line.
    explicit JsonEventWriter(std::FILE* out);
    // Hands every line (without its line end) to `sink` instead: a fleet's device run on a
    // thread of the parent, whose lines the parent reads as it reads a child's.
    explicit JsonEventWriter(std::function<void(const std::string&)> sink);

    // The port the user named (the run connects there without searching); empty otherwise.
    void SetPort(const std::string& port);
    // The signal that stopped the run, for the outcome's exit status. Any thread.
    void Stop(int signal);
    // Takes one event of the run; the RunResult writes the "outcome" line. Never throws. Nothing
    // is written after the outcome line.
    void On(const quenmar::update::Event& event);

    // The "outcome" line for a run that ends without its own result: `result` as the caller
    // knows it, `exitCode` the program's exit status. The run's own port and blocks are filled
    // in where the result has none. Once only; later lines are dropped.
    void WriteOutcome(quenmar::update::RunResult result, int exitCode);
    // The "outcome" line of a usage error: stage "usage", exit 2.
    void WriteUsageError(const std::string& reason);
    // A line of the program's own (the history's notice) before the outcome line; dropped after
    // it. Any thread.
    void WriteExtraLine(const std::string& line);

  private:
    void Write(const std::string& line);  // with mutex_ held
    void WriteOutcomeLocked(const quenmar::update::RunResult& result, int exitCode,
                            const std::string& stage, const std::string& reason);
    std::string Port() const { return devicePort_.empty() ? port_ : devicePort_; }

    std::FILE* out_ = nullptr;
    std::function<void(const std::string&)> sink_;
    std::mutex mutex_;     // guards everything below
    bool closed_ = false;  // the reader went away
    bool ended_ = false;   // the outcome line was written
    int stopSignal_ = 0;
    std::chrono::steady_clock::time_point start_;
    std::string port_;        // named by the user
    std::string devicePort_;  // where the device answered or the bootloader was started
    int blocksSent_ = 0;
    int blockCount_ = 0;
    std::int64_t imageSize_ = 0;
};
