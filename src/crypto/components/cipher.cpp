/*
 * Base cipher behaviour for the component model: it tracks only the keyed flag, checks key sizes,
 * and builds text encryption, Base64 and passphrase keying on top of the virtual byte operations
 * that concrete classes supply. InitKey and InitFromPassphrase both wipe first when the cipher is
 * keyed, so a failed re-key never leaves an old key active. InitFromPassphrase hashes the
 * passphrase with a hash created from a class reference and hands the digest to the virtual
 * InitKey, so a subclass sees one key path whichever way it is keyed.
 */
#include "crypto/components/cipher.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "crypto/base64.h"
#include "crypto/secure_wipe.h"

TCipher::TCipher(QObject* owner) : QObject(owner) {
    // The qualified call runs the base version directly, and that version only clears the keyed
    // flag.
    TCipher::Wipe();
}

TCipher::~TCipher() = default;

int TCipher::GetId() const {
    return -1;
}
std::string TCipher::GetAlgorithm() const {
    return {};
}
int TCipher::GetMaxKeySize() const {
    return -1;
}

void TCipher::InitKey(const std::uint8_t*, std::size_t keyBits, const void*) {
    if (Keyed()) Wipe();
    const long long maxBits = GetMaxKeySize();
    // The base GetMaxKeySize answers -1, so every size fails on the base class. With a 2048-bit
    // maximum, 256 and 4 pass while 6 and 4096 fail. The comparison is done in long long so a
    // negative maximum is not turned into a huge unsigned value.
    if (keyBits == 0 || keyBits % 4 != 0 || static_cast<long long>(keyBits) > maxBits) {
        throw ECipherError(ECipherError::kInvalidKeySize);
    }
    SetKeyed(true);
}

void TCipher::Wipe() {
    SetKeyed(false);
}
void TCipher::Rewind() {}
void TCipher::EncryptBytes(const std::uint8_t*, std::uint8_t*, std::size_t) {}
void TCipher::DecryptBytes(const std::uint8_t*, std::uint8_t*, std::size_t) {}

std::string TCipher::EncryptText(const std::string& text) {
    // The output is the same size as the input, because the bytes are encrypted one for one before
    // the Base64 encoding.
    std::string cipherText(text.size(), '\0');
    EncryptBytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                 reinterpret_cast<std::uint8_t*>(cipherText.data()), text.size());
    return EncodeBase64Text(cipherText);
}

std::string TCipher::DecryptText(const std::string& text) {
    std::string plain = DecodeBase64Text(text);
    auto* bytes = reinterpret_cast<std::uint8_t*>(plain.data());
    // Decrypts in place, with input and output the same buffer.
    DecryptBytes(bytes, bytes, plain.size());
    return plain;
}

namespace {

// The digest is key material: it is filled with 0xFF before its memory goes back,
// whichever way InitFromPassphrase leaves.
class DigestBuffer {
  public:
    explicit DigestBuffer(std::size_t size) : bytes_(size) {}
    ~DigestBuffer() { SecureWipe(bytes_.data(), bytes_.size(), 0xFF); }
    DigestBuffer(const DigestBuffer&) = delete;
    DigestBuffer& operator=(const DigestBuffer&) = delete;
    std::uint8_t* data() { return bytes_.data(); }

  private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace

void TCipher::InitFromPassphrase(const std::string& passphrase, const THashClass& hashClass) {
    if (Keyed()) Wipe();
    try {
        if (hashClass.hashSize <= 0 || hashClass.create == nullptr) {
            throw ECipherError(ECipherError::kHashDigestFailure);
        }
        std::unique_ptr<THash> hash = hashClass.create(this);
        if (!hash) throw ECipherError(ECipherError::kHashDigestFailure);
        // Sized for whichever of the class value and the instance is larger, so a class
        // reference that understates its digest cannot make Finish write past the end.
        const int digestBits = std::max(hashClass.hashSize, hash->HashSize());
        // Rounds bits up to whole bytes, so 256 bits give 32 bytes.
        DigestBuffer digest((static_cast<std::size_t>(digestBits) + 7) / 8);
        hash->Start();
        hash->FeedText(passphrase);
        hash->Finish(digest.data());
        hash.reset();
        const int maxKey = GetMaxKeySize();
        // The key is the smaller of the cipher maximum and the class digest size. RC4 (2048) with
        // SHA-256 (256) gives 256 bits, which is the first 32 digest bytes. A cipher that answers
        // -1 gives -1, which the next line refuses.
        const int keyBits = maxKey < hashClass.hashSize ? maxKey : hashClass.hashSize;
        if (keyBits < 0) throw ECipherError(ECipherError::kInvalidKeySize);
        InitKey(digest.data(), static_cast<std::size_t>(keyBits), nullptr);
    } catch (...) {
        // Whatever failed, the caller sees one message and an unkeyed cipher.
        if (Keyed()) Wipe();
        // Every exception, including the "Invalid key size" from InitKey and any hash error, is
        // replaced by this one text. The digest buffer is wiped by its destructor during
        // unwinding.
        throw ECipherError(ECipherError::kHashDigestFailure);
    }
}
