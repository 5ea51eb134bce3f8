/*
 * Wraps POSIX file calls in a buffered line reader and in helpers that write a whole buffer or
 * delete a file. TextLineReader opens the path, refuses anything but a regular file of at most
 * kMaxFileBytes, then reads kReadChunk bytes at a time into buffer_, with pos_ and end_ marking
 * the bytes not yet taken. Fill reloads the buffer only when those are used up; AtEnd and ReadLine
 * both go through it, so callers ask AtEnd before each ReadLine. Calls interrupted by a signal are
 * retried on open, read and write, and failures become EInOutError.
 */
#include "firmware/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;  // bytes per read() call
constexpr mode_t kNewFileMode = 0644;          // before the umask

// Builds the message as the action, the quoted path, then the system's text for the error code.
[[noreturn]] void RaiseSystemError(int code, const std::string& action, const std::string& path) {
    throw EInOutError(code, action + " \"" + path + "\": " + std::strerror(code));
}

}  // namespace

TextLineReader::TextLineReader(const std::string& path) : path_(path), buffer_(kReadChunk) {
    // O_NONBLOCK: opening a named pipe must not wait for a writer; the type check below
    // refuses it. Regular files ignore the flag.
    do {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) RaiseSystemError(errno, "Cannot open file", path);

    struct stat info {};
    std::string refusal;
    int code = 0;
    // fstat checks the descriptor already opened, so the checks judge the very file that will be
    // read.
    if (::fstat(fd_, &info) != 0) {
        code = errno;
        refusal = std::strerror(code);
    } else if (S_ISDIR(info.st_mode)) {
        code = EISDIR;
        refusal = "a folder, not a file";
    } else if (!S_ISREG(info.st_mode)) {
        code = EINVAL;
        refusal = "not a regular file (a device, pipe or socket)";
    } else if (static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes) {
        code = EFBIG;
        refusal = std::to_string(info.st_size) + " bytes, more than the " +
                  std::to_string(kMaxFileBytes) + " a file may have";
    }
    // A throwing constructor runs no destructor, so the descriptor is closed here or it would
    // leak.
    if (code != 0) {
        ::close(fd_);
        fd_ = -1;
        throw EInOutError(code, "Cannot open file \"" + path + "\": " + refusal);
    }
}

TextLineReader::~TextLineReader() {
    if (fd_ >= 0) ::close(fd_);
}

// Returns true while unread bytes remain; otherwise reads the next chunk and returns false at end
// of data or once Close has run.
bool TextLineReader::Fill() {
    if (pos_ < end_) return true;
    if (fd_ < 0) return false;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) RaiseSystemError(errno, "Cannot read file", path_);
        bytesRead_ += static_cast<std::uint64_t>(n);
        // The running total catches a file that grows past the limit after the size check in the
        // constructor.
        if (bytesRead_ > kMaxFileBytes) {
            throw EInOutError(EFBIG, "Cannot read file \"" + path_ + "\": it grew past " +
                                         std::to_string(kMaxFileBytes) + " bytes");
        }
        pos_ = 0;
        end_ = static_cast<std::size_t>(n);
        // A read of 0 bytes leaves pos_ and end_ at 0, so every later call reads again and keeps
        // returning false.
        return n > 0;
    }
}

bool TextLineReader::AtEnd() {
    // A kEndOfFile byte counts as the end because ReadLine never consumes it.
    return !Fill() || buffer_[pos_] == kEndOfFile;
}

// A line ends at LF, CR or CR LF, and the ending is not returned; bytes past kMaxLineBytes are
// consumed but dropped, so "AB\r\nC" gives "AB", then "C".
std::string TextLineReader::ReadLine() {
    std::string line;
    while (Fill()) {
        const char c = buffer_[pos_];
        if (c == kEndOfFile) break;  // left in place: AtEnd() stays true
        ++pos_;
        if (c == '\n') break;
        if (c == '\r') {
            // Fill may load a new chunk here, so a CR LF split across two reads is still taken as
            // one ending.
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
    // fd_ is cleared before close, so a throw below leaves nothing for the destructor to close
    // again.
    fd_ = -1;
    pos_ = end_ = 0;
    if (::close(fd) != 0 && errno != EINTR) RaiseSystemError(errno, "Cannot close file", path_);
}

std::vector<std::string> ReadTextLines(const std::string& path) {
    TextLineReader reader(path);
    std::vector<std::string> lines;
    while (!reader.AtEnd()) lines.push_back(reader.ReadLine());
    // Closing explicitly lets a close error reach the caller instead of being lost in the
    // destructor.
    reader.Close();
    return lines;
}

void WriteFileBytes(const std::string& path, const void* data, std::size_t count) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kNewFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) RaiseSystemError(errno, "Cannot create file", path);

    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop continues from where the last call
    // stopped.
    while (done < count) {
        const ssize_t n = ::write(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Disk full, quota, device error: the file is short, which is what counts.
            ::close(fd);
            // Raised with code 0 and a fixed message rather than errno and the path.
            throw EInOutError(0, EInOutError::kStreamWriteError);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && errno != EINTR) RaiseSystemError(errno, "Cannot close file", path);
}

void RemoveFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) RaiseSystemError(errno, "Cannot delete file", path);
}

void RemoveFileIfExists(const std::string& path) {
    // A file that is already gone is no error here.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        RaiseSystemError(errno, "Cannot delete file", path);
    }
}
