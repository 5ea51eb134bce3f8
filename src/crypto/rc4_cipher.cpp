/*
 * TRc4Cipher with the RC4 tables held directly in the class. The base checks the key size and sets
 * the keyed flag, the key schedule fills state_ and copies it to saved_, and each Crypt call runs
 * the keystream with indices starting at zero on the permutation the previous call left. Rewind
 * copies saved_ back, and Wipe fills both tables with 0xFF before clearing the base flag.
 */
#include "crypto/rc4_cipher.h"

#include <utility>

#include "crypto/secure_wipe.h"

TRc4Cipher::TRc4Cipher(QObject* owner) : TCipher(owner) {
    TRc4Cipher::Wipe();
}

// Always wiped, keyed or not: the tables are the key material.
TRc4Cipher::~TRc4Cipher() {
    TRc4Cipher::Wipe();
}

int TRc4Cipher::GetId() const {
    return kId;
}
std::string TRc4Cipher::GetAlgorithm() const {
    return kAlgorithm;
}
int TRc4Cipher::GetMaxKeySize() const {
    return kMaxKeySize;
}

void TRc4Cipher::InitKey(const std::uint8_t* key, std::size_t keyBits, const void* iv) {
    TCipher::InitKey(key, keyBits, iv);
    // 12 bits give 1 byte. 4 bits give 0 bytes and are refused here, after the base has accepted
    // them.
    const std::size_t keyBytes = keyBits / 8;
    if (keyBytes == 0) {
        // 4 bits: the schedule would have no byte to repeat.
        Wipe();
        throw ECipherError(ECipherError::kInvalidKeySize);
    }
    for (std::size_t i = 0; i < state_.size(); ++i) state_[i] = static_cast<std::uint8_t>(i);
    unsigned j = 0;
    for (std::size_t i = 0; i < state_.size(); ++i) {
        // Each key byte is used in turn, repeating: with 32 bytes, i = 33 uses key[1].
        j = (j + state_[i] + key[i % keyBytes]) & 0xFF;
        std::swap(state_[i], state_[j]);
    }
    saved_ = state_;
}

void TRc4Cipher::Wipe() {
    SecureWipe(state_.data(), state_.size(), 0xFF);
    SecureWipe(saved_.data(), saved_.size(), 0xFF);
    // Runs last, so Keyed turns false only after both tables are overwritten.
    TCipher::Wipe();
}

void TRc4Cipher::Rewind() {
    state_ = saved_;
}

void TRc4Cipher::EncryptBytes(const std::uint8_t* input, std::uint8_t* output, std::size_t count) {
    Crypt(input, output, count);
}

void TRc4Cipher::DecryptBytes(const std::uint8_t* input, std::uint8_t* output, std::size_t count) {
    Crypt(input, output, count);
}

void TRc4Cipher::Crypt(const std::uint8_t* input, std::uint8_t* output, std::size_t count) {
    // Checked first, so an unkeyed call changes nothing, even with a count of 0.
    if (!Keyed()) throw ECipherError(ECipherError::kNotInitialized);
    // Fresh indices on every call; only the permutation carries over.
    unsigned i = 0;
    unsigned j = 0;
    for (std::size_t n = 0; n < count; ++n) {
        i = (i + 1) & 0xFF;
        const std::uint8_t t = state_[i];
        j = (j + t) & 0xFF;
        state_[i] = state_[j];
        state_[j] = t;
        // Output may share the input buffer, since each input byte is read before its output slot
        // is written.
        output[n] = input[n] ^ state_[(t + state_[i]) & 0xFF];
    }
}
