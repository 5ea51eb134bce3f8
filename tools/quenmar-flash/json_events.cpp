/*
 * Writes every JSON line quenmar-flash emits. Free functions render one line each for port
 * listing, probes, the fleet and the station. JsonEventWriter follows a single run: On turns each
 * engine event into a line and tracks the port, block counts and image size. Under one mutex it
 * writes a single "outcome" line, either from the run's own RunResult or from WriteOutcome /
 * WriteUsageError, and ended_ then drops every later line. Output goes to a FILE, flushed per
 * line, or to a sink function.
 */
#include "json_events.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cmath>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "result_words.h"
#include "serial/port_list.h"
#include "station/report_writer.h"
#include "station/station_logic.h"

namespace update = quenmar::update;
using nlohmann::json;

namespace {

// The panels' captions, as the window shows them: the steps' titles.
const char* StepTitle(int step) {
    // Only steps 1 to 4 have titles. Any other number gets an empty title.
    switch (step) {
        case 1: return "1 - Plugin USB";
        case 2: return "2 - Firmware file";
        case 3: return "3 -  Device detect";
        case 4: return "4 - Device Firmware update";
        default: return "";
    }
}

// Gives the stable key for the "port" line's "result" field. The return after the switch covers
// values outside the listed enumerators.
const char* ResultName(update::PortResult result) {
    switch (result) {
        case update::PortResult::Probed: return "probed";
        case update::PortResult::CtsOff: return "cts_off";
        case update::PortResult::Opened: return "opened";
        case update::PortResult::OpenFailed: return "open_failed";
    }
    return "";
}

// search_gave_up's word for a port: "no answer", "CTS off" or the open error.
std::string SearchOutcome(const update::PortTried& tried) {
    // An open failure reports its own error text. Other results use the shared word.
    if (tried.result == update::PortResult::OpenFailed) return tried.error;
    return update::PortResultWord(tried.result);
}

// Port names and log texts are bytes; bytes that are not UTF-8 become U+FFFD.
std::string Dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Truncates toward zero to whole milliseconds. Example: 12.34567 s gives 12345, then 12.345.
double Millis(double seconds) { return static_cast<double>(static_cast<long long>(seconds * 1000)) / 1000; }

}  // namespace

std::FILE* TakeStandardOutputForJson() {
    // Flushes first, so text already buffered for standard output reaches the real output before
    // descriptor 1 is redirected.
    std::fflush(stdout);
#ifdef _WIN32
    const int saved = _dup(1);
    if (saved < 0) return nullptr;
    const int null = _open("NUL", _O_WRONLY);
    if (null < 0 || _dup2(null, 1) != 0) return nullptr;
    _close(null);
    return _fdopen(saved, "w");
#else
    // Copies descriptor 1 to a descriptor of 3 or higher, so it cannot take standard input, output
    // or error. Close-on-exec keeps child processes from inheriting it.
    const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) return nullptr;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // From here on, stdout and anything else writing to descriptor 1 goes to the null device. Only
    // the returned stream reaches the original output.
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) return nullptr;
    close(null);
    return fdopen(saved, "w");
#endif
}

std::string PortInfoJsonLine(const TPortInfo& port) {
    json j = {{"event", jsonevent::kPortInfo},
              {"port", port.Name},
              {"access", OpenCauseKey(port.Access.Cause)}};
    // The optional keys appear only when the system supplied a value, so a missing one is absent
    // rather than an empty string.
    const std::pair<const char*, const std::string*> known[] = {{"usb_id", &port.UsbId},
                                                                {"manufacturer", &port.Manufacturer},
                                                                {"product", &port.Product},
                                                                {"serial_number", &port.SerialNumber}};
    for (const auto& [key, value] : known)
        if (!value->empty()) j[key] = *value;
    if (port.Access.Failed()) j["error"] = DescribeOpenError(port.Access);
    return Dump(j);
}

std::string ProbeJsonLine(const std::string& port, bool answered, const std::string& outcome) {
    return Dump(json{{"event", jsonevent::kProbe},
                     {"port", port},
                     {"answered", answered},
                     {"outcome", outcome}});
}

