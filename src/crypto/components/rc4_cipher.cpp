/*
 * Adapts the Rc4 engine to the TCipher component model. The base does the size checks and the
 * keyed flag; this class turns bits into key bytes, refuses to crypt while unkeyed, and wipes the
 * tables on construction, destruction and Wipe. Encryption and decryption share one path, since
 * RC4 is an XOR stream.
 */
#include "crypto/components/rc4_cipher.h"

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
    // Only whole bytes are used: 12 bits give 1 key byte and the remaining 4 bits are ignored.
    const std::size_t keyBytes = keyBits / 8;
    if (keyBytes == 0) {
        // 4 bits: the schedule would have no byte to repeat.
        Wipe();
        throw ECipherError(ECipherError::kInvalidKeySize);
    }
    rc4_.Key(key, keyBytes);
}

void TRc4Cipher::Wipe() {
    rc4_.Wipe();
    TCipher::Wipe();
}

void TRc4Cipher::Rewind() {
    // There is no keyed check here, so on a wiped cipher this copies the 0xFF-filled saved table.
    rc4_.Rewind();
}

void TRc4Cipher::EncryptBytes(const std::uint8_t* input, std::uint8_t* output, std::size_t count) {
    Crypt(input, output, count);
}

void TRc4Cipher::DecryptBytes(const std::uint8_t* input, std::uint8_t* output, std::size_t count) {
    Crypt(input, output, count);
}

void TRc4Cipher::Crypt(const std::uint8_t* input, std::uint8_t* output, std::size_t count) {
    // The check comes before any table access, so an unkeyed call leaves both tables untouched.
    if (!Keyed()) throw ECipherError(ECipherError::kNotInitialized);
    rc4_.Crypt(input, output, count);
}
