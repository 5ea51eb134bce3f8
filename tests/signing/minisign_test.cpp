// Signature checks against the real minisign tool: it makes the keys and the signatures (the
// default prehashed form and the legacy form, each with a trusted comment), and every refusal
// is a signature that minisign made and the test then damaged, swapped or took away.
#include "signing/minisign.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "support/minisign_tool.h"
#include "support/temp_dir.h"

namespace {

using quenmar::signing::Cause;
using quenmar::signing::kMaxSignatureBytes;
using quenmar::signing::ParsePublicKey;
using quenmar::signing::Verdict;
using quenmar::signing::VerifyFirmware;

// The signed trusted comment; the accepting tests expect it back unchanged, and one refusal
// damages it by finding its word "version".
const std::string kComment = "version 2.4.1 (build 77)";

using testsupport::MinisignKey;
using testsupport::RunMinisign;
using testsupport::ShellQuoted;

// Flips the lowest bit of one byte, so the byte always differs: 'a' (0x61) becomes '`' (0x60).
// `at` must lie inside the text.
std::string ChangeByteAt(std::string text, std::size_t at) {
    text[at] = static_cast<char>(text[at] ^ 0x01);
    return text;
}

// Character `column` of line `line` (from 1) swapped for another Base64 letter.
std::string ChangeBase64In(std::string text, int line, std::size_t column) {
    std::size_t at = 0;
    for (int i = 1; i < line; ++i) at = text.find('\n', at) + 1;
    at += column - 1;
    text[at] = text[at] == 'A' ? 'B' : 'A';
    return text;
}

// Keys and files shared by all cases: making them once keeps the suite fast.
struct Material {
    // Holds every file the suite writes, including the extra signatures later tests add. It lives
    // exactly as long as the material.
    TempDir dir;
    // A pointer, so tests that see the material as const can still sign more files with the same
    // secret key.
    std::unique_ptr<MinisignKey> key;
    std::string firmware;     // a .pex file's bytes
    std::string otherFile;    // another file
    std::string publicKey;    // bare Base64 of the signing key
    std::string keyFileText;  // its key file, comment line included
    std::string keyId;
    // Only the second key's id is kept; that key itself is gone once setup ends.
    std::string otherKeyId;
    std::string prehashed;    // signature of `firmware`, default form, with kComment
    std::string legacy;       // signature of `firmware`, legacy form, with kComment
    std::string byOtherKey;   // signature of `firmware` made with another key
    // otherFile is the firmware plus one byte, so this is a genuine signature whose only fault
    // against `firmware` is the content.
    std::string ofOtherFile;  // signature of `otherFile` with the right key
};

// Owned by the suite. SetUpTestSuite sets it from a released unique_ptr, and TearDownTestSuite
// deletes it. It is null outside that span.
Material* gMaterial = nullptr;

class Signatures : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        auto m = std::make_unique<Material>();
        // The test data plus a CRLF-wrapped tail. This is signed and verified as one byte string,
        // so line ends inside it are content, not framing.
        m->firmware = ReadWholeFile(TestDataFile("firmware/data-0-199.hex")) + "\r\nOkZ+mQ==\r\n";
        m->otherFile = m->firmware + "x";
        const std::string pex = m->dir.Write("fw.pex", m->firmware);
        const std::string other = m->dir.Write("other.pex", m->otherFile);
        m->key = std::make_unique<MinisignKey>(m->dir, "k");
        const MinisignKey otherKey(m->dir, "o");
        // The default form goes beside the file as fw.pex.minisig and is read back into
        // `prehashed` below.
        m->key->Sign(pex, kComment);
        // True as the third argument gives the legacy form. It goes to its own file so the default
        // signature is not overwritten.
        m->key->Sign(pex, kComment, true, m->dir.File("legacy.minisig"));
        // Signed with an empty comment; the refusal that uses it only looks at the key id.
        otherKey.Sign(pex, "", false, m->dir.File("other-key.minisig"));
        // No comment and the default output path, other.pex.minisig.
        m->key->Sign(other);
        m->publicKey = m->key->publicKey;
        m->keyFileText = ReadWholeFile(m->key->publicFile);
        m->keyId = m->key->keyId;
        m->otherKeyId = otherKey.keyId;
        m->prehashed = ReadWholeFile(pex + ".minisig");
        m->legacy = ReadWholeFile(m->dir.File("legacy.minisig"));
        m->byOtherKey = ReadWholeFile(m->dir.File("other-key.minisig"));
        m->ofOtherFile = ReadWholeFile(other + ".minisig");
        // Released only after every read succeeded. If anything above throws, the unique_ptr frees
        // the half-built material instead of publishing it.
        gMaterial = m.release();
    }
    static void TearDownTestSuite() {
        delete gMaterial;
        gMaterial = nullptr;
    }
    void SetUp() override {
        // Guards each case: if suite setup did not finish, the case stops here rather than
        // dereferencing null.
        ASSERT_NE(gMaterial, nullptr);
        ASSERT_FALSE(gMaterial->prehashed.empty());
        // minisign prints its 8-byte key id as 16 hex digits. Any other length means the tool's
        // output was not captured as expected.
        ASSERT_EQ(gMaterial->keyId.size(), 16u);
    }
    // A const view. Signing through `key` still works, because constness does not reach through
    // the unique_ptr.
    const Material& m() const { return *gMaterial; }
};

