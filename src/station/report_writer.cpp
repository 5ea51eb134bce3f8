#include "station/report_writer.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quenmar::station {
namespace {

#ifdef _WIN32
std::string SystemMessage(DWORD code) {
    char text[512] = {};
    const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, code, 0, text, sizeof text, nullptr);
    std::string message(text, length);
    while (!message.empty() &&
           (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
        message.pop_back();
    }
    return message.empty() ? "error " + std::to_string(code) : message;
}
#endif

}  // namespace

std::string UtcTimestamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto millis = duration_cast<milliseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    char text[96];  // room for any int the format could meet
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis % 1000));
    return text;
}

std::string LocalHostName() {
#ifdef _WIN32
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (GetComputerNameA(name, &size) && size > 0) return std::string(name, size);
#else
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
#endif
    return "unknown";
}

std::string ReportLine(const ReportContext& context, const TryRecord& record) {
    nlohmann::json line = {
        {"start", UtcTimestamp(record.start)},
        {"end", UtcTimestamp(record.end)},
        {"port", record.port},
    };
    if (!record.usb.vendorProduct.empty()) line["usb"] = record.usb.vendorProduct;
    if (!record.usb.serialNumber.empty()) line["serial"] = record.usb.serialNumber;
    line["file"] = context.firmware.fileName;
    line["size"] = context.firmware.size;
    line["sha256"] = context.firmware.sha256;
    if (context.firmware.trustedComment) line["trusted_comment"] = *context.firmware.trustedComment;
    line["try"] = record.attempt;
    line["outcome"] = OutcomeName(record.outcome.kind);
    line["blocks"] = record.outcome.blocks;
    line["seconds"] = std::round(record.outcome.seconds * 1000.0) / 1000.0;
    line["reason"] = record.outcome.reason;
    line["version"] = context.toolVersion;
    line["host"] = context.hostName;
    // Invalid UTF-8 (a device's odd serial number) is replaced rather than failing the line.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

#ifdef _WIN32

struct ReportWriter::TImpl {
    HANDLE file = INVALID_HANDLE_VALUE;
    std::mutex mutex;
};

ReportWriter::ReportWriter(const std::string& path, ReportContext context)
    : impl_(std::make_unique<TImpl>()), path_(path), context_(std::move(context)) {
    // Append-only access: every write goes to the end of the file as it is then.
    impl_->file = CreateFileA(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (impl_->file == INVALID_HANDLE_VALUE) {
        throw ReportError("cannot write the report " + path + ": " + SystemMessage(GetLastError()));
    }
}

ReportWriter::~ReportWriter() {
    CloseHandle(impl_->file);
}

void ReportWriter::Append(const TryRecord& record) {
    const std::string line = ReportLine(context_, record) + "\n";
    std::lock_guard<std::mutex> hold(impl_->mutex);
    OVERLAPPED whole{};
    // Lock a range far past any real end: other writers of the file take the same range.
    whole.Offset = 0xFFFFFFFEu;
    whole.OffsetHigh = 0x7FFFFFFFu;
    if (!LockFileEx(impl_->file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
        throw ReportError("cannot lock the report " + path_ + ": " + SystemMessage(GetLastError()));
    }
    std::size_t done = 0;
    DWORD error = 0;
    while (done < line.size()) {
        DWORD written = 0;
        if (!WriteFile(impl_->file, line.data() + done, static_cast<DWORD>(line.size() - done),
                       &written, nullptr) ||
            written == 0) {
            error = GetLastError();
            break;
        }
        done += written;
    }
    UnlockFileEx(impl_->file, 0, 1, 0, &whole);
    if (done < line.size()) {
        throw ReportError("cannot write the report " + path_ + ": " + SystemMessage(error));
    }
}

#else

struct ReportWriter::TImpl {
    int fd = -1;
    std::mutex mutex;
};

ReportWriter::ReportWriter(const std::string& path, ReportContext context)
    : impl_(std::make_unique<TImpl>()), path_(path), context_(std::move(context)) {
    impl_->fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (impl_->fd < 0) {
        throw ReportError("cannot write the report " + path + ": " + std::strerror(errno));
    }
}

ReportWriter::~ReportWriter() {
    ::close(impl_->fd);
}

void ReportWriter::Append(const TryRecord& record) {
    const std::string line = ReportLine(context_, record) + "\n";
    std::lock_guard<std::mutex> hold(impl_->mutex);
    // The lock keeps other processes' lines out of a line that needs more than one write (a
    // nearly full disk); on a local file system one O_APPEND write is whole already.
    while (::flock(impl_->fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::size_t done = 0;
    int error = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(impl_->fd, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            error = written < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    ::flock(impl_->fd, LOCK_UN);
    if (done < line.size()) {
        throw ReportError("cannot write the report " + path_ + ": " + std::strerror(error));
    }
}

#endif

}  // namespace quenmar::station
