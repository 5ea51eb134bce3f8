// The station's record (--report FILE): one JSON line per device and try, appended as the try
// ends, so a factory can show per serial number which firmware went into which device and when.
//
// Several processes may append to one file: each line goes out with one write() on a descriptor
// opened for appending, under an exclusive lock of the file (flock / LockFileEx), so lines never
// interleave and none is lost. A line is whole or absent: a write that falls short (a full disk,
// a file size limit) is cut off again, so the file ends where the line began, and the line is
// kept to be written before the next one, once there is room. Only a regular file is taken: a
// FIFO without a reader would hold the station before it watches anything, and a device
// (/dev/null, /dev/full) keeps no record.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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
    update::RunResult result;  // the try's run, as the engine ended it
    std::string reason;        // why it did not complete (IDeviceUpdater::Reason); empty when it did
};

// The line's JSON object, without a line end. Fields: start, end (UTC, ISO 8601 with
// milliseconds and a Z), port, usb (vendor:product) and serial when known, file, size, sha256,
// trusted_comment when signed, try, outcome, blocks, seconds, reason, version, host.
std::string ReportLine(const ReportContext& context, const TryRecord& record);

// A report file that cannot be opened or written; what() names the file and the cause.
class ReportError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A report path that names something other than a regular file (a FIFO, a device, a folder, a
// socket): a mistake in the command, refused as such.
class ReportNotAFile : public ReportError {
  public:
    using ReportError::ReportError;
};

class ReportWriter {
  public:
    // Opens `path` for appending, creating it (mode 0644) when missing. Throws ReportNotAFile
    // ("cannot write the report <path>: it is a FIFO, not a regular file") for anything but a
    // regular file, without waiting for a FIFO's reader, and ReportError ("cannot write the
    // report <path>: <cause>") when it cannot open it, so the station stops before any device is
    // touched. The context may be given later (SetContext), before the first Append.
    explicit ReportWriter(const std::string& path, ReportContext context = {});
    ~ReportWriter();
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;

    // Before the first Append: the firmware is known once the file has been found usable.
    void SetContext(ReportContext context) { context_ = std::move(context); }

    // Appends the lines kept from earlier failures, then the record's line, each with its line
    // end in one write under the file lock. True when every line is in the file. When a write
    // fails or falls short, what it wrote is cut off, that line and the ones after it are kept
    // (Unwritten) and false is returned with Failure() saying why. Any thread; calls are
    // serialised. Never throws.
    bool Append(const TryRecord& record);
    // Writes the kept lines if there is room now; true when none is left.
    bool Retry();
    // The lines not in the file (without line ends), oldest first.
    std::vector<std::string> Unwritten() const;
    // "cannot write the report <path>: <cause>" of the last failure; empty before any.
    std::string Failure() const;

    const std::string& Path() const { return path_; }
    const ReportContext& Context() const { return context_; }

  private:
    bool WriteKeptLocked();  // with the mutex held
    // One line and its end in one write, cut back to where it began when it falls short; true
    // when it is in the file, else `error` set.
    bool WriteLine(const std::string& line, std::string& error);

    struct TImpl;
    std::unique_ptr<TImpl> impl_;
    std::string path_;
    ReportContext context_;
};

}  // namespace quenmar::station