namespace {

// Adds the early end's outcome, stage, reason and exit. Its "exit" replaces any value the line
// already had.
void AddEarlyEnd(json& line, const EarlyEnd* early) {
    if (early == nullptr) return;
    line["outcome"] = update::OutcomeName(early->kind);
    line["stage"] = early->stage;
    line["reason"] = early->reason;
    line["exit"] = early->exitCode;
}

}  // namespace

std::string FleetOutcomeJsonLine(const std::vector<FleetDeviceJson>& devices, int exitCode,
                                 const EarlyEnd* early) {
    json list = json::array();
    for (const FleetDeviceJson& d : devices)
        list.push_back({{"port", d.port},
                        {"status", update::OutcomeName(d.kind)},
                        {"reason", d.reason},
                        {"blocks", d.blocksSent},
                        {"blocks_total", d.blockCount},
                        {"seconds", d.seconds}});
    // When an early end is given, its exit code replaces `exitCode` in the "exit" field.
    json line{{"event", jsonevent::kFleetOutcome}, {"devices", list}, {"exit", exitCode}};
    AddEarlyEnd(line, early);
    return Dump(line);
}

namespace station = quenmar::station;

std::string WatchJsonLine(const std::vector<std::string>& ports, const std::string& mechanism,
                          const station::FirmwareFacts& fw) {
    // "trusted_comment" is added only when the firmware facts carry one.
    json j = {{"event", jsonevent::kWatch}, {"ports", ports}, {"mechanism", mechanism},
              {"file", fw.fileName},        {"size", fw.size},  {"sha256", fw.sha256}};
    if (fw.trustedComment) j["trusted_comment"] = *fw.trustedComment;
    return Dump(j);
}

std::string PortStateJsonLine(const station::PortStatus& status) {
    json j = {{"event", jsonevent::kPortState},
              {"port", status.port},
              {"state", station::PortStateName(status.state)},
              {"present", status.present}};
    if (!status.usb.vendorProduct.empty()) j["usb"] = status.usb.vendorProduct;
    if (!status.usb.serialNumber.empty()) j["serial"] = status.usb.serialNumber;
    // "try" and "tries" are present only while an attempt is under way, that is when attempt is
    // above 0.
    if (status.attempt > 0) {
        j["try"] = status.attempt;
        j["tries"] = status.maxAttempts;
    }
    return Dump(j);
}

std::string ProgressJsonLine(const std::string& port, const station::UpdateProgress& p,
                             double bytesPerSecond) {
    // Block figures belong only to the transfer stage. Other stages give just the stage name.
    const bool transfer = p.stage == update::Stage::Transfer;
    json j = {{"event", jsonevent::kProgress}, {"port", port}, {"stage", update::StageName(p.stage)}};
    if (transfer) {
        j["blocks"] = p.blocksSent;
        j["blocks_total"] = p.blockCount;
        // Integer percent, rounded down. Example: 37 of 200 blocks gives 3700 / 200 = 18. A block
        // count of 0 gives 0.
        j["percent"] = p.blockCount > 0 ? p.blocksSent * 100 / p.blockCount : 0;
        j["bytes_per_second"] = std::round(bytesPerSecond);
    }
    return Dump(j);
}

std::string TryJsonLine(const std::string& reportLine) {
    // Keeps every field of the report line and sets or overwrites "event".
    json j = json::parse(reportLine);
    j["event"] = jsonevent::kTry;
    return Dump(j);
}

std::string StoppingJsonLine(const std::string& why) {
    return Dump(json{{"event", jsonevent::kStopping}, {"reason", why}});
}