TEST_F(Signatures, BothFormsOfMinisignAreAcceptedWithTheirTrustedComment) {
    // References to the shared signature strings, so no case copies them.
    const struct {
        const char* name;
        const std::string& signature;
        bool prehashed;
    } cases[] = {{"prehashed", m().prehashed, true}, {"legacy", m().legacy, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Verdict v = VerifyFirmware(m().firmware, c.signature, m().publicKey);
        // On failure, the refusal text is printed to show why.
        EXPECT_TRUE(v.ok) << v.words;
        EXPECT_EQ(v.cause, Cause::None);
        EXPECT_EQ(v.words, "");
        EXPECT_EQ(v.trustedComment, kComment);
        EXPECT_EQ(v.keyId, m().keyId);
        // Reports which form was checked: true for the default prehashed signature, false for the
        // legacy one.
        EXPECT_EQ(v.prehashed, c.prehashed);
    }
}

TEST_F(Signatures, KeyFileTextAndWindowsLineEndsAreAcceptedToo) {
    std::string crlf;
    // Rebuilds the signature with each '\n' turned into "\r\n", as a file saved on Windows would
    // have it.
    for (char c : m().prehashed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The whole key file, comment line included, works in place of the bare Base64 key.
    EXPECT_TRUE(VerifyFirmware(m().firmware, m().prehashed, m().keyFileText).ok);
    // Leading blanks and a trailing CRLF around the bare key are tolerated.
    EXPECT_TRUE(VerifyFirmware(m().firmware, m().prehashed, "  " + m().publicKey + "\r\n").ok);
    const Verdict v = VerifyFirmware(m().firmware, crlf, m().publicKey);
    EXPECT_TRUE(v.ok) << v.words;
    EXPECT_EQ(v.trustedComment, kComment);
}

// The longest trusted comment minisign writes still fits under the size limit.
TEST_F(Signatures, LongTrustedCommentFitsTheLimit) {
    // 4000 characters, yet the whole signature file must still stay under kMaxSignatureBytes for
    // the check to pass.
    const std::string comment(4000, 'v');
    // Writes long.minisig into the shared folder; the shared signature strings stay as they were.
    m().key->Sign(m().dir.File("fw.pex"), comment, false, m().dir.File("long.minisig"));
    const Verdict v =
        VerifyFirmware(m().firmware, ReadWholeFile(m().dir.File("long.minisig")), m().publicKey);
    EXPECT_TRUE(v.ok) << v.words;
    EXPECT_EQ(v.trustedComment, comment);
}

TEST_F(Signatures, ControlCharactersOfTheTrustedCommentAreNotPassedOn) {
    // The shell's printf makes the escape and the tab minisign is given.
    RunMinisign("-S -s " + ShellQuoted(m().key->secretFile) + " -m " +
                ShellQuoted(m().dir.File("fw.pex")) + " -x " +
                ShellQuoted(m().dir.File("esc.minisig")) + " -t \"$(printf 'v1\\033[2J\\tend')\"");
    const Verdict v =
        VerifyFirmware(m().firmware, ReadWholeFile(m().dir.File("esc.minisig")), m().publicKey);
    EXPECT_TRUE(v.ok) << v.words;
    // The escape and the tab each became one '?', and the visible text around them is kept.
    EXPECT_EQ(v.trustedComment, "v1?[2J?end");
}

// What a terminal, a log, a JSON reader or a window would act on is shown as '?', one per
// character (or per byte that is no UTF-8); other text, however far from ASCII, stays.
TEST(NeutralisedText, ControlAndBidiCharactersBecomeQuestionMarks) {
    // Each case pairs raw input bytes with the expected output; its name says which kind of
    // character it probes.
    const struct {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain version", "version 2.4.1 (build 77)", "version 2.4.1 (build 77)"},
        {"escape sequence", "v1\x1b[2J\x1b]0;pwned\x07", "v1?[2J?]0;pwned?"},
        {"carriage return overwriting the line", "v1\rv9 (official)", "v1?v9 (official)"},
        {"every other C0 control and DEL", std::string("\x01\x08\x09\x0a\x0b\x1f\x7f"),
         "???????"},
        {"C1 controls as UTF-8 (CSI, OSC, NEL)", "a\xc2\x9b" "2Jb\xc2\x9d" "0;x\xc2\x85" "c",
         "a?2Jb?0;x?c"},
        {"first and last C1", "\xc2\x80\xc2\x9f", "??"},
        {"right-to-left override", "v1.0\xe2\x80\xaegpj.exe", "v1.0?gpj.exe"},
        {"embeddings and pop", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad", "????"},
        {"isolates", "\xe2\x81\xa6" "a\xe2\x81\xa7" "b\xe2\x81\xa8" "c\xe2\x81\xa9", "?a?b?c?"},
        {"marks LRM RLM ALM", "\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "???"},
        {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c", "a?b?c"},
        {"stray and lead bytes", "a\xff" "b\x80" "c\xc3", "a?b?c?"},
        {"overlong encodings", "\xc0\x80\xe0\x80\x9b", "?????"},
        {"surrogate and beyond U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80", "???????"},
        {"cut sequence before an ASCII byte", "\xe2\x80x", "??x"},
        {"letters, CJK and emoji stay", "Version \xc3\xa9t\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x9a\x80",
         "Version \xc3\xa9t\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x9a\x80"},
        {"neighbours of the bidi ranges stay", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"U+00A0 after the C1 range stays", "\xc2\xa0", "\xc2\xa0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compared as raw bytes, so a multi-byte character wrongly kept or wrongly split shows up
        // as a length difference.
        EXPECT_EQ(quenmar::signing::NeutralisedText(c.text), c.shown);
    }
}

// A comment signed with C1 controls, a bidi override and bytes that are no UTF-8 verifies (the
// maker signed those bytes) and is handed on neutralised. (minisign itself refuses CR and LF.)
TEST_F(Signatures, NastyTrustedCommentIsHandedOnNeutralised) {
    // printf builds the comment from octal escapes, so the exact bytes reach minisign without the
    // test's own quoting changing them.
    RunMinisign("-S -s " + ShellQuoted(m().key->secretFile) + " -m " +
                ShellQuoted(m().dir.File("fw.pex")) + " -x " +
                ShellQuoted(m().dir.File("nasty.minisig")) + " -t \"$(printf '" +
                "v1\\302\\2332J\\302\\235x\\342\\200\\256cod.exe\\377end')\"");
    const Verdict v =
        VerifyFirmware(m().firmware, ReadWholeFile(m().dir.File("nasty.minisig")), m().publicKey);
    EXPECT_TRUE(v.ok) << v.words;
    // Each multi-byte control or override becomes one '?', as does the stray byte, while the ASCII
    // around them is kept.
    EXPECT_EQ(v.trustedComment, "v1?2J?x?cod.exe?end");
}

struct RefusedCase {
    const char* name;
    // Functions of the material, because kRefused is built during static initialisation, before
    // SetUpTestSuite has made any key or signature.
    std::function<std::string(const Material&)> firmware;
    // Optional, so the "no signature" case can pass no text at all rather than an empty one.
    std::function<std::optional<std::string>(const Material&)> signature;
    Cause cause;
    // Also a function, since one message ends with the other key's id, which exists only after
    // setup.
    std::function<std::string(const Material&)> words;
};

// Firmware getter for the cases that leave the file untouched.
std::string Firmware(const Material& m) {
    return m.firmware;
}
// Gives the message lambdas a std::string result, the type the `words` field returns.
std::string Words(const char* text) {
    return text;
}

// Each refusal starts from a signature minisign made and damages one thing. ChangeBase64In's
// columns target fields of the decoded signature line: 2 bytes of algorithm, then 8 of key id,
// then 64 of signature. Four Base64 characters carry three bytes, so column 2 touches bytes 0–1,
// column 8 touches bytes 3–5, and column 40 touches bytes 27–29.
const RefusedCase kRefused[] = {
    {"one byte of the file changed (prehashed)",
     [](const Material& m) { return ChangeByteAt(m.firmware, m.firmware.size() / 2); },
     [](const Material& m) { return m.prehashed; }, Cause::FileMismatch,
     [](const Material&) { return Words("the signature does not match the file"); }},
    {"one byte of the file changed (legacy)",
     [](const Material& m) { return ChangeByteAt(m.firmware, 0); },
     [](const Material& m) { return m.legacy; }, Cause::FileMismatch,
     [](const Material&) { return Words("the signature does not match the file"); }},
    {"one byte appended to the file", [](const Material& m) { return m.firmware + "\n"; },
     [](const Material& m) { return m.prehashed; }, Cause::FileMismatch,
     [](const Material&) { return Words("the signature does not match the file"); }},
    {"signature bytes changed in the signature line", Firmware,
     [](const Material& m) { return ChangeBase64In(m.prehashed, 2, 40); }, Cause::FileMismatch,
     [](const Material&) { return Words("the signature does not match the file"); }},
    {"key id changed in the signature line", Firmware,
     [](const Material& m) { return ChangeBase64In(m.prehashed, 2, 8); }, Cause::OtherKey,
     [](const Material&) { return Words("signed by another key (key id "); }},
    {"algorithm changed in the signature line", Firmware,
     [](const Material& m) { return ChangeBase64In(m.prehashed, 2, 2); }, Cause::UnknownAlgorithm,
     [](const Material&) { return Words("unknown signature algorithm \""); }},
    {"a character outside Base64 in the signature line", Firmware,
     [](const Material& m) {
         std::string s = m.prehashed;
         s[s.find('\n') + 30] = '*';
         return s;
     },
     Cause::BadBase64,
     [](const Material&) { return Words("the signature file holds bad Base64 in line 2"); }},
    {"one byte of the trusted comment changed", Firmware,
     [](const Material& m) {
         std::string s = m.prehashed;
         // The first "version" is expected in the trusted comment line. Capitalising it changes
         // the signed comment but leaves the file's signature line intact.
         s[s.find("version")] = 'V';
         return s;
     },
     Cause::TrustedCommentMismatch,
     [](const Material&) { return Words("the trusted comment does not match its signature"); }},
    {"the global signature changed", Firmware,
     [](const Material& m) { return ChangeBase64In(m.prehashed, 4, 10); },
     Cause::TrustedCommentMismatch,
     [](const Material&) { return Words("the trusted comment does not match its signature"); }},
    {"a signature made by another key", Firmware, [](const Material& m) { return m.byOtherKey; },
     Cause::OtherKey,
     [](const Material& m) { return "signed by another key (key id " + m.otherKeyId + ")"; }},
    {"the signature of another file", Firmware, [](const Material& m) { return m.ofOtherFile; },
     Cause::FileMismatch,
     [](const Material&) { return Words("the signature does not match the file"); }},
    {"no signature", Firmware, [](const Material&) { return std::optional<std::string>(); },
     Cause::NotSigned, [](const Material&) { return Words("the firmware file is not signed"); }},
    {"an empty signature file", Firmware, [](const Material&) { return std::string(); },
     Cause::MalformedSignature,
     [](const Material&) { return Words("the signature file is malformed: the file is empty"); }},
    {"truncated in the signature line", Firmware,
     [](const Material& m) { return m.prehashed.substr(0, m.prehashed.find('\n') + 40); },
     Cause::MalformedSignature,
     [](const Material&) {
         return Words("the signature file is malformed: it ends after line 2 of 4");
     }},
    {"truncated in the last line", Firmware,
     [](const Material& m) { return m.prehashed.substr(0, m.prehashed.size() - 10); },
     Cause::BadBase64,
     [](const Material&) { return Words("the signature file holds bad Base64 in line 4"); }},
    {"signature line cut by one group", Firmware,
     [](const Material& m) {
         std::string s = m.prehashed;
         // Removing 4 Base64 characters removes one 3-byte group, so the 74 decoded bytes drop to
         // 71, as the message says.
         return s.erase(s.find('\n') + 1, 4);
     },
     Cause::MalformedSignature,
     [](const Material&) {
         return Words("the signature file is malformed: line 2 holds 71 bytes instead of 74");
     }},
    {"oversized signature file", Firmware,
     [](const Material& m) { return m.prehashed + std::string(kMaxSignatureBytes, '\n'); },
     Cause::SignatureTooLarge,
     [](const Material&) { return Words("the signature file is too large (over 8192 bytes)"); }},
    {"text after the four lines", Firmware,
     [](const Material& m) { return m.prehashed + "\nmore\n"; }, Cause::MalformedSignature,
     [](const Material&) { return Words("the signature file is malformed: text after line 4"); }},
    {"lines out of order", Firmware,
     [](const Material& m) {
         const std::size_t second = m.prehashed.find('\n') + 1;
         return m.prehashed.substr(second) + m.prehashed.substr(0, second);
     },
     Cause::MalformedSignature,
     [](const Material&) {
         return Words("the signature file is malformed: line 1 is not an untrusted comment");
     }},
    {"a public key file given as the signature", Firmware,
     [](const Material& m) { return m.keyFileText; }, Cause::MalformedSignature,
     [](const Material&) {
         return Words("the signature file is malformed: it ends after line 2 of 4");
     }},
};

// Inherits the suite-level setup and teardown, so this suite builds its material once and frees it
// at its end.
class RefusedSignatures : public Signatures, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSignatures, NamesItsCause) {
    const RefusedCase& c = GetParam();
    // c.signature may yield nullopt, which is passed straight through as "no signature".
    const Verdict v = VerifyFirmware(c.firmware(m()), c.signature(m()), m().publicKey);
    EXPECT_FALSE(v.ok);
    EXPECT_EQ(v.cause, c.cause) << v.words;
    // Only the start of the message is compared, since several messages go on with details such as
    // a key id.
    EXPECT_EQ(v.words.substr(0, c.words(m()).size()), c.words(m())) << v.words;
    // A refused verdict hands on no trusted comment.
    EXPECT_TRUE(v.trustedComment.empty());
}

INSTANTIATE_TEST_SUITE_P(Minisign, RefusedSignatures, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<RefusedCase>& info) {
                             std::string name;
                             // Test names may hold only letters, digits and underscores, so each
                             // other character becomes '_'. For example, "lines out of order"
                             // becomes "lines_out_of_order".
                             for (const char* p = info.param.name; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

TEST_F(Signatures, ABadPublicKeyIsRefusedWhateverTheSignature) {
    // Each case is a key text and its exact message. The 12-character key decodes to 9 bytes,
    // while a minisign public key holds 42: 2 of algorithm, 8 of key id and 32 of key.
    const struct {
        std::string key;
        const char* words;
    } cases[] = {
        {"", "the public key is not a minisign public key (no key given)"},
        {"RWT6lCKkdFnWefvL7MYQ*x2OaRPOuSjunu34Z7xeqLVnnD0BZcl35cug",
         "the public key is not a minisign public key (bad Base64)"},
        {"RWT6lCKkdFnW", "the public key is not a minisign public key (9 bytes instead of 42)"},
        // The key's bytes behind another algorithm name ("Ez").
        {"RXr6lCKkdFnWefvL7MYQTx2OaRPOuSjunu34Z7xeqLVnnD0BZcl35cug",
         "the public key is not a minisign public key (not an Ed25519 key)"},
        {"one\ntwo\nthree",
         "the public key is not a minisign public key (expected one Base64 line)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const Verdict v = VerifyFirmware(m().firmware, m().prehashed, c.key);
        EXPECT_FALSE(v.ok);
        EXPECT_EQ(v.cause, Cause::BadPublicKey);
        // Unlike the refusal cases, the whole message is compared here.
        EXPECT_EQ(v.words, c.words);
    }
    // A bad key is reported before a missing signature: the setting is what must be fixed.
    EXPECT_EQ(VerifyFirmware(m().firmware, std::nullopt, "x").cause, Cause::BadPublicKey);
}

TEST_F(Signatures, PublicKeyGivesTheIdMinisignPrints) {
    std::string error;
    // Parses the key file with its comment line; `error` is printed if parsing fails.
    const auto key = ParsePublicKey(m().keyFileText, error);
    ASSERT_TRUE(key) << error;
    // The id derived from the key bytes must equal the one minisign printed when it made the key.
    EXPECT_EQ(key->KeyId(), m().keyId);
}

}  // namespace
