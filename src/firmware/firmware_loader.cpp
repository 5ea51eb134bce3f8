#include "firmware/firmware_loader.h"

#include <algorithm>
#include <stdexcept>

namespace {

constexpr std::uint8_t kPadByte = 0xFF;

void Log(const FirmwareLoadIo& io, const std::string& line) {
    if (io.log) io.log(line);
}

// Runs the checks on one line and applies its record. Returns false when a check
// failed; each failed check logs its own line.
bool ApplyRecordLine(const std::string& text, int lineNumber, std::uint8_t* image,
                     std::int64_t& imageSize, const FirmwareLoadIo& io) {
    const RecordCheck check = CheckRecordText(text);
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

bool LoadFirmwareFile(const std::string& fileName, const std::string& workDir, ILineCipher& cipher,
                      std::uint8_t* image, std::int64_t& imageSize, const FirmwareLoadIo& io) {
    if (image == nullptr) throw std::invalid_argument("LoadFirmwareFile: no image buffer");

    TextLineReader file(fileName);
    imageSize = 0;
    Log(io, "> Loading file :  " + fileName);

    int lineNumber = 0;
    bool failed = false;
    while (!failed && !file.AtEnd()) {
        const std::string text = cipher.DecryptText(file.ReadLine());
        ++lineNumber;
        failed = !ApplyRecordLine(text, lineNumber, image, imageSize, io);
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
