/*
 * Implements the file access declared in file_io.h over C run-time descriptors on POSIX and
 * Windows. It offers bounded reads of regular files, either line by line through TextLineReader or
 * whole through ReadFileContent, and both pass through OpenRegularFile, which checks type and size
 * on the opened descriptor. It also offers plain truncating writes, and "new file" writes that
 * remove an entry in the way instead of following it. WriteNewFile records each file it made in a
 * process-wide map, guarded by a mutex, keyed by the path text with a FileId; RemoveCreatedFile
 * deletes only while the name still gives that identity, and RemoveFile and RemoveFileIfExists
 * drop the record.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

namespace {

// Size of the read buffer of TextLineReader and of the stack buffer in ReadFileContent: 64 KiB.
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
    // _read takes an unsigned count and returns an int, so the count is clamped to INT_MAX to keep
    // the returned number representable; a shorter transfer is fine, since every caller loops.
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
    // The message reads like: Cannot open file "a.txt": No such file or directory, with `code`
    // kept as Code().
    throw EInOutError(code, action + " \"" + path + "\": " + std::strerror(code));
}

// Writes all bytes to `fd`; false when not every byte could be written (disk full, quota,
// device error: the file is short, which is what counts).
bool WriteAll(int fd, const void* data, std::size_t count) {
    const auto* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    // A zero count never enters the loop and counts as written. A write interrupted by a signal is
    // retried, and a result of 0 is a failure, so a device that accepts nothing cannot make the
    // loop spin.
    while (done < count) {
        const IoCount n = SysWrite(fd, bytes + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void CloseOrRaise(int fd, const std::string& path) {
    // An EINTR from close is not raised; the descriptor is not closed a second time.
    if (SysClose(fd) != 0 && errno != EINTR) RaiseSystemError(errno, "Cannot close file", path);
}

// Which file a name gave when this process had written it: device and inode (volume serial
// and file index on Windows), with the change time and size, as inode numbers are reused.
struct FileId {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    // Nanoseconds of the inode change time on POSIX; on Windows, the last write time as a FILETIME
    // value.
    std::int64_t changed = 0;
    std::uint64_t size = 0;
    bool operator==(const FileId&) const = default;
};

std::mutex gCreatedMutex;
// Keyed by the path text as given, so two spellings of one file are two separate entries.
std::map<std::string, FileId> gCreated;  // files this process made with WriteNewFile

void RememberCreated(const std::string& path, const FileId& id) {
    const std::lock_guard<std::mutex> hold(gCreatedMutex);
    // A second WriteNewFile to the same path replaces the earlier record.
    gCreated[path] = id;
}

void ForgetCreated(const std::string& path) {
    const std::lock_guard<std::mutex> hold(gCreatedMutex);
    gCreated.erase(path);
}

// A name that is in the way of a new file is at most a few leftovers deep; more means
// another process keeps putting one there.
constexpr int kCreateAttempts = 8;

#ifdef _WIN32

std::string WindowsMessage(DWORD code) {
    char* buffer = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    // FormatMessageA allocated `buffer`, freed below. Without a system text the message becomes,
    // for example, "System error 5". Trailing CR, LF and spaces are trimmed.
    std::string text = length != 0 && buffer != nullptr ? std::string(buffer, length)
                                                        : "System error " + std::to_string(code);
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

[[noreturn]] void RaiseWindowsError(DWORD code, const std::string& action,
                                    const std::string& path) {
    throw EInOutError(static_cast<int>(code),
                      action + " \"" + path + "\": " + WindowsMessage(code));
}

bool IdOf(HANDLE handle, FileId& id) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) return false;
    id.volume = info.dwVolumeSerialNumber;
    // Joins the high and low 32-bit halves into one 64-bit value.
    id.index = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    id.changed =
        static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                  info.ftLastWriteTime.dwLowDateTime);
    id.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    return true;
}

bool IdOf(int fd, FileId& id) {
    // _get_osfhandle gives the HANDLE under the C run time's descriptor.
    return IdOf(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), id);
}

// Opens the entry `path` itself, a link never followed.
HANDLE OpenEntry(const std::string& path) {
    // Only attribute access is asked for. FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened too,
    // and FILE_FLAG_OPEN_REPARSE_POINT opens a link itself.
    return CreateFileA(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Creates `path` new and gives its descriptor; an existing file or link of that name is
// deleted as an entry first (DeleteFile removes a link, not what it points to).
int CreateNewFileDescriptor(const std::string& path) {
    // Every pass counts as an attempt, including one where the entry vanished, so at most
    // kCreateAttempts + 1 creations are tried: the ninth "already exists" raises.
    for (int attempt = 0;; ++attempt) {
        HANDLE handle =
            CreateFileA(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            // From here the CRT descriptor owns the handle, and closing fd closes it; only when
            // the conversion fails is the handle closed directly.
            const int fd =
                _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
            if (fd < 0) {
                CloseHandle(handle);
                RaiseSystemError(errno, "Cannot create file", path);
            }
            return fd;
        }
        const DWORD code = GetLastError();
        if ((code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) ||
            attempt >= kCreateAttempts)
            RaiseWindowsError(code, "Cannot create file", path);
        const DWORD attributes = GetFileAttributesA(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) continue;  // gone meanwhile
        const bool link = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        const bool folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // A real folder is refused. A link to a folder carries both attribute bits and is removed
        // with RemoveDirectoryA, which removes the link only.
        if (folder && !link) RaiseSystemError(EISDIR, "Cannot create file", path);
        // A link to a folder is removed like a folder; either way only the link goes.
        const BOOL removed = folder ? RemoveDirectoryA(path.c_str()) : DeleteFileA(path.c_str());
        // ERROR_FILE_NOT_FOUND means the entry went away meanwhile; the loop then just tries the
        // creation again.
        if (!removed && GetLastError() != ERROR_FILE_NOT_FOUND)
            RaiseWindowsError(GetLastError(), "Cannot delete file", path);
    }
}

bool RemoveIfSame(const std::string& path, const FileId& id) {
    HANDLE handle = OpenEntry(path);
    if (handle == INVALID_HANDLE_VALUE) return false;
    FileId now;
    // If GetFileAttributesA fails it returns INVALID_FILE_ATTRIBUTES, whose reparse bit is set, so
    // the entry counts as not the same. A matching size and write time keep a file that was
    // rewritten since from being deleted.
    const bool same = IdOf(handle, now) && now == id &&
                      (GetFileAttributesA(path.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    CloseHandle(handle);
    // Deletion happens only after the handle is closed.
    return same && DeleteFileA(path.c_str()) != 0;
}

#else

FileId IdOf(const struct stat& info) {
    // Change time in nanoseconds: 5 s and 7 ns give 5000000007.
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec,
            static_cast<std::uint64_t>(info.st_size)};
}

bool IdOf(int fd, FileId& id) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return false;
    id = IdOf(info);
    return true;
}

int CreateNewFileDescriptor(const std::string& path) {
    for (int attempt = 0;; ++attempt) {
        // O_EXCL makes the call fail with EEXIST on any existing entry, so the file is always one
        // this call created.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              kNewFileMode);
        if (fd >= 0) return fd;
        const int code = errno;
        // A retry after EINTR also uses up an attempt.
        if (code == EINTR) continue;
        if (code != EEXIST || attempt >= kCreateAttempts)
            RaiseSystemError(code, "Cannot create file", path);
        struct stat entry {};
        // lstat looks at the entry itself, not at a link's target.
        if (::lstat(path.c_str(), &entry) != 0) {
            if (errno == ENOENT) continue;  // gone meanwhile
            RaiseSystemError(errno, "Cannot create file", path);
        }
        if (S_ISDIR(entry.st_mode)) RaiseSystemError(EISDIR, "Cannot create file", path);
        // Only regular files and links are removed; anything else in the way raises EEXIST.
        if (!S_ISREG(entry.st_mode) && !S_ISLNK(entry.st_mode)) {
            throw EInOutError(EEXIST,
                              "Cannot create file \"" + path +
                                  "\": a device, pipe or socket of that name is in the way");
        }
        // unlink removes the name only: a link goes, never what it points to.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            RaiseSystemError(errno, "Cannot delete file", path);
    }
}

bool RemoveIfSame(const std::string& path, const FileId& id) {
    struct stat entry {};
    // A link or anything other than a regular file at the name is left alone.
    if (::lstat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) return false;
    if (IdOf(entry) != id) return false;
    return ::unlink(path.c_str()) == 0;
}

#endif

}  // namespace

namespace {

// Opens `path` for reading as a regular file of at most `limit` bytes; the descriptor, or
// EInOutError naming why not.
int OpenRegularFile(const std::string& path, std::uint64_t limit) {
    // O_NONBLOCK: opening a named pipe must not wait for a writer; the type check below
    // refuses it. Regular files ignore the flag.
    int fd;
    // The open is retried while a signal interrupts it.
    do {
        fd = SysOpen(path.c_str(), kReadFlags, 0);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) RaiseSystemError(errno, "Cannot open file", path);

    struct stat info {};
    std::string refusal;
    int code = 0;
    // The checks use the descriptor, so type and size are those of the file actually opened, not
    // of whatever the name gives later.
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
        // The close result is ignored; the refusal is what gets reported.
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

// Reads only when the buffer is used up, one read of up to 64 KiB, and returns false at the end of
// the data (a read of 0) or once Close has run. bytesRead_ counts every byte, so a file that grows
// while it is read is still caught.
bool TextLineReader::Fill() {
    if (pos_ < end_) return true;
    if (fd_ < 0) return false;
    for (;;) {
        const IoCount n = SysRead(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) RaiseSystemError(errno, "Cannot read file", path_);
        bytesRead_ += static_cast<std::uint64_t>(n);
        // A file of exactly kMaxFileBytes passes; one byte more, even one read later, raises
        // EFBIG.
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
    // A Ctrl-Z at the read position counts as the end; ReadLine never consumes it, so the end is
    // sticky.
    return !Fill() || buffer_[pos_] == kEndOfFile;
}

std::string TextLineReader::ReadLine() {
    std::string line;
    while (Fill()) {
        const char c = buffer_[pos_];
        if (c == kEndOfFile) break;  // left in place: AtEnd() stays true
        ++pos_;
        if (c == '\n') break;
        // The lookahead for LF may refill the buffer, so a CR LF split across two reads still
        // counts as one line end. "a\r\rb" gives "a", "" and "b".
        if (c == '\r') {
            if (Fill() && buffer_[pos_] == '\n') ++pos_;
            break;
        }
        // Bytes past kMaxLineBytes are still consumed but not kept, so the next call starts at the
        // following line.
        if (line.size() < kMaxLineBytes) line.push_back(c);
    }
    return line;
}

void TextLineReader::Close() {
    if (fd_ < 0) return;
    const int fd = fd_;
    // fd_ is cleared before the close, so even when Close raises, the destructor does not close
    // the descriptor again.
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
        // O_TRUNC empties an existing file, which, unlike in WriteNewFile, is opened as it stands.
        fd = SysOpen(path.c_str(), kWriteFlags, kNewFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) RaiseSystemError(errno, "Cannot create file", path);

    if (!WriteAll(fd, data, count)) {
        SysClose(fd);
        // A short write raises with code 0 and the exact text "Stream write error"; the close
        // result is then ignored.
        throw EInOutError(0, EInOutError::kStreamWriteError);
    }
    CloseOrRaise(fd, path);
}

void WriteNewFile(const std::string& path, const void* data, std::size_t count) {
    const int fd = CreateNewFileDescriptor(path);
    const bool written = WriteAll(fd, data, count);
    FileId id;
    // The identity is taken after writing, so its size and change time are those of the finished
    // contents. When it cannot be read, the file is neither recorded nor removed on failure.
    const bool known = IdOf(fd, id);
    if (!written) {
        // A half-written file of this run is of no use to anyone.
        SysClose(fd);
        // The partial file is deleted only while the name still gives this very file.
        if (known) RemoveIfSame(path, id);
        throw EInOutError(0, EInOutError::kStreamWriteError);
    }
    // The record is made before the close, so it stays even when CloseOrRaise raises.
    if (known) RememberCreated(path, id);
    CloseOrRaise(fd, path);
}

bool RemoveCreatedFile(const std::string& path) noexcept {
    try {
        FileId id;
        {
            const std::lock_guard<std::mutex> hold(gCreatedMutex);
            const auto found = gCreated.find(path);
            // The record is erased before the removal is tried, so a later call for the same path
            // returns false even if this deletion fails.
            if (found == gCreated.end()) return false;
            id = found->second;
            gCreated.erase(found);
        }
        return RemoveIfSame(path, id);
    } catch (...) {
        return false;
    }
}

void RemoveFile(const std::string& path) {
    if (SysUnlink(path.c_str()) != 0) RaiseSystemError(errno, "Cannot delete file", path);
    // The record is dropped only after a successful delete; a raised failure leaves it.
    ForgetCreated(path);
}

void RemoveFileIfExists(const std::string& path) {
    // A missing file (ENOENT) counts as removed, and its record is dropped as well.
    if (SysUnlink(path.c_str()) != 0 && errno != ENOENT) {
        RaiseSystemError(errno, "Cannot delete file", path);
    }
    ForgetCreated(path);
}

std::string ReadFileContent(const std::string& path) {
    // Same limit as TextLineReader, so both read paths accept the same files.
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
        // The check comes before the append, so content never exceeds the limit; exactly `limit`
        // bytes are accepted.
        if (content.size() + static_cast<std::size_t>(n) > limit) {
            SysClose(fd);
            throw EInOutError(EFBIG, "Cannot read file \"" + path + "\": it grew past " +
                                         std::to_string(limit) + " bytes");
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    // As in CloseOrRaise, EINTR from close is not raised.
    if (SysClose(fd) != 0 && errno != EINTR) RaiseSystemError(errno, "Cannot close file", path);
    return content;
}

bool MakePrivateFolder(std::string& pattern) {
    // The pattern must end in six X characters; "tmp" is refused with EINVAL and nothing is made.
    if (pattern.size() < 6 || pattern.compare(pattern.size() - 6, 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return false;
    }
#ifdef _WIN32
    std::random_device random;
    static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    // Up to 100 names are tried, each tail made of six characters drawn from the 36 in kDigits. A
    // name that exists leads to another try, any other failure is reported as EACCES, and 100
    // collisions end with EEXIST.
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = pattern.size() - 6; i < pattern.size(); ++i)
            pattern[i] = kDigits[random() % (sizeof kDigits - 1)];
        if (CreateDirectoryA(pattern.c_str(), nullptr)) return true;
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            errno = EACCES;
            return false;
        }
    }
    errno = EEXIST;
    return false;
#else
    // mkdtemp rewrites the X characters in place, through the writable data() of the string, and
    // creates the folder with mode 0700.
    return ::mkdtemp(pattern.data()) != nullptr;
#endif
}