std::string SummaryJsonLine(const station::StationSummary& summary, const EarlyEnd* early) {
    json counts = json::object();
    // All four outcome names always appear, with 0 for those that never happened, so readers find
    // a fixed set of keys.
    for (const update::OutcomeKind kind :
         {update::OutcomeKind::Completed, update::OutcomeKind::SentUnconfirmed,
          update::OutcomeKind::Failed, update::OutcomeKind::Stopped}) {
        const auto it = summary.counts.find(kind);
        counts[update::OutcomeName(kind)] = it == summary.counts.end() ? 0 : it->second;
    }
    json incomplete = json::array();
    for (const station::IncompleteDevice& d : summary.incomplete) {
        json item = {{"port", d.port},
                     {"outcome", update::OutcomeName(d.kind)},
                     {"tries", d.attempts},
                     {"reason", d.reason}};
        if (!d.usb.vendorProduct.empty()) item["usb"] = d.usb.vendorProduct;
        if (!d.usb.serialNumber.empty()) item["serial"] = d.usb.serialNumber;
        incomplete.push_back(item);
    }
    json line{{"event", jsonevent::kSummary},
              {"devices", summary.devices},
              {"counts", counts},
              {"tries", summary.tries},
              {"no_device", summary.noDevice},
              {"incomplete", incomplete}};
    AddEarlyEnd(line, early);
    return Dump(line);
}

// The clock starts at construction, so the outcome's "seconds" counts from here.
JsonEventWriter::JsonEventWriter(std::FILE* out)
    : out_(out), start_(std::chrono::steady_clock::now()) {}

JsonEventWriter::JsonEventWriter(std::function<void(const std::string&)> sink)
    : sink_(std::move(sink)), start_(std::chrono::steady_clock::now()) {}

void JsonEventWriter::SetPort(const std::string& port) {
    const std::lock_guard lock(mutex_);
    port_ = port;
}

void JsonEventWriter::Stop(int signal) {
    const std::lock_guard lock(mutex_);
    // Keeps the first signal. Later ones do not change the exit status.
    if (stopSignal_ == 0) stopSignal_ = signal;
}

// Callers hold mutex_.
void JsonEventWriter::Write(const std::string& line) {
    // A reader that went away (EPIPE) ends the lines, not the update.
    if (closed_ || ended_) return;
    // A sink takes the line as it is, with no error check. Only the FILE path can set closed_.
    if (sink_) {
        sink_(line);
        return;
    }
    std::fputs(line.c_str(), out_);
    std::fputc('\n', out_);
    // A failed flush or an error flag marks the reader as gone, and every later line is dropped.
    if (std::fflush(out_) != 0 || std::ferror(out_)) closed_ = true;
}

void JsonEventWriter::WriteExtraLine(const std::string& line) {
    const std::lock_guard lock(mutex_);
    Write(line);
}

void JsonEventWriter::On(const update::Event& event) {
    const std::lock_guard lock(mutex_);
    // Once the outcome line is out, events are ignored before any state changes.
    if (ended_) return;
    json j;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, update::StepEntered>) {
                j = {{"event", jsonevent::kStep}, {"step", e.step}, {"title", StepTitle(e.step)}};
            } else if constexpr (std::is_same_v<E, update::FirmwareReady>) {
                // Stored so an outcome without its own image size can still report the byte count.
                imageSize_ = e.imageSize;
                j = {{"event", jsonevent::kFirmware}, {"bytes", e.imageSize}, {"file", e.fileName}};
                j["origin_checked"] = e.originChecked;
                if (e.originChecked) {
                    j["key_id"] = e.keyId;
                    j["trusted_comment"] = e.trustedComment;
                }
            } else if constexpr (std::is_same_v<E, update::PortTried>) {
                j = {{"event", jsonevent::kPort},
                     {"port", e.port},
                     {"result", ResultName(e.result)},
                     {"pass", e.pass}};
                if (e.result == update::PortResult::OpenFailed) j["error"] = e.error;
            } else if constexpr (std::is_same_v<E, update::SearchGaveUp>) {
                json outcomes = json::object();
                for (const update::PortTried& t : e.tried) outcomes[t.port] = SearchOutcome(t);
                j = {{"event", jsonevent::kSearchGaveUp},
                     {"ports", e.ports},
                     {"outcomes", outcomes}};
            } else if constexpr (std::is_same_v<E, update::DeviceFound>) {
                devicePort_ = e.port;
                j = {{"event", jsonevent::kDevice}, {"port", e.port}};
            } else if constexpr (std::is_same_v<E, update::BootloaderWaitStarted>) {
                devicePort_ = e.port;
                j = {{"event", jsonevent::kBootloader}, {"port", e.port}};
            } else if constexpr (std::is_same_v<E, update::PollSent>) {
                j = {{"event", jsonevent::kPoll},
                     {"port", Port()},
                     {"number", e.number},
                     {"limit", e.limit}};
            } else if constexpr (std::is_same_v<E, update::TransferStarted>) {
                // A new transfer resets the sent count to 0. This keeps a restarted transfer from
                // carrying over the old count.
                blockCount_ = e.blockCount;
                blocksSent_ = 0;
                imageSize_ = e.imageSize;
                j = {{"event", jsonevent::kTransfer},
                     {"port", Port()},
                     {"blocks", e.blockCount},
                     {"bytes", e.imageSize}};
            } else if constexpr (std::is_same_v<E, update::BlockSent>) {
                blocksSent_ = e.sent;
                j = {{"event", jsonevent::kBlock},
                     {"port", Port()},
                     {"block", e.sent},
                     {"blocks", e.total}};
            } else if constexpr (std::is_same_v<E, update::LogLine>) {
                j = {{"event", jsonevent::kLog}, {"text", e.text}};
            } else if constexpr (std::is_same_v<E, update::RunResult>) {
                // Writes the "outcome" line directly and leaves j null, so nothing more is written
                // for this event.
                WriteOutcomeLocked(e, update::ExitStatus(e.kind, stopSignal_), update::StageName(e.stage),
                                   flashwords::Describe(e, stopSignal_).line);
            }
        },
        event);
    // Reached with j still null for RunResult, or for an event type not handled above.
    if (j.is_null()) return;
    // Every line names its device, so the lines of several runs can share one stream.
    if (!j.contains("port") && !Port().empty()) j["port"] = Port();
    Write(Dump(j));
}

