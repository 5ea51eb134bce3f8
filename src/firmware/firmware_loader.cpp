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

// The upper address bits an extended address record sets, as an offset in bytes.
std::uint32_t UpperAddressOf(const RecordCheck& check) {
    std::uint32_t value = 0;
    for (int i = 0; i < check.count && i < 2; ++i) value = value << 8 | check.Data()[i];
    return check.type == kRecordTypeExtendedSegment ? value << 4 : value << 16;
}

// What the load tracks about upper addresses while it reads.
struct UpperAddressState {
    std::uint32_t current = 0;  // the upper address in force
    int currentLine = 0;        // the line that set it; 0 for the start of the file
    bool dataSeen = false;      // a data record has been read under `data`
    std::uint32_t data = 0;     // the upper address of the first data record
};

void NoteRecord(const RecordCheck& check, int lineNumber, UpperAddressState& upper,
                FirmwareLoadReport& report) {
    if (check.Failed()) return;
    if (check.type == kRecordTypeEndOfFile) report.endRecordRead = true;
    if (check.type == kRecordTypeExtendedSegment || check.type == kRecordTypeExtendedLinear) {
        const std::uint32_t value = UpperAddressOf(check);
        if (value != upper.current) {
            upper.current = value;
            upper.currentLine = lineNumber;
        }
    } else if (check.type == kRecordTypeData) {
        if (!upper.dataSeen) {
            upper.dataSeen = true;
            upper.data = upper.current;
        } else if (upper.current != upper.data && report.secondUpperAddressLine == 0) {
            // Line 0 cannot happen here: the start's upper address 0 differs from the
            // data's only after a record changed it.
            report.secondUpperAddressLine = upper.currentLine;
        }
    }
}

// Runs the checks on one line and applies its record. Returns false when a check
// failed; each failed check logs its own line.
bool ApplyRecordLine(const std::string& text, int lineNumber, std::uint8_t* image,
                     std::int64_t& imageSize, const FirmwareLoadIo& io, UpperAddressState& upper,
                     FirmwareLoadReport& report) {
    const RecordCheck check = CheckRecordText(text);
    NoteRecord(check, lineNumber, upper, report);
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
    if (report.secondUpperAddressLine != 0)
        return "Data under a second upper address in line " +
               std::to_string(report.secondUpperAddressLine);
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
    UpperAddressState upper;
    while (!failed && !file.AtEnd()) {
        const std::string text = cipher.DecryptText(file.ReadLine());
        ++lineNumber;
        failed = !ApplyRecordLine(text, lineNumber, image, imageSize, io, upper, report);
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
        // Made new, so a link left in its place never takes the image elsewhere.
        WriteNewFile(dataBinPath, image, static_cast<std::size_t>(imageSize));
        if (io.showImage) io.showImage(dataBinPath);
        file.Close();
        RemoveFile(dataBinPath);
    } catch (...) {
        // Do not leave a stray image file in the working folder; the original error is
        // the one the caller needs to see.
        RemoveCreatedFile(dataBinPath);
        throw;
    }
    cipher.Wipe();
    return true;
}
