// The component model: class values of the bases, InitFromPassphrase, and the text
// operations of the line cipher.
#include "crypto/components/cipher.h"

#include <gtest/gtest.h>

#include <QObject>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/base64.h"
#include "crypto/line_cipher.h"
#include "crypto/components/rc4_cipher.h"
#include "crypto/components/sha256_hash.h"
#include "test_bytes.h"
#include "support/expect_throw.h"

namespace {

// The bases are abstract in use; these give them a public constructor and nothing else.
class TBareCipher : public TCipher {
  public:
    TBareCipher() = default;
};

class TBareHash : public THash {
  public:
    TBareHash() = default;
};

// A hash of any digest size whose digest is 00 01 02 ...
class TCountingHash : public THash {
  public:
    // Reports bits as its digest size and writes (bits+7)/8 bytes, so 250 bits writes 32 bytes and
    // 4 bits writes one. Start and Finish toggle Keyed as a real hash would, and Feed ignores its
    // input.
    TCountingHash(QObject* owner, int bits) : THash(owner), bits_(bits) {}
    int GetHashSize() const override { return bits_; }
    void Start() override { SetKeyed(true); }
    void Feed(const std::uint8_t*, std::size_t) override {}
    void Finish(std::uint8_t* digest) override {
        for (int i = 0; i < (bits_ + 7) / 8; ++i) digest[i] = static_cast<std::uint8_t>(i);
        SetKeyed(false);
    }

