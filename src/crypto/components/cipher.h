// Cipher component model: the abstract base TCipher.
//
// A cipher is unkeyed after creation and after Wipe, and keyed after InitKey or
// InitFromPassphrase. Encrypting or decrypting moves its state on and keeps it keyed;
// Rewind returns to the state right after keying; keying again wipes first.
// Key lengths are in bits. Instances are used on one thread at a time, hold no locks,
// and are deleted by their QObject owner when one is given. Errors are ECipherError
// with fixed texts that never contain key material.
#pragma once

#include <QObject>
#include <cstddef>
#include <cstdint>
#include <string>

#include "crypto/errors.h"
#include "crypto/components/hash.h"
#include "crypto/line_cipher.h"

class TCipher : public QObject, public ILineCipher {
    Q_OBJECT
    // The class values. Writing one (for instance from a stored design) is ignored.
    Q_PROPERTY(int Id READ Id WRITE SetId)
    Q_PROPERTY(std::string Algorithm READ Algorithm WRITE SetAlgorithm)
    Q_PROPERTY(int MaxKeySize READ MaxKeySize WRITE SetMaxKeySize)

  public:
    ~TCipher() override;

    // Class values: algorithm number, algorithm name, largest key in bits.
    int Id() const { return GetId(); }
    std::string Algorithm() const { return GetAlgorithm(); }
    int MaxKeySize() const { return GetMaxKeySize(); }
    void SetId(int) {}
    void SetAlgorithm(const std::string&) {}
    void SetMaxKeySize(int) {}

    // True after a successful key set-up, false after Wipe.
    bool Keyed() const { return keyed_; }

    // The virtual operations, in this order.
    // 1-3: class queries. The base answers -1, "" and -1.
    virtual int GetId() const;
    virtual std::string GetAlgorithm() const;
    virtual int GetMaxKeySize() const;
    // 4: key set-up from `keyBits` bits at `key`. `iv` is an initialisation vector for
    // classes that use one (may be null). The base part, which overrides call first:
    // wipe when keyed; raise "Invalid key size" when keyBits is 0, not a multiple of 4
    // or above MaxKeySize() (the cipher then stays unkeyed); otherwise become keyed.
    virtual void InitKey(const std::uint8_t* key, std::size_t keyBits, const void* iv);
    // 5: clears the key state; the base only drops Keyed.
    void Wipe() override;
    // 6: back to the state right after key set-up; nothing in the base.
    virtual void Rewind();
    // 7-8: `count` bytes from `input` to `output`, which may be the same buffer;
    // nothing in the base.
    virtual void EncryptBytes(const std::uint8_t* input, std::uint8_t* output, std::size_t count);
    virtual void DecryptBytes(const std::uint8_t* input, std::uint8_t* output, std::size_t count);
    // 9: encrypts the bytes of `text` in one EncryptBytes call and returns Base64 text.
    virtual std::string EncryptText(const std::string& text);
    // 10: decodes Base64 `text` and decrypts all decoded bytes in one DecryptBytes call.
    // Nothing is rewound: each call continues on the state the previous call left.
    // Text that decodes to no bytes gives the empty text and leaves the state alone
    // (an unkeyed cipher still raises "Cipher not initialized").
    std::string DecryptText(const std::string& text) override;

    // Keys the cipher with the digest of `passphrase` under the hash class `hashClass`:
    // the key is min(MaxKeySize, HashSize) bits of the digest. The digest buffer is
    // overwritten before it is released. Any failure raises ECipherError
    // "Unable to allocate sufficient memory for hash digest" and leaves it unkeyed.
    void InitFromPassphrase(const std::string& passphrase, const THashClass& hashClass);

  protected:
    // Creation leaves every cipher unkeyed. Concrete classes wipe their own state in
    // their constructors and destructors, where virtual calls do not reach them.
    explicit TCipher(QObject* owner = nullptr);
    void SetKeyed(bool keyed) { keyed_ = keyed; }

  private:
    bool keyed_ = false;
};
