// The line cipher as its users see it, and a plain RC4 line cipher.
//
// ILineCipher is what a reader of ".pex" lines needs: one DecryptText call per line
// and a Wipe once the key is no longer needed. Rc4LineCipher is the one every program
// uses (the loader in the engine and pextool, the ".pex" writer); the cipher component
// model (crypto/components: TCipher, TRc4Cipher) is another, with QObject ownership.
// Errors are ECipherError with the fixed texts of errors.h. Instances are used on one
// thread at a time and hold no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/rc4.h"

class ILineCipher {
  public:
    virtual ~ILineCipher() = default;
    // Decodes Base64 `text` and decrypts the decoded bytes in one call, continuing on the
    // state the previous call left. Raises "Cipher not initialized" when not keyed.
    virtual std::string DecryptText(const std::string& text) = 0;
    // Clears the key material; the cipher is unkeyed afterwards.
    virtual void Wipe() = 0;
};

class Rc4LineCipher final : public ILineCipher {
  public:
    // Keyed with the 256-bit SHA-256 digest of `passphrase`, as TRc4Cipher is keyed by
    // InitFromPassphrase with TSha256Hash; the digest is wiped before the constructor returns.
    explicit Rc4LineCipher(const std::string& passphrase);
    ~Rc4LineCipher() override = default;  // Rc4 wipes its tables itself

    // Encrypts the bytes of `text` in one call and returns Base64 text.
    std::string EncryptText(const std::string& text);
    std::string DecryptText(const std::string& text) override;
    void Wipe() override;

    bool Keyed() const { return keyed_; }
    const Rc4::Table& StateTable() const { return rc4_.State(); }
    const Rc4::Table& SavedTable() const { return rc4_.Saved(); }

  private:
    void Crypt(std::string& bytes);

    Rc4 rc4_;
    bool keyed_ = false;
};
