// The station's record (--report FILE): one JSON line per device and try, appended as the try
// ends, so a factory can show per serial number which firmware went into which device and when.
//
// Several processes may append to one file: each line goes out with one write() on a descriptor
// opened for appending, under an exclusive lock of the file (flock / LockFileEx), so lines never
// interleave and none is lost. A line is written whole by the thread that ends the try, before
// the station counts the try as ended; a stop waits for that.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "station/device_updater.h"
#include "station/port_watcher.h"

namespace quenmar::station {

// The firmware every line names.
struct FirmwareFacts {
    std::string fileName;    // the file's name as given (a path or the download's name)
    std::uint64_t size = 0;  // bytes of the file
    std::string sha256;      // of the file's bytes, lower-case hex
    // The signature's trusted comment when the file is signed; the field is left out otherwise.
    std::optional<std::string> trustedComment;
};

// What is the same on every line of one run.
struct ReportContext {
    FirmwareFacts firmware;
    std::string toolVersion;
    std::string hostName;
};

// One try on one device.
struct TryRecord {
    std::chrono::system_clock::time_point start;
    std::chrono::system_clock::time_point end;
    std::string port;
    UsbInfo usb;
    int attempt = 1;  // 1 for the first try of a plug-in
    UpdateOutcome outcome;
};

// The line's JSON object, without a line end. Fields: start, end (UTC, ISO 8601 with
// milliseconds and a Z), port, usb (vendor:product) and serial when known, file, size, sha256,
// trusted_comment when signed, try, outcome, blocks, seconds, reason, version, host.
std::string ReportLine(const ReportContext& context, const TryRecord& record);

// "2024-05-01T12:00:00.250Z".
std::string UtcTimestamp(std::chrono::system_clock::time_point time);

// This machine's name; "unknown" when the system does not say.
std::string LocalHostName();

// A report file that cannot be opened or written; what() names the file and the cause.
class ReportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class ReportWriter {
  public:
    // Opens `path` for appending, creating it (mode 0644) when missing. Throws ReportError
    // ("cannot write the report <path>: <cause>") when it cannot, so the station stops before
    // any device is touched. A folder, or a file without write permission, is refused here.
    ReportWriter(const std::string& path, ReportContext context);
    ~ReportWriter();
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;

    // Appends the record's line and its line end in one write under the file lock. Any thread;
    // calls are serialised. Throws ReportError when the write fails (e.g. the disk is full).
    void Append(const TryRecord& record);

    const std::string& Path() const { return path_; }
    const ReportContext& Context() const { return context_; }

  private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
    std::string path_;
    ReportContext context_;
};

}  // namespace quenmar::station
