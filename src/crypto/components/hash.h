// Hash component model: the abstract base THash and the class reference THashClass.
//
// A hash instance is "keyed" from Start until Finish or Wipe. Feed and Finish before
// Start raise EHashError (concrete classes). Instances are used on one thread at a
// time and hold no locks. The QObject owner, when given, deletes the hash with itself.
#pragma once

#include <QObject>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "crypto/errors.h"

class THash : public QObject {
    Q_OBJECT
    // The class values. Writing one (for instance from a stored design) is ignored.
    Q_PROPERTY(int Id READ Id WRITE SetId)
    Q_PROPERTY(std::string Algorithm READ Algorithm WRITE SetAlgorithm)
    Q_PROPERTY(int HashSize READ HashSize WRITE SetHashSize)

  public:
    ~THash() override;

    // Class values: algorithm number, algorithm name, digest size in bits.
    int Id() const { return GetId(); }
    std::string Algorithm() const { return GetAlgorithm(); }
    int HashSize() const { return GetHashSize(); }
    void SetId(int) {}
    void SetAlgorithm(const std::string&) {}
    void SetHashSize(int) {}

    // True from Start until Finish or Wipe.
    bool Keyed() const { return keyed_; }

    // The virtual operations. The base versions answer -1 / "" / -1 and do nothing.
    virtual int GetId() const;
    virtual std::string GetAlgorithm() const;
    virtual int GetHashSize() const;
    // Begins a new message (wipes any earlier one).
    virtual void Start();
    // Writes the digest, HashSize() / 8 bytes, to `digest`, then wipes the instance.
    virtual void Finish(std::uint8_t* digest);
    // Clears every byte of state and leaves the instance unkeyed.
    virtual void Wipe();
    // Adds `count` bytes at `data` to the message. A count of 0 changes nothing.
    virtual void Feed(const std::uint8_t* data, std::size_t count);

    // Feeds the bytes of `text`, without terminator or length.
    void FeedText(const std::string& text);

  protected:
    explicit THash(QObject* owner = nullptr);
    void SetKeyed(bool keyed) { keyed_ = keyed; }

  private:
    bool keyed_ = false;
};

// A class reference: what a caller needs to know about a hash class without an
// instance (its digest size) and a way to create one. Name a class's reference with
// THashClass::Of<TSha256Hash>() or TSha256Hash::Class().
struct THashClass {
    int hashSize = -1;                                           // digest size in bits
    std::unique_ptr<THash> (*create)(QObject* owner) = nullptr;  // new instance

    // For a class T with a static ClassHashSize() and a constructor T(QObject*).
    template <class T>
    static THashClass Of() {
        return THashClass{T::ClassHashSize(), [](QObject* owner) -> std::unique_ptr<THash> {
                              return std::make_unique<T>(owner);
                          }};
    }
};
