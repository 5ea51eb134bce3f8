#include "json_events.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <mutex>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <utility>

#include "engine/text_line.h"
#include "serial/port_list.h"

namespace update = quenmar::update;
using nlohmann::json;
// Reasons read as on standard error: the same joining of the window's lines.
using quenmar::engine::OneLine;

namespace {

// The panels' captions, as the window shows them.
const char* StepTitle(int step) {
    switch (step) {
        case 1: return "1 - Plugin USB";
        case 2: return "2 - Firmware file";
        case 3: return "3 -  Device detect";
        case 4: return "4 - Device Firmware update";
        default: return "";
    }
}

const char* ResultName(update::PortResult result) {
    switch (result) {
        case update::PortResult::Probed: return "probed";
        case update::PortResult::CtsOff: return "cts_off";
        case update::PortResult::Opened: return "opened";
        case update::PortResult::OpenFailed: return "open_failed";
    }
    return "";
}

const char* StageName(update::Stage stage) {
    switch (stage) {
        case update::Stage::Download: return "download";
        case update::Stage::FirmwareFile: return "firmware";
        case update::Stage::Search: return "search";
        case update::Stage::Connect: return "connect";
        case update::Stage::Bootloader: return "bootloader";
        case update::Stage::Transfer: return "transfer";
    }
    return "";
}

}  // namespace

std::FILE* TakeStandardOutputForJson() {
    std::fflush(stdout);
#ifdef _WIN32
    const int saved = _dup(1);
    if (saved < 0) return nullptr;
    const int null = _open("NUL", _O_WRONLY);
    if (null < 0 || _dup2(null, 1) != 0) return nullptr;
    _close(null);
    return _fdopen(saved, "w");
#else
    const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved < 0) return nullptr;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) return nullptr;
    close(null);
    return fdopen(saved, "w");
#endif
}

JsonEventWriter::JsonEventWriter(std::FILE* out) : out_(out), start_(std::chrono::steady_clock::now()) {}

std::string PortInfoJsonLine(const TPortInfo& port) {
    json j = {{"event", jsonevent::kPortInfo},
              {"port", port.Name},
              {"access", OpenCauseKey(port.Access.Cause)}};
    const std::pair<const char*, const std::string*> known[] = {{"usb_id", &port.UsbId},
                                                                {"manufacturer", &port.Manufacturer},
                                                                {"product", &port.Product},
                                                                {"serial_number", &port.SerialNumber}};
    for (const auto& [key, value] : known)
        if (!value->empty()) j[key] = *value;
    if (port.Access.Failed()) j["error"] = DescribeOpenError(port.Access);
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

void JsonEventWriter::Write(const std::string& line) {
    // A reader that went away (EPIPE) ends the lines, not the update.
    const std::lock_guard lock(writing_);
    if (closed_) return;
    std::fputs(line.c_str(), out_);
    std::fputc('\n', out_);
    if (std::fflush(out_) != 0 || std::ferror(out_)) closed_ = true;
}

void JsonEventWriter::On(const update::Event& event) {
    json j;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, update::StepEntered>) {
                step_ = e.step;
                j = {{"event", jsonevent::kStep}, {"step", e.step}, {"title", StepTitle(e.step)}};
            } else if constexpr (std::is_same_v<E, update::FirmwareReady>) {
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
                switch (e.result) {
                    case update::PortResult::Probed: portOutcomes_[e.port] = "no answer"; break;
                    case update::PortResult::CtsOff: portOutcomes_[e.port] = "CTS off"; break;
                    case update::PortResult::OpenFailed: portOutcomes_[e.port] = e.error; break;
                    case update::PortResult::Opened: portOutcomes_.erase(e.port); break;
                }
            } else if constexpr (std::is_same_v<E, update::SearchGaveUp>) {
                json outcomes = json::object();
                for (const auto& [port, text] : portOutcomes_) outcomes[port] = text;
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
                transferStarted_ = true;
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
            } else if constexpr (std::is_same_v<E, update::ErrorReported>) {
                if (error_.empty()) error_ = OneLine(e.message);
            } else if constexpr (std::is_same_v<E, update::Outcome>) {
                // The first outcome is the run's: the tool ends on it. Only a bootloader that
                // did not answer may still be made good by a late request for data, and a stop
                // says where the run was.
                if (!haveOutcome_ || e.kind == update::OutcomeKind::Stopped ||
                    (outcome_.where == update::Stage::Bootloader &&
                     outcome_.kind == update::OutcomeKind::Failed)) {
                    haveOutcome_ = true;
                    outcome_ = e;
                }
            }
        },
        event);
    if (j.is_null()) return;
    // Every line names its device, so the lines of several runs can share one stream.
    if (!j.contains("port") && !Port().empty()) j["port"] = Port();
    // Port names and log texts are bytes; bytes that are not UTF-8 become U+FFFD.
    Write(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

void JsonEventWriter::WriteOutcome(update::OutcomeKind status, int exitCode,
                                   const std::string& reason) {
    std::string stage;
    std::string why = reason;
    std::string detail;
    if (haveOutcome_) {
        stage = StageName(outcome_.where);
        if (status != update::OutcomeKind::Completed && status != update::OutcomeKind::Stopped &&
            !outcome_.reason.empty())
            why = OneLine(outcome_.reason);
        detail = outcome_.detail;
    }
    if (status == update::OutcomeKind::Failed && !haveOutcome_ && !error_.empty()) why = error_;
    if (exitCode == 2) {
        stage = "usage";
    } else if (stage.empty() || (status == update::OutcomeKind::Stopped &&
                                 outcome_.kind != update::OutcomeKind::Stopped)) {
        // Where the run was when it ended without its own outcome.
        if (step_ >= 4) {
            stage = transferStarted_ ? "transfer" : "bootloader";
        } else if (step_ == 3) {
            stage = port_.empty() ? "search" : "connect";
        } else {
            stage = download_ ? "download" : "firmware";
        }
    }
    if (status == update::OutcomeKind::Completed) why.clear();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    json j = {{"event", jsonevent::kOutcome},
              {"status", update::OutcomeName(status)},
              {"reason", why},
              {"stage", stage},
              {"blocks", blocksSent_},
              {"blocks_total", blockCount_},
              {"bytes", imageSize_},
              {"seconds", static_cast<double>(static_cast<long long>(seconds * 1000)) / 1000},
              {"exit", exitCode}};
    if (!Port().empty()) j["port"] = Port();
    if (!detail.empty()) j["detail"] = detail;
    Write(j.dump(-1, ' ', false, json::error_handler_t::replace));
}
