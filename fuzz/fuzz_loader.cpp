// The firmware loader on any file. The first byte chooses the layer: odd, the rest is the
// ".pex" text itself; even, the rest is record texts (one a line), encrypted as a writer
// would, so that the record checks and the image writes are reached. The image stays within
// its bounds and a successful load is padded to whole blocks.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "firmware/firmware_loader.h"
#include "firmware/pex_writer.h"
#include "platform/file_io.h"

namespace {

const std::string& Folder() {
    static const std::string folder = [] {
        std::string pattern = "/tmp/quenmar-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        return pattern + "/";
    }();
    return folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string pex;
    if (data[0] % 2 == 1) {
        pex = rest;
    } else {
        std::vector<std::string> records;
        std::size_t from = 0;
        while (from < rest.size()) {
            std::size_t end = rest.find('\n', from);
            if (end == std::string::npos) end = rest.size();
            records.push_back(rest.substr(from, end - from));
            from = end + 1;
        }
        pex = EncodePexText(records, "k7p3&");
    }
    const std::string file = Folder() + "in.pex";
    WriteFileBytes(file, pex.data(), pex.size());

    static std::vector<std::uint8_t> image(kImageCapacity);
    std::int64_t imageSize = -1;
    Rc4LineCipher cipher("k7p3&");
    FirmwareLoadReport report;
    const bool ok = LoadFirmwareFile(file, Folder(), cipher, image.data(), imageSize, {}, &report);
    if (imageSize < 0 || imageSize > 65792) std::abort();
    if (ok && imageSize % kImageBlockSize != 0) std::abort();
    if (!ok && report.failedLine == 0) std::abort();
    (void)UnsafeImageCause(report, imageSize);
    return 0;
}
