#include "firmware/firmware_loader.h"

#include <algorithm>
#include <stdexcept>

namespace {

constexpr std::uint8_t kPadByte = 0xFF;
constexpr std::uint8_t kRecordTypeEndOfFile = 0x01;
constexpr std::uint8_t kRecordTypeExtendedSegment = 0x02;
constexpr std::uint8_t kRecordTypeExtendedLinear = 0x04;

void Log(const FirmwareLoadIo& io, const std::string& line) {
    if (io.log) io.log(line);
}

void NoteRecord(const RecordCheck& check, int lineNumber, FirmwareLoadReport& report) {
    if (check.Failed()) return;
    if (check.type == kRecordTypeEndOfFile) report.endRecordRead = true;
    if (check.type == kRecordTypeExtendedSegment || check.type == kRecordTypeExtendedLinear) {
        // The image takes the 16-bit address field alone, so any upper address bits would
        // fold data meant for above 64 KiB onto the start of the image.
        const bool nonZero = std::any_of(check.Data(), check.Data() + check.count,
                                         [](std::uint8_t b) { return b != 0; });
        if (nonZero && report.extendedAddressLine == 0) report.extendedAddressLine = lineNumber;
    }
}

// Runs the checks on one line and applies its record. Returns false when a check
// failed; each failed check logs its own line.
bool ApplyRecordLine(const std::string& text, int lineNumber, std::uint8_t* image,
                     std::int64_t& imageSize, const FirmwareLoadIo& io,
                     FirmwareLoadReport& report) {
    const RecordCheck check = CheckRecordText(text);
    NoteRecord(check, lineNumber, report);
    const std::string where = std::to_string(lineNumber);
    if (check.formatError) Log(io, "> Format error in .hex file, line " + where);
    if (check.lengthError) Log(io, "> Line length error in .hex file, line " + where);
    if (check.checksumError) Log(io, "> CheckSum error in .hex file, line " + where);

    // A failing line's data still land in the image, as long as the line holds them.
    if (check.complete && check.type == kRecordTypeData) {
        std::copy_n(check.Data(), check.count, image + check.address);
        const std::int64_t end = std::int64_t{check.address} + check.count;
        imageSize = std::max(imageSize, end);
    }
    return !check.Failed();
}

}  // namespace

std::string UnsafeImageCause(const FirmwareLoadReport& report, std::int64_t imageSize) {
    if (report.extendedAddressLine != 0)
        return "Address beyond 64 KiB in line " + std::to_string(report.extendedAddressLine);
    if (!report.endRecordRead) return "No end-of-file record: the file is incomplete";
    // An image of nothing would "update" the device with nothing.
    if (imageSize == 0) return "No data records: the image is empty";
    return {};
}

std::string FirstLineFailureHint(const FirmwareLoadReport& report) {
    if (report.failedLine != 1) return {};
    return "Line 1 fails its checks: the file is damaged or was made with another passphrase";
}

bool LoadFirmwareFile(const std::string& fileName, const std::string& workDir, ILineCipher& cipher,
                      std::uint8_t* image, std::int64_t& imageSize, const FirmwareLoadIo& io,
                      FirmwareLoadReport* reportOut) {
    if (image == nullptr) throw std::invalid_argument("LoadFirmwareFile: no image buffer");
    FirmwareLoadReport ignored;
    FirmwareLoadReport& report = reportOut != nullptr ? *reportOut : ignored;
    report = {};

    TextLineReader file(fileName);
    imageSize = 0;
    Log(io, "> Loading file :  " + fileName);

    int lineNumber = 0;
    bool failed = false;
    while (!failed && !file.AtEnd()) {
        const std::string text = cipher.DecryptText(file.ReadLine());
        ++lineNumber;
        failed = !ApplyRecordLine(text, lineNumber, image, imageSize, io, report);
        report.linesRead = lineNumber;
        if (failed) report.failedLine = lineNumber;
    }

    const std::string dataBinPath = workDir + kDataBinName;
    if (failed) {
        file.Close();
        RemoveFileIfExists(dataBinPath);
        return false;
    }

    std::int64_t packets = imageSize / kImageBlockSize;
    std::int64_t fill = 0;
    if (packets * kImageBlockSize < imageSize) {
        ++packets;
        fill = packets * kImageBlockSize - imageSize;
    }
    std::fill_n(image + imageSize, fill, kPadByte);
    imageSize += fill;

    Log(io, "> BufferSize :  " + std::to_string(imageSize));
    Log(io, "> PacketsNumber :  " + std::to_string(packets));
    Log(io, "> Add FF :  " + std::to_string(fill));

    try {
        WriteFileBytes(dataBinPath, image, static_cast<std::size_t>(imageSize));
        if (io.showImage) io.showImage(dataBinPath);
        file.Close();
        RemoveFile(dataBinPath);
    } catch (...) {
        // Do not leave a stray image file in the working folder; the original error is
        // the one the caller needs to see.
        try {
            RemoveFileIfExists(dataBinPath);
        } catch (...) {
        }
        throw;
    }
    cipher.Wipe();
    return true;
}