  private:
    int bits_;
};

// The factory creates a TCountingHash under the owner it is given, so InitFromPassphrase can be
// driven with any digest size. Bits sets both the class's declared size and the instance's size.
template <int Bits>
THashClass CountingHashClass() {
    return THashClass{Bits, [](QObject* owner) -> std::unique_ptr<THash> {
                          return std::make_unique<TCountingHash>(owner, Bits);
                      }};
}

const char kPassphrase[] = "k7p3&";
// SHA-256 of "k7p3&", the key the line cipher is given.
const char kPassphraseDigest[] = "5302174d0e733e96eeee533d1341bafe0edbd1e6692c9dd05ac210fb7d45e6a9";

TEST(ComponentBase, ClassValuesOfTheBases) {
    TBareCipher cipher;
    EXPECT_EQ(cipher.Id(), -1);
    EXPECT_EQ(cipher.Algorithm(), "");
    EXPECT_EQ(cipher.MaxKeySize(), -1);
    EXPECT_FALSE(cipher.Keyed());
    TBareHash hash;
    EXPECT_EQ(hash.Id(), -1);
    EXPECT_EQ(hash.Algorithm(), "");
    EXPECT_EQ(hash.HashSize(), -1);
}

// 32 bits matches the 4-byte buffer, so the throw can only come from the base class refusing the
// length, and the cipher must stay unkeyed afterwards.
TEST(ComponentBase, BaseCipherRefusesEveryKeyLength) {
    TBareCipher cipher;
    const std::uint8_t key[4] = {};
    EXPECT_THROW_MSG(cipher.InitKey(key, 32, nullptr), ECipherError, "Invalid key size");
    EXPECT_FALSE(cipher.Keyed());
}

TEST(ComponentBase, OwnerDeletesTheComponents) {
    auto* owner = new QObject;
    auto* cipher = new TRc4Cipher(owner);
    auto* hash = new TSha256Hash(owner);
    EXPECT_EQ(cipher->parent(), owner);
    EXPECT_EQ(hash->parent(), owner);
    delete owner;  // LeakSanitizer reports the components if they outlive it
}

// The result must equal keying directly with the 32-byte SHA-256 digest at 256 bits, in both
// tables. The temporary hash must not remain as a child of the cipher.
TEST(InitFromPassphrase, KeysWithTheSha256OfThePassphrase) {
    TRc4Cipher cipher;
    cipher.InitFromPassphrase(kPassphrase, TSha256Hash::Class());
    EXPECT_TRUE(cipher.Keyed());
    EXPECT_TRUE(cipher.children().isEmpty()) << "the hash instance must be freed";

    const std::string key = FromHex(kPassphraseDigest);
    TRc4Cipher direct;
    direct.InitKey(reinterpret_cast<const std::uint8_t*>(key.data()), 256, nullptr);
    EXPECT_EQ(cipher.StateTable(), direct.StateTable());
    EXPECT_EQ(cipher.SavedTable(), direct.SavedTable());
}

TEST(InitFromPassphrase, ClassReferenceByTemplateNamesTheSameClass) {
    TRc4Cipher a, b;
    a.InitFromPassphrase(kPassphrase, TSha256Hash::Class());
    b.InitFromPassphrase(kPassphrase, THashClass::Of<TSha256Hash>());
    EXPECT_EQ(a.StateTable(), b.StateTable());
}

// Decrypting between the two keyings moves the state table, so the second keying must rebuild both
// tables from the key alone.
TEST(InitFromPassphrase, KeyingTwiceEqualsKeyingOnce) {
    TRc4Cipher twice, once;
    twice.InitFromPassphrase(kPassphrase, TSha256Hash::Class());
    twice.DecryptText("QUJDRA==");
    twice.InitFromPassphrase(kPassphrase, TSha256Hash::Class());
    once.InitFromPassphrase(kPassphrase, TSha256Hash::Class());
    EXPECT_EQ(twice.StateTable(), once.StateTable());
    EXPECT_EQ(twice.SavedTable(), once.SavedTable());
}

TEST(InitFromPassphrase, KeyIsCutToMaxKeySize) {
    // A 4096-bit digest keys RC4 with its first 2048 bits.
    TRc4Cipher cipher;
    cipher.InitFromPassphrase(kPassphrase, CountingHashClass<4096>());
    // The counting digest is 00 01 02 ..., so its first 256 bytes (2048 bits) are i for i from 0
    // to 255, with no wrap in the uint8_t cast.
    std::vector<std::uint8_t> key(256);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    TRc4Cipher direct;
    direct.InitKey(key.data(), 2048, nullptr);
    EXPECT_EQ(cipher.StateTable(), direct.StateTable());
}

// A hash class that must make InitFromPassphrase fail. The cases are sizes that give no usable
// key, a missing or throwing factory, and a factory that returns nothing.
struct PassphraseFailure {
    const char* name;
    THashClass hashClass;
};

void PrintTo(const PassphraseFailure& f, std::ostream* os) {
    *os << f.name;
}

// negative_hash_size reuses the SHA-256 factory, so only the declared size differs from a working
// class.
const PassphraseFailure kFailures[] = {
    {"key_250_bits_not_multiple_of_4", CountingHashClass<250>()},
    {"key_4_bits_no_whole_byte", CountingHashClass<4>()},
    {"zero_hash_size", CountingHashClass<0>()},
    {"negative_hash_size", THashClass{-1, TSha256Hash::Class().create}},
    {"no_factory", THashClass{256, nullptr}},
    {"factory_throws",
     THashClass{256, [](QObject*) -> std::unique_ptr<THash> { throw std::bad_alloc(); }}},
    {"factory_returns_nothing",
     THashClass{256, [](QObject*) -> std::unique_ptr<THash> { return nullptr; }}},
};

class InitFromPassphraseFailure : public testing::TestWithParam<PassphraseFailure> {};

// Every cause must produce the same digest message, an unkeyed cipher with its state table filled
// with 0xFF, and no leftover child. Keying first shows that a failure clears an earlier key rather
// than merely never setting one.
TEST_P(InitFromPassphraseFailure, SurfacesAsDigestMessageAndLeavesUnkeyed) {
    TRc4Cipher cipher;
    cipher.InitFromPassphrase(kPassphrase, TSha256Hash::Class());  // keyed before
    EXPECT_THROW_MSG(cipher.InitFromPassphrase(kPassphrase, GetParam().hashClass), ECipherError, "Unable to allocate sufficient memory for hash digest");
    EXPECT_FALSE(cipher.Keyed());
    for (auto b : cipher.StateTable()) ASSERT_EQ(b, 0xFF);
    EXPECT_TRUE(cipher.children().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, InitFromPassphraseFailure, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// Keyed from kPassphrase before each test, so each test starts from the state right after keying.
class LineCipher : public testing::Test {
  protected:
    void SetUp() override { cipher.InitFromPassphrase(kPassphrase, TSha256Hash::Class()); }
    TRc4Cipher cipher;
};

TEST_F(LineCipher, ShortTextsDecryptToNothingAndKeepTheState) {
    // None of these texts holds a full group of four characters, so each decodes to no bytes. The
    // unchanged state table shows that no keystream was used.
    for (const std::string text : {"", "Q", "QQ", "QQ="}) {
        const auto before = cipher.StateTable();
        EXPECT_EQ(cipher.DecryptText(text), "");
        EXPECT_EQ(cipher.StateTable(), before) << "text '" << text << "'";
    }
}

// Rewind makes both runs start from the keyed state. Equal output means a line is one EncryptBytes
// call over the whole text, then Base64.
TEST_F(LineCipher, EncryptTextIsBase64OfOneEncryptCall) {
    const std::string plain = ":0100000041BE";
    const std::string line = cipher.EncryptText(plain);
    cipher.Rewind();
    std::string raw(plain.size(), '\0');
    cipher.EncryptBytes(reinterpret_cast<const std::uint8_t*>(plain.data()),
                        reinterpret_cast<std::uint8_t*>(raw.data()), plain.size());
    EXPECT_EQ(line, EncodeBase64Text(raw));
}

// The 16-character prefix decodes to exactly 12 matching bytes. The second call does not resume
// the first call's keystream, so its bytes differ, while the whole line after Rewind decrypts
// correctly.
TEST_F(LineCipher, SplitDecryptionDiffersAfterTheFirstPart) {
    const std::string plain = "0123456789ABCDEFGHIJKLMNOPQRSTUV";  // 32 bytes
    const std::string line = cipher.EncryptText(plain);
    cipher.Rewind();
    // Split after 4 groups = 12 bytes.
    const std::string first = cipher.DecryptText(line.substr(0, 16));
    const std::string second = cipher.DecryptText(line.substr(16));
    EXPECT_EQ(first, plain.substr(0, 12));
    EXPECT_NE(second, plain.substr(12));
    cipher.Rewind();
    EXPECT_EQ(cipher.DecryptText(line), plain);
}

// Decrypting unrelated text advances the reader's state. Rewind must restore the state after
// keying so the writer's first line decrypts again.
TEST_F(LineCipher, RewindMakesTheNextCallDecryptAsTheFirstLine) {
    TRc4Cipher writer;
    writer.InitFromPassphrase(kPassphrase, TSha256Hash::Class());
    const std::string firstLine = writer.EncryptText(":00000001FF");
    cipher.DecryptText(firstLine);
    cipher.DecryptText("c29tZSBvdGhlciBsaW5l");
    cipher.Rewind();
    EXPECT_EQ(cipher.DecryptText(firstLine), ":00000001FF");
}

// Empty text is refused too, so the keyed check comes before the early return that a keyed cipher
// takes on short text.
TEST_F(LineCipher, WipedCipherRefusesText) {
    cipher.Wipe();
    for (const std::string text : {"QUJD", ""}) {
        EXPECT_THROW_MSG(cipher.DecryptText(text), ECipherError, "Cipher not initialized");
    }
    EXPECT_THROW(cipher.EncryptText("x"), ECipherError);
}

// A file writer keys its own cipher and encrypts one line per call; a reader keyed
// from the same passphrase decrypts the lines in order.
TEST(LineCipherRoundTrip, LinesDecryptInOrderOnAnotherFreshCipher) {
    // The lines include lengths that are not multiples of three, an empty line, and NUL and 0xFF
    // bytes inside a 10-byte line.
    const std::vector<std::string> lines = {":10000000000102030405060708090A0B0C0D0E0F78",
                                            ":0100100041AE",
                                            ":0200000400FFFB",
                                            std::string("\0\x01\xff binary", 10),
                                            "",
                                            ":00000001FF"};
    TRc4Cipher writer, reader;
    writer.InitFromPassphrase(kPassphrase, TSha256Hash::Class());
    reader.InitFromPassphrase(kPassphrase, TSha256Hash::Class());
    std::vector<std::string> encoded;
    // All lines are encrypted before any is decrypted, so writer and reader must each advance
    // their own state in the same way, line by line.
    for (const auto& line : lines) encoded.push_back(writer.EncryptText(line));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(reader.DecryptText(encoded[i]), lines[i]) << "line " << i + 1;
    }
    TRc4Cipher wrongKey;
    wrongKey.InitFromPassphrase("other", TSha256Hash::Class());
    EXPECT_NE(wrongKey.DecryptText(encoded[0]), lines[0]);
}

// The window's component and the plain line cipher that the ".pex" writer and the Qt-free
// core use give the same lines for the same passphrase, in both directions.
TEST(Rc4Cipher, ComponentAndPlainLineCipherAgree) {
    const std::vector<std::string> lines = {":10000000000102030405060708090A0B0C0D0E0F78",
                                            std::string("\0\x01\xff binary", 10), "",
                                            ":00000001FF"};
    TRc4Cipher component;
    component.InitFromPassphrase(kPassphrase, TSha256Hash::Class());
    Rc4LineCipher plain(kPassphrase);
    for (const auto& line : lines) {
        const std::string encoded = plain.EncryptText(line);
        EXPECT_EQ(component.DecryptText(encoded), line);
    }
    component.Rewind();
    Rc4LineCipher reader(kPassphrase);
    for (const auto& line : lines) EXPECT_EQ(reader.DecryptText(component.EncryptText(line)), line);
}

}  // namespace
