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
class TextLineReader {
  public:
    static constexpr char kEndOfFile = 0x1A;  // Ctrl-Z

    // Opens `path` for reading; raises EInOutError when it cannot.
    explicit TextLineReader(const std::string& path);
    ~TextLineReader();  // closes quietly if Close was not called
    TextLineReader(const TextLineReader&) = delete;
    TextLineReader& operator=(const TextLineReader&) = delete;

    // True when no line is left: at the end of the data or at a Ctrl-Z.
    bool AtEnd();
    // The next line without its end; the empty text when AtEnd().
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
};

// All lines of a text file, by the rules of TextLineReader.
std::vector<std::string> ReadTextLines(const std::string& path);

// Creates `path` (or empties an existing file) and writes `count` bytes to it, then
// closes it. Raises EInOutError: the system's reason for create/close failures, and
// "Stream write error" when not every byte could be written.
void WriteFileBytes(const std::string& path, const void* data, std::size_t count);

// Deletes `path`; raises EInOutError when it cannot (a missing file included).
void RemoveFile(const std::string& path);

// Deletes `path` when it exists; a missing file is no error. Other failures raise.
void RemoveFileIfExists(const std::string& path);
