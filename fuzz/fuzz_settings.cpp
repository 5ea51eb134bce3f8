// The settings text, whatever the file holds: never reads past it, and a value it gives is
// no longer than the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const SettingsText read = ParseSettingsText(std::string_view(reinterpret_cast<const char*>(data), size));
    if (read.passphrase && read.passphrase->size() > size) std::abort();
    if (read.serverHost && read.serverHost->size() > size) std::abort();
    if (read.badLine < 0) std::abort();
    return 0;
}
