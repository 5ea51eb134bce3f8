// The firmware loader: turns a ".pex" file into the padded firmware image.
//
// The file holds one encrypted Intel HEX record per line (Base64 of RC4, one cipher
// call per line on a freshly keyed cipher). Each line is decrypted, checked (format,
// length, checksum), and data records (type 00) are copied into the image at their
// 16-bit address; later lines win where records overlap, gaps keep what the buffer
// held. Other record types are checked and ignored, an end-of-file record included.
// The image is then padded with 0xFF to a whole number of 128-byte blocks.
//
// Runs on the calling thread from start to end; nothing is locked. Not reentrant for
// one image or one cipher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "crypto/line_cipher.h"
#include "firmware/hex_record.h"
#include "platform/file_io.h"

// The image buffer the caller owns: 1 MiB, indexed by device address.
constexpr std::size_t kImageCapacity = 1048576;
// The image is padded to a multiple of this many bytes (one XMODEM block).
constexpr std::int64_t kImageBlockSize = 128;
// Name of the temporary image file written into the working folder.
constexpr const char* kDataBinName = "data.bin";

// What a load saw beyond its result, for the callers that must not flash a file that is
// cut short or meant for addresses the image cannot hold.
struct FirmwareLoadReport {
    int linesRead = 0;           // lines read before the reading stopped
    int failedLine = 0;          // the line whose check failed; 0 when every line passed
    bool endRecordRead = false;  // an end-of-file record (01) was among the lines read
    // The image takes the 16-bit address field alone, so data under one upper address (02 or
    // 04, zero or not) load as they are, but data under two different ones would land on the
    // same image bytes. The extended address record that set the second upper address under
    // which data follow; 0 when all data sit under one.
    int secondUpperAddressLine = 0;
};

// Why a file whose records all passed must still not be flashed; empty when nothing is
// wrong. In this order: "Data under a second upper address in line N", "No end-of-file
// record: the file is incomplete", "No data records: the image is empty" (`imageSize` is 0).
std::string UnsafeImageCause(const FirmwareLoadReport& report, std::int64_t imageSize);

// A hint for a failed load whose first line already failed: the usual cause is the wrong
// passphrase, since a damaged file mostly fails further down. Empty for any other load.
std::string FirstLineFailureHint(const FirmwareLoadReport& report);

struct FirmwareLoadIo {
    // One log line, e.g. "> BufferSize :  256". May be empty.
    std::function<void(const std::string&)> log;
    // Called while WorkDir + "data.bin" holds the padded image (ImageSize bytes); it
    // must release the file before it returns. May be empty.
    std::function<void(const std::string& dataBinPath)> showImage;
};

// Runs the whole load of `fileName`.
//  - `workDir` is the working folder and ends with a path separator; "data.bin" is
//    created new in it (WriteNewFile: an entry of that name, a link included, is replaced,
//    never written through) after all records passed and deleted before returning.
//  - `cipher` must be keyed and not used since (the loader neither keys nor rewinds
//    it). After a successful load it is wiped; an unkeyed cipher raises ECipherError
//    "Cipher not initialized" on the first line.
//  - `image` points to kImageCapacity bytes owned by the caller. Only bytes 0 to
//    65,791 can be written; a load never clears it, so bytes no record writes keep
//    their earlier content.
//  - `imageSize` is set to 0 first, then tracks the highest end (address + count) of
//    the data records; on success it is padded to a multiple of 128 (0 to 65,792).
// Returns true when the image is complete and padded; false when a record check failed
// (reading stops after the failing line; the image and size keep what was read, no size
// lines are logged, the cipher is not wiped, a leftover "data.bin" is deleted).
// File system errors raise EInOutError ("Stream write error" for a short write); so does a
// file that is not a regular file of at most 64 MiB (TextLineReader).
// `report`, when given, is filled whatever the result (until an exception).
bool LoadFirmwareFile(const std::string& fileName, const std::string& workDir, ILineCipher& cipher,
                      std::uint8_t* image, std::int64_t& imageSize, const FirmwareLoadIo& io,
                      FirmwareLoadReport* report = nullptr);
