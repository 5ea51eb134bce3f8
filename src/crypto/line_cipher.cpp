/*
 * Rc4LineCipher is keyed from a passphrase: SHA-256 of the passphrase gives 32 bytes, those bytes
 * key Rc4 directly, and then the digest is wiped. Text passes through Base64 around an in-place
 * Crypt, and the keyed flag guards every Crypt until Wipe.
 */
#include "crypto/line_cipher.h"

#include <array>

#include "crypto/base64.h"
#include "crypto/errors.h"
#include "crypto/secure_wipe.h"
#include "crypto/sha256.h"

Rc4LineCipher::Rc4LineCipher(const std::string& passphrase) {
    std::array<std::uint8_t, Sha256::kDigestBytes> digest;
    Sha256 sha;
    sha.Start();
    sha.Feed(reinterpret_cast<const std::uint8_t*>(passphrase.data()), passphrase.size());
    sha.Finish(digest.data());
    // All 32 digest bytes form the key, the same 256 bits that min(2048, 256) gives in
    // InitFromPassphrase.
    rc4_.Key(digest.data(), digest.size());
    SecureWipe(digest.data(), digest.size(), 0xFF);
    keyed_ = true;
}

std::string Rc4LineCipher::EncryptText(const std::string& text) {
    // Works on a copy so the caller's text is unchanged; Crypt then runs in place on the copy.
    std::string bytes = text;
    Crypt(bytes);
    return EncodeBase64Text(bytes);
}

std::string Rc4LineCipher::DecryptText(const std::string& text) {
    std::string bytes = DecodeBase64Text(text);
    Crypt(bytes);
    return bytes;
}

void Rc4LineCipher::Wipe() {
    rc4_.Wipe();
    keyed_ = false;
}

void Rc4LineCipher::Crypt(std::string& bytes) {
    // An empty string passes this check and comes back empty, while a wiped cipher raises.
    if (!keyed_) throw ECipherError(ECipherError::kNotInitialized);
    auto* data = reinterpret_cast<std::uint8_t*>(bytes.data());
    rc4_.Crypt(data, data, bytes.size());
}
