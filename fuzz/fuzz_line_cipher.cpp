// The line decryption of any line, on a cipher that runs on from line to line as the loader's
// does; and encryption followed by decryption gives the text back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crypto/line_cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    Rc4LineCipher reader("k7p3&");
    std::size_t from = 0;
    while (from <= input.size()) {
        std::size_t end = input.find('\n', from);
        if (end == std::string::npos) end = input.size();
        (void)reader.DecryptText(input.substr(from, end - from));
        from = end + 1;
    }
    Rc4LineCipher writer("fuzz");
    Rc4LineCipher back("fuzz");
    if (back.DecryptText(writer.EncryptText(input)) != input) std::abort();
    return 0;
}
