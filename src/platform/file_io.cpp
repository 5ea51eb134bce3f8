#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;  // bytes per read() call

// The C run time's descriptors. On Windows they must be binary (a text-mode write turns
// LF into CR LF, a text-mode read ends at Ctrl-Z) and are kept from child processes
// with _O_NOINHERIT, the counterpart of O_CLOEXEC.
#ifdef _WIN32
constexpr int kReadFlags = _O_RDONLY | _O_BINARY | _O_NOINHERIT;
constexpr int kWriteFlags = _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT;
constexpr int kNewFileMode = _S_IREAD | _S_IWRITE;
using IoCount = int;
int SysOpen(const char* path, int flags, int mode) {
    return ::_open(path, flags, mode);
}
IoCount SysRead(int fd, void* buffer, std::size_t count) {
    return ::_read(fd, buffer, static_cast<unsigned>(std::min<std::size_t>(count, INT_MAX)));
}
IoCount SysWrite(int fd, const void* data, std::size_t count) {
    return ::_write(fd, data, static_cast<unsigned>(std::min<std::size_t>(count, INT_MAX)));
}
int SysClose(int fd) {
    return ::_close(fd);
}
int SysUnlink(const char* path) {
    return ::_unlink(path);
}
#else
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
constexpr int kNewFileMode = 0644;  // before the umask
using IoCount = ssize_t;
int SysOpen(const char* path, int flags, int mode) {
    return ::open(path, flags, mode);
}
IoCount SysRead(int fd, void* buffer, std::size_t count) {
    return ::read(fd, buffer, count);
}
IoCount SysWrite(int fd, const void* data, std::size_t count) {
    return ::write(fd, data, count);
}
int SysClose(int fd) {
    return ::close(fd);
}
int SysUnlink(const char* path) {
    return ::unlink(path);
}
#endif

[[noreturn]] void RaiseSystemError(int code, const std::string& action, const std::string& path) {
    throw EInOutError(code, action + " \"" + path + "\": " + std::strerror(code));
}

}  // namespace

namespace {

// Opens `path` for reading as a regular file of at most `limit` bytes; the descriptor, or
// EInOutError naming why not.
int OpenRegularFile(const std::string& path, std::uint64_t limit) {
    // O_NONBLOCK: opening a named pipe must not wait for a writer; the type check below
    // refuses it. Regular files ignore the flag.
    int fd;
    do {
        fd = SysOpen(path.c_str(), kReadFlags, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) RaiseSystemError(errno, "Cannot open file", path);

    struct stat info {};
    std::string refusal;
    int code = 0;
    if (::fstat(fd, &info) != 0) {
        code = errno;
        refusal = std::strerror(code);
    } else if (S_ISDIR(info.st_mode)) {
        code = EISDIR;
        refusal = "a folder, not a file";
    } else if (!S_ISREG(info.st_mode)) {
        code = EINVAL;
        refusal = "not a regular file (a device, pipe or socket)";
    } else if (static_cast<std::uint64_t>(info.st_size) > limit) {
        code = EFBIG;
        refusal = std::to_string(info.st_size) + " bytes, more than the " + std::to_string(limit) +
                  " a file may have";
    }
    if (code != 0) {
        SysClose(fd);
        throw EInOutError(code, "Cannot open file \"" + path + "\": " + refusal);
    }
    return fd;
}

}  // namespace

TextLineReader::TextLineReader(const std::string& path)
    : path_(path), fd_(OpenRegularFile(path, kMaxFileBytes)), buffer_(kReadChunk) {}

TextLineReader::~TextLineReader() {
    if (fd_ >= 0) SysClose(fd_);
}

bool TextLineReader::Fill() {
    if (pos_ < end_) return true;
    if (fd_ < 0) return false;
    for (;;) {
        const IoCount n = SysRead(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) RaiseSystemError(errno, "Cannot read file", path_);
        bytesRead_ += static_cast<std::uint64_t>(n);
        if (bytesRead_ > kMaxFileBytes) {
            throw EInOutError(EFBIG, "Cannot read file \"" + path_ + "\": it grew past " +
                                         std::to_string(kMaxFileBytes) + " bytes");
        }
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
        return n > 0;
    }
}

bool TextLineReader::AtEnd() {
    return !Fill() || buffer_[pos_] == kEndOfFile;
}

std::string TextLineReader::ReadLine() {
    std::string line;
    while (Fill()) {
        const char c = buffer_[pos_];
        if (c == kEndOfFile) break;  // left in place: AtEnd() stays true
        ++pos_;
        if (c == '\n') break;
        if (c == '\r') {
            if (Fill() && buffer_[pos_] == '\n') ++pos_;
            break;
        }
        if (line.size() < kMaxLineBytes) line.push_back(c);
    }
    return line;
}

void TextLineReader::Close() {
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    pos_ = end_ = 0;
    if (SysClose(fd) != 0 && errno != EINTR) RaiseSystemError(errno, "Cannot close file", path_);
}

std::vector<std::string> ReadTextLines(const std::string& path) {
    TextLineReader reader(path);
    std::vector<std::string> lines;
    while (!reader.AtEnd()) lines.push_back(reader.ReadLine());
    reader.Close();
    return lines;
}

void WriteFileBytes(const std::string& path, const void* data, std::size_t count) {
    int fd;
    do {
        fd = SysOpen(path.c_str(), kWriteFlags, kNewFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) RaiseSystemError(errno, "Cannot create file", path);

    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < count) {
        const IoCount n = SysWrite(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Disk full, quota, device error: the file is short, which is what counts.
            SysClose(fd);
            throw EInOutError(0, EInOutError::kStreamWriteError);
        }
        done += static_cast<std::size_t>(n);
    }
    if (SysClose(fd) != 0 && errno != EINTR) RaiseSystemError(errno, "Cannot close file", path);
}

void RemoveFile(const std::string& path) {
    if (SysUnlink(path.c_str()) != 0) RaiseSystemError(errno, "Cannot delete file", path);
}

void RemoveFileIfExists(const std::string& path) {
    if (SysUnlink(path.c_str()) != 0 && errno != ENOENT) {
        RaiseSystemError(errno, "Cannot delete file", path);
    }
}

std::string ReadFileContent(const std::string& path) {
    const std::uint64_t limit = TextLineReader::kMaxFileBytes;
    const int fd = OpenRegularFile(path, limit);
    std::string content;
    char buffer[kReadChunk];
    for (;;) {
        const IoCount n = SysRead(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            SysClose(fd);
            RaiseSystemError(code, "Cannot read file", path);
        }
        if (n == 0) break;
        if (content.size() + static_cast<std::size_t>(n) > limit) {
            SysClose(fd);
            throw EInOutError(EFBIG, "Cannot read file \"" + path + "\": it grew past " +
                                         std::to_string(limit) + " bytes");
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    if (SysClose(fd) != 0 && errno != EINTR) RaiseSystemError(errno, "Cannot close file", path);
    return content;
}
