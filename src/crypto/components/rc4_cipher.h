// TRc4Cipher: RC4 as the line cipher (Id 19, "RC4", keys of up to 2048 bits).
//
// Unlike a plain RC4 stream, the indices i and j live for one call only: every
// EncryptBytes / DecryptBytes call starts them at 0 on the permutation the previous
// call left. The first call after keying therefore gives the standard RC4 keystream,
// and the ".pex" format relies on one call per file line. Rewind restores the
// permutation saved right after keying; Wipe fills both tables with 0xFF.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/components/cipher.h"
#include "crypto/rc4.h"

class TRc4Cipher : public TCipher {
    Q_OBJECT

  public:
    using Table = Rc4::Table;

    static constexpr int kId = 19;
    static constexpr const char* kAlgorithm = "RC4";
    static constexpr int kMaxKeySize = 2048;  // bits

    explicit TRc4Cipher(QObject* owner = nullptr);
    ~TRc4Cipher() override;

    int GetId() const override;
    std::string GetAlgorithm() const override;
    int GetMaxKeySize() const override;
    // Base checks, then the key schedule over keyBits / 8 key bytes (repeated in
    // turn), then StateTable is saved. A key of 4 bits passes the base check but has
    // no whole byte: it raises "Invalid key size" and leaves the cipher unkeyed.
    void InitKey(const std::uint8_t* key, std::size_t keyBits, const void* iv) override;
    void Wipe() override;
    void Rewind() override;
    // Raise "Cipher not initialized" when unkeyed (whatever the count); the state is
    // then unchanged. A count of 0 on a keyed cipher does nothing.
    void EncryptBytes(const std::uint8_t* input, std::uint8_t* output, std::size_t count) override;
    void DecryptBytes(const std::uint8_t* input, std::uint8_t* output, std::size_t count) override;

    // The working permutation and the copy saved right after keying.
    const Table& StateTable() const { return rc4_.State(); }
    const Table& SavedTable() const { return rc4_.Saved(); }

  private:
    void Crypt(const std::uint8_t* input, std::uint8_t* output, std::size_t count);

    Rc4 rc4_;  // the algorithm; this class adds the component model and its checks
};
