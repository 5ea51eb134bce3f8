#include "station/report_writer.h"

#include "platform/host.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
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

std::string ReportLine(const ReportContext& context, const TryRecord& record) {
    nlohmann::json line = {
        {"start", UtcText(record.start)},
        {"end", UtcText(record.end)},
        {"port", record.port},
    };
    if (!record.usb.vendorProduct.empty()) line["usb"] = record.usb.vendorProduct;
    if (!record.usb.serialNumber.empty()) line["serial"] = record.usb.serialNumber;
    line["file"] = context.firmware.fileName;
    line["size"] = context.firmware.size;
    line["sha256"] = context.firmware.sha256;
    if (context.firmware.trustedComment) line["trusted_comment"] = *context.firmware.trustedComment;
    line["try"] = record.attempt;
    line["outcome"] = OutcomeName(record.result.kind);
    line["blocks"] = record.result.blocksSent;
    line["seconds"] = std::round(record.result.seconds * 1000.0) / 1000.0;
    line["reason"] = record.reason;
    line["version"] = context.toolVersion;
    line["host"] = context.hostName;
    // Invalid UTF-8 (a device's odd serial number) is replaced rather than failing the line.
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

struct ReportWriter::TImpl {
#ifdef _WIN32
    HANDLE file = INVALID_HANDLE_VALUE;
#else
    int fd = -1;
#endif
    mutable std::mutex mutex;  // guards the members below and the file's writes
    std::deque<std::string> kept;  // lines not in the file yet, oldest first
    std::string failure;
};

bool ReportWriter::Append(const TryRecord& record) {
    std::string line = ReportLine(context_, record);
    std::lock_guard<std::mutex> hold(impl_->mutex);
    impl_->kept.push_back(std::move(line));
    return WriteKeptLocked();
}

bool ReportWriter::Retry() {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    return WriteKeptLocked();
}

std::vector<std::string> ReportWriter::Unwritten() const {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    return {impl_->kept.begin(), impl_->kept.end()};
}

std::string ReportWriter::Failure() const {
    std::lock_guard<std::mutex> hold(impl_->mutex);
    return impl_->failure;
}

bool ReportWriter::WriteKeptLocked() {
    // In order: a line kept from a full disk goes in before the lines of tries that ended later.
    while (!impl_->kept.empty()) {
        std::string error;
        if (!WriteLine(impl_->kept.front(), error)) {
            impl_->failure = "cannot write the report " + path_ + ": " + error;
            return false;
        }
        impl_->kept.pop_front();
    }
    return true;
}

#ifdef _WIN32

ReportWriter::ReportWriter(const std::string& path, ReportContext context)
    : impl_(std::make_unique<TImpl>()), path_(path), context_(std::move(context)) {
    // Writes go to the end of the file as it is then (the OVERLAPPED's offset of all ones);
    // FILE_WRITE_DATA lets a short write be cut off again.
    impl_->file = CreateFileA(path.c_str(), FILE_APPEND_DATA | FILE_WRITE_DATA | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (impl_->file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const std::string why = "cannot write the report " + path + ": " + SystemMessage(error);
        if (error == ERROR_ACCESS_DENIED && (GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES) &&
            (GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0)
            throw ReportNotAFile("cannot write the report " + path + ": it is a folder, not a regular file");
        throw ReportError(why);
    }
    if (GetFileType(impl_->file) != FILE_TYPE_DISK) {
        CloseHandle(impl_->file);
        throw ReportNotAFile("cannot write the report " + path +
                             ": it is a device or a pipe, not a regular file");
    }
}

ReportWriter::~ReportWriter() {
    CloseHandle(impl_->file);
}

bool ReportWriter::WriteLine(const std::string& text, std::string& error) {
    const std::string line = text + "\n";
    OVERLAPPED whole{};
    // Lock a range far past any real end: other writers of the file take the same range.
    whole.Offset = 0xFFFFFFFEu;
    whole.OffsetHigh = 0x7FFFFFFFu;
    if (!LockFileEx(impl_->file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &whole)) {
        error = SystemMessage(GetLastError());
        return false;
    }
    LARGE_INTEGER begin{};
    GetFileSizeEx(impl_->file, &begin);
    OVERLAPPED atEnd{};
    atEnd.Offset = 0xFFFFFFFFu;
    atEnd.OffsetHigh = 0xFFFFFFFFu;
    DWORD written = 0;
    const BOOL ok = WriteFile(impl_->file, line.data(), static_cast<DWORD>(line.size()), &written,
                              &atEnd);
    const DWORD code = ok ? ERROR_DISK_FULL : GetLastError();
    bool wholeLine = ok && written == line.size();
    if (!wholeLine) {
        FILE_END_OF_FILE_INFO cut{};
        cut.EndOfFile = begin;
        SetFileInformationByHandle(impl_->file, FileEndOfFileInfo, &cut, sizeof cut);
        error = SystemMessage(code);
    }
    UnlockFileEx(impl_->file, 0, 1, 0, &whole);
    return wholeLine;
}

#else

namespace {

// What a path that is no regular file is, for the message; null for a regular file.
const char* NotARegularFile(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return "it is a folder";
    if (S_ISFIFO(mode)) return "it is a FIFO";
    if (S_ISCHR(mode)) return "it is a character device";
    if (S_ISBLK(mode)) return "it is a block device";
    if (S_ISSOCK(mode)) return "it is a socket";
    return "it is no regular file";
}

}  // namespace

ReportWriter::ReportWriter(const std::string& path, ReportContext context)
    : impl_(std::make_unique<TImpl>()), path_(path), context_(std::move(context)) {
    const auto refuse = [&path](const char* what) {
        throw ReportNotAFile("cannot write the report " + path + ": " + what +
                             ", not a regular file");
    };
    // Looked at before the open: opening a FIFO for writing waits for a reader, a terminal's
    // open may make it the controlling one.
    struct stat before {};
    if (::stat(path.c_str(), &before) == 0) {
        if (const char* what = NotARegularFile(before.st_mode)) refuse(what);
    }
    // O_NONBLOCK: what is there may have changed since the look; a FIFO must not hold the open.
    impl_->fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                       0644);
    if (impl_->fd < 0) {
        const int error = errno;
        if (error == EISDIR) refuse("it is a folder");
        if (error == ENXIO) refuse("it is a FIFO");
        throw ReportError("cannot write the report " + path + ": " + std::strerror(error));
    }
    struct stat opened {};
    const char* what = ::fstat(impl_->fd, &opened) != 0 ? "it cannot be looked at"
                                                        : NotARegularFile(opened.st_mode);
    if (what != nullptr) {
        ::close(impl_->fd);
        impl_->fd = -1;
        refuse(what);
    }
    ::fcntl(impl_->fd, F_SETFL, ::fcntl(impl_->fd, F_GETFL) & ~O_NONBLOCK);
}

ReportWriter::~ReportWriter() {
    if (impl_->fd >= 0) ::close(impl_->fd);
}

bool ReportWriter::WriteLine(const std::string& text, std::string& error) {
    const std::string line = text + "\n";
    // The lock keeps other processes' lines out while this one is written or cut back: the end
    // found under it is where this line begins.
    while (::flock(impl_->fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    const off_t begin = ::lseek(impl_->fd, 0, SEEK_END);
    // The line in one write; only the rest of a short one is written again, which either ends
    // the line or says why there is no room (ENOSPC, EFBIG).
    std::size_t done = 0;
    int code = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(impl_->fd, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            code = written < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(written);
    }
    const bool whole = done == line.size();
    if (!whole) {
        // Never a fragment that the next line would be glued to: the file ends where it began.
        if (done > 0 && begin >= 0) {
            while (::ftruncate(impl_->fd, begin) != 0 && errno == EINTR) {
            }
        }
        error = std::strerror(code);
    }
    ::flock(impl_->fd, LOCK_UN);
    return whole;
}

#endif

}  // namespace quenmar::station
