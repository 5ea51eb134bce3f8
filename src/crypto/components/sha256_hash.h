// TSha256Hash: SHA-256 as in FIPS 180-4 (Id 28, "SHA256", 256-bit digest).
//
// Start wipes and loads the initial hash words; Feed may be called any number of
// times with pieces of any size; Finish pads, writes the 32-byte digest big-endian and
// wipes. Feed or Finish outside Start..Finish raise EHashError "Hash not initialized"
// and change nothing. The block buffer and the message schedule are cleared after each
// compression, and Wipe clears every field, with writes the compiler keeps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/components/hash.h"
#include "crypto/sha256.h"

class TSha256Hash : public THash {
    Q_OBJECT

  public:
    static constexpr int kId = 28;
    static constexpr const char* kAlgorithm = "SHA256";
    static constexpr int kHashSize = 256;  // bits
    static constexpr std::size_t kDigestBytes = Sha256::kDigestBytes;

    // The class reference InitFromPassphrase takes.
    static constexpr int ClassHashSize() { return kHashSize; }
    static THashClass Class() { return THashClass::Of<TSha256Hash>(); }

    explicit TSha256Hash(QObject* owner = nullptr);
    ~TSha256Hash() override;

    int GetId() const override;
    std::string GetAlgorithm() const override;
    int GetHashSize() const override;
    void Start() override;
    // `digest` must hold kDigestBytes bytes.
    void Finish(std::uint8_t* digest) override;
    void Wipe() override;
    void Feed(const std::uint8_t* data, std::size_t count) override;

  private:
    Sha256 sha_;  // the algorithm; this class adds the component model and its checks
};
