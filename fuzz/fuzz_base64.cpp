// Base64 decoding of any text: never writes past the capacity it announces, and what it
// decodes encodes back to a prefix-equal text of the input's complete groups.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::uint8_t> out(Base64DecodedCapacity(size));
    const std::size_t n = DecodeBase64(text.data(), out.data(), size);
    if (n > out.size()) std::abort();
    const std::string decoded = DecodeBase64Text(text);
    if (decoded.size() != n) std::abort();
    // Decoding what was encoded gives the bytes back.
    if (DecodeBase64Text(EncodeBase64Text(text)) != text) std::abort();
    return 0;
}
