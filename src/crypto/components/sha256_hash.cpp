/*
 * Wraps the Sha256 engine in the THash component model. The keyed flag marks an open message
 * between Start and Finish, so Feed and Finish outside it raise EHashError before the engine is
 * touched.
 */
#include "crypto/components/sha256_hash.h"

TSha256Hash::TSha256Hash(QObject* owner) : THash(owner) {
    TSha256Hash::Wipe();
}

TSha256Hash::~TSha256Hash() {
    TSha256Hash::Wipe();
}

int TSha256Hash::GetId() const {
    return kId;
}
std::string TSha256Hash::GetAlgorithm() const {
    return kAlgorithm;
}
int TSha256Hash::GetHashSize() const {
    return kHashSize;
}

void TSha256Hash::Start() {
    sha_.Start();
    SetKeyed(true);
}

void TSha256Hash::Wipe() {
    sha_.Wipe();
    SetKeyed(false);
}

void TSha256Hash::Feed(const std::uint8_t* data, std::size_t count) {
    if (!Keyed()) throw EHashError(EHashError::kNotInitialized);
    sha_.Feed(data, count);
}

void TSha256Hash::Finish(std::uint8_t* digest) {
    if (!Keyed()) throw EHashError(EHashError::kNotInitialized);
    sha_.Finish(digest);
    // Sha256::Finish has already wiped the engine; this closes the message, so another Start is
    // needed.
    SetKeyed(false);
}
