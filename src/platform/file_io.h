// File access for the loader and its tools. Every failure is an exception (EInOutError)
// whose message names the file and gives the system's reason, except a short write,
// which reports exactly "Stream write error". Not thread-safe per object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A failed open, read, write, close or delete. `Code()` is the errno value, or 0 for
// a short write.
class EInOutError : public std::runtime_error {
  public:
    static constexpr const char* kStreamWriteError = "Stream write error";

    EInOutError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
    int Code() const { return code_; }

  private:
    int code_;
};

// Reads a byte file as text lines. A line ends at CR LF, LF alone or CR alone; the last
// line needs no end. A Ctrl-Z byte (0x1A) ends the file where it stands: text before it
// on its line is the last line and nothing after it is returned. Lines are returned
// without their ends, byte for byte (no character set conversion).
// Memory stays bounded whatever the file holds: only regular files of at most
// kMaxFileBytes are read, and a line keeps at most kMaxLineBytes bytes.
class TextLineReader {
  public:
    static constexpr char kEndOfFile = 0x1A;  // Ctrl-Z
    // Largest file read, in bytes (64 MiB, the download's cap as well).
    static constexpr std::uint64_t kMaxFileBytes = std::uint64_t{64} * 1024 * 1024;
    // Bytes of a line that are kept; the rest of a longer line is skipped. A ".pex" line is
    // at most 696 characters, so a cut line is one that fails its checks anyway. A multiple
    // of 4, so a cut Base64 line decodes to a prefix of the whole line's bytes.
    static constexpr std::size_t kMaxLineBytes = 4096;

    // Opens `path` for reading without ever blocking (a named pipe with no writer included).
    // Raises EInOutError when it cannot, and when `path` is not a regular file (a folder:
    // Code() EISDIR; a device, pipe or socket: EINVAL) or holds more than kMaxFileBytes
    // (EFBIG). A file that grows past kMaxFileBytes while it is read raises EFBIG then.
    explicit TextLineReader(const std::string& path);
    ~TextLineReader();  // closes quietly if Close was not called
    TextLineReader(const TextLineReader&) = delete;
    TextLineReader& operator=(const TextLineReader&) = delete;

    // True when no line is left: at the end of the data or at a Ctrl-Z.
    bool AtEnd();
    // The next line without its end, cut to kMaxLineBytes; the empty text when AtEnd().
    std::string ReadLine();
    // Closes the file; raises EInOutError when the system reports a failure.
    void Close();

  private:
    // Makes sure a byte is buffered; false at the end of the data.
    bool Fill();

    std::string path_;
    int fd_ = -1;
    std::vector<char> buffer_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::uint64_t bytesRead_ = 0;
};

// The whole content of a file, byte for byte (no line ends or Ctrl-Z looked at), under the
// rules of TextLineReader's open: only a regular file of at most kMaxFileBytes; EInOutError
// otherwise, and for a failed read. A signature is checked over exactly these bytes.
std::string ReadFileContent(const std::string& path);

// All lines of a text file, by the rules of TextLineReader.
std::vector<std::string> ReadTextLines(const std::string& path);

// Creates `path` (or empties an existing file) and writes `count` bytes to it, then
// closes it. Raises EInOutError: the system's reason for create/close failures, and
// "Stream write error" when not every byte could be written.
void WriteFileBytes(const std::string& path, const void* data, std::size_t count);

// Files of the working folder, which must never reach a file outside it.
// Creates `path` as a new file and writes `count` bytes to it. The file is always made new
// (O_CREAT | O_EXCL | O_NOFOLLOW; CREATE_NEW with FILE_FLAG_OPEN_REPARSE_POINT on Windows), so
// nothing is ever written through an existing link: an entry of that name that is a file or a
// link (a leftover of an earlier run) is removed as an entry first, never followed; a folder or
// other special file in the way is refused (EISDIR / EEXIST). The file is remembered as made
// by this process, for RemoveCreatedFile. Errors as for WriteFileBytes.
void WriteNewFile(const std::string& path, const void* data, std::size_t count);

// Deletes `path` only when this process made it with WriteNewFile and the name still gives
// that very file (a file or link put in its place since is left alone). True when it was
// deleted. Never throws.
bool RemoveCreatedFile(const std::string& path) noexcept;

// Deletes `path`; raises EInOutError when it cannot (a missing file included).
void RemoveFile(const std::string& path);

// Deletes `path` when it exists; a missing file is no error. Other failures raise.
void RemoveFileIfExists(const std::string& path);

// Makes a new folder only this user may use from `pattern`, a path ending in "XXXXXX" that are
// replaced to make it unique (mkdtemp's rule). On Linux the folder has mode 0700; on Windows it
// is meant for %TEMP%, whose access list already keeps other users out. Returns false (errno
// set) when no folder could be made; `pattern` then holds the last name tried.
bool MakePrivateFolder(std::string& pattern);