void JsonEventWriter::WriteOutcome(update::RunResult result, int exitCode) {
    const std::lock_guard lock(mutex_);
    // The caller's values take precedence. Port and image size are filled only when empty or 0.
    // Block counts are filled only when blocksTotal is 0, and then both are replaced.
    if (result.port.empty()) result.port = devicePort_;
    if (result.blocksTotal == 0) {
        result.blocksSent = blocksSent_;
        result.blocksTotal = blockCount_;
    }
    if (result.firmware.imageSize == 0) result.firmware.imageSize = imageSize_;
    // The duration is always measured from this writer's start, whatever the caller passed.
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    WriteOutcomeLocked(result, exitCode, update::StageName(result.stage),
                       flashwords::Describe(result, stopSignal_).line);
}

void JsonEventWriter::WriteUsageError(const std::string& reason) {
    const std::lock_guard lock(mutex_);
    update::RunResult result;
    result.kind = update::OutcomeKind::Failed;
    // Uses a blank result, so the port comes only from SetPort and the bytes from any firmware
    // event seen so far.
    WriteOutcomeLocked(result, 2, "usage", reason);
}

void JsonEventWriter::WriteOutcomeLocked(const update::RunResult& result, int exitCode,
                                         const std::string& stage, const std::string& reason) {
    // Falls back to the user-named port only. WriteOutcome has already filled in devicePort_
    // before calling here.
    const std::string port = result.port.empty() ? port_ : result.port;
    const std::int64_t bytes = result.firmware.imageSize != 0 ? result.firmware.imageSize : imageSize_;
    json j = {{"event", jsonevent::kOutcome},
              {"status", update::OutcomeName(result.kind)},
              {"reason", result.kind == update::OutcomeKind::Completed ? std::string() : reason},
              {"stage", stage},
              {"cause", update::CauseName(result.cause)},
              {"blocks", result.blocksSent},
              {"blocks_total", result.blocksTotal},
              {"bytes", bytes},
              {"seconds", Millis(result.seconds)},
              {"exit", exitCode}};
    if (!port.empty()) j["port"] = port;
    if (!result.data.error.empty()) j["detail"] = result.data.error;
    if (result.data.httpStatus != 0) j["http_status"] = result.data.httpStatus;
    Write(Dump(j));
    // Set after the write, so On, Write and WriteExtraLine drop everything that follows.
    ended_ = true;
}
