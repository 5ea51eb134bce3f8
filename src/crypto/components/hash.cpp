#include "crypto/components/hash.h"

THash::THash(QObject* owner) : QObject(owner) {}

// Concrete classes wipe their own state in their destructors; by the time this runs
// only the base flag is left.
THash::~THash() = default;

int THash::GetId() const {
    return -1;
}
std::string THash::GetAlgorithm() const {
    return {};
}
int THash::GetHashSize() const {
    return -1;
}
void THash::Start() {}
void THash::Finish(std::uint8_t*) {}
void THash::Wipe() {}
void THash::Feed(const std::uint8_t*, std::size_t) {}

void THash::FeedText(const std::string& text) {
    Feed(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
