// Exceptions of the cipher and hash components. They carry a message text only, and
// the texts are fixed (see the constants): never key material, never a passphrase.
#pragma once

#include <stdexcept>
#include <string>

// Raised by ciphers: kInvalidKeySize, kHashDigestFailure, kNotInitialized.
class ECipherError : public std::runtime_error {
  public:
    static constexpr const char* kInvalidKeySize = "Invalid key size";
    static constexpr const char* kHashDigestFailure =
        "Unable to allocate sufficient memory for hash digest";
    static constexpr const char* kNotInitialized = "Cipher not initialized";

    explicit ECipherError(const std::string& message) : std::runtime_error(message) {}
};

// Raised by hashes: kNotInitialized when fed or finished before Start.
class EHashError : public std::runtime_error {
  public:
    static constexpr const char* kNotInitialized = "Hash not initialized";

    explicit EHashError(const std::string& message) : std::runtime_error(message) {}
};
