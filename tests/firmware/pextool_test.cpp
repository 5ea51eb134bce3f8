// pextool end to end: the built program is run as a user would run it, with its own
// configuration folder, and its files, output and exit codes are checked.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "support/minisign_tool.h"
#include "support/temp_dir.h"

namespace {

const char kPassphrase[] = "Zq9!x";  // distinctive, so any echo of it would be found

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class PexTool : public testing::Test {
  protected:
    void SetUp() override { std::filesystem::create_directories(dir.Path() / "config"); }

    // Runs pextool with `args` (already quoted for the shell), with XDG_CONFIG_HOME in
    // the test's folder so the passphrase setting is under the test's control.
    RunResult Run(const std::string& args) {
        const std::string command = "XDG_CONFIG_HOME='" + dir.File("config") + "' '" +
                                    std::string(QUENMAR_BIN_DIR) + "/pextool' " + args + " >'" +
                                    dir.File("stdout") + "' 2>'" + dir.File("stderr") + "'";
        const int status = std::system(command.c_str());
        RunResult r;
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = ReadWholeFile(dir.File("stdout"));
        r.err = ReadWholeFile(dir.File("stderr"));
        EXPECT_EQ(r.out.find(kPassphrase), std::string::npos) << "passphrase printed";
        EXPECT_EQ(r.err.find(kPassphrase), std::string::npos) << "passphrase printed";
        return r;
    }

    void SetPassphraseSetting(const std::string& passphrase) {
        std::filesystem::create_directories(dir.Path() / "config/Quenmar");
        dir.Write("config/Quenmar/updater.ini", "[firmware]\npassphrase=" + passphrase + "\n");
    }

    std::string Q(const std::string& path) { return "'" + path + "'"; }

    TempDir dir;
};

TEST_F(PexTool, EncodeThenDecodeGivesTheSrecCatImage) {
    const std::string hex = TestDataFile("sample-firmware.hex");
    const RunResult enc = Run("encode --passphrase '" + std::string(kPassphrase) + "' " + Q(hex) +
                              " " + Q(dir.File("fw.pex")));
    ASSERT_EQ(enc.exitCode, 0) << enc.err;
    const std::string pex = ReadWholeFile(dir.File("fw.pex"));
    EXPECT_EQ(pex.substr(pex.size() - 2), "\r\n");
    EXPECT_EQ(pex.find("\r\n\r\n"), std::string::npos);

    const RunResult dec = Run("decode --passphrase '" + std::string(kPassphrase) + "' " +
                              Q(dir.File("fw.pex")) + " -o " + Q(dir.File("image.bin")));
    ASSERT_EQ(dec.exitCode, 0) << dec.err;
    EXPECT_NE(dec.out.find("> Loading file :  " + dir.File("fw.pex") + "\n"), std::string::npos);
    EXPECT_NE(dec.out.find("> BufferSize :  6016\n> PacketsNumber :  47\n> Add FF :  16\n"),
              std::string::npos)
        << dec.out;

    ASSERT_EQ(std::system(("srec_cat " + Q(hex) + " -intel -fill 0xFF 0 6016 -o " +
                           Q(dir.File("srec.bin")) + " -binary")
                              .c_str()),
              0);
    EXPECT_EQ(ReadWholeFile(dir.File("image.bin")), ReadWholeFile(dir.File("srec.bin")));
}

TEST_F(PexTool, WithoutPassphraseOptionUsesTheSetting) {
    SetPassphraseSetting(kPassphrase);
    const std::string hex = TestDataFile("firmware/data-0-199.hex");
    ASSERT_EQ(Run("encode --passphrase='" + std::string(kPassphrase) + "' " + Q(hex) + " " +
                  Q(dir.File("a.pex")))
                  .exitCode,
              0);
    EXPECT_EQ(Run("decode " + Q(dir.File("a.pex"))).exitCode, 0);

    // Encoded with the setting, decoded with the built-in default: the checks fail.
    ASSERT_EQ(Run("encode " + Q(hex) + " " + Q(dir.File("b.pex"))).exitCode, 0);
    std::filesystem::remove(dir.File("config/Quenmar/updater.ini"));
    const RunResult dec = Run("decode " + Q(dir.File("b.pex")));
    EXPECT_EQ(dec.exitCode, 1);
}

TEST_F(PexTool, FailedRecordCheckExitsWith1AndWritesNoImage) {
    ASSERT_EQ(Run("encode --passphrase k " + Q(TestDataFile("firmware/bad-checksum-line-3.hex")) +
                  " " + Q(dir.File("bad.pex")))
                  .exitCode,
              0);
    const RunResult dec =
        Run("decode --passphrase k " + Q(dir.File("bad.pex")) + " -o " + Q(dir.File("x.bin")));
    EXPECT_EQ(dec.exitCode, 1);
    EXPECT_NE(dec.out.find("> CheckSum error in .hex file, line 3\n"), std::string::npos);
    EXPECT_EQ(dec.out.find("BufferSize"), std::string::npos);
    EXPECT_NE(dec.err.find("record check failed"), std::string::npos) << dec.err;
    EXPECT_FALSE(std::filesystem::exists(dir.File("x.bin")));
}

// A file the updater refuses still decodes (exit 0, image written), with the cause as a
// warning; a failed first line hints at the passphrase; /dev/zero is refused at once.
TEST_F(PexTool, DecodeWarnsAboutWhatTheUpdaterRefuses) {
    dir.Write("cut.hex", ":0400000001020304F2\r\n");
    dir.Write("high.hex", ":020000040001F9\r\n:0400000001020304F2\r\n:00000001FF\r\n");
    dir.Write("two.hex",
              ":0400000001020304F2\r\n:020000040001F9\r\n:0400000001020304F2\r\n:00000001FF\r\n");
    for (const char* name : {"cut", "high", "two"}) {
        ASSERT_EQ(Run("encode --passphrase k " + Q(dir.File(std::string(name) + ".hex")) + " " +
                      Q(dir.File(std::string(name) + ".pex")))
                      .exitCode,
                  0);
    }
    const RunResult cut =
        Run("decode --passphrase k " + Q(dir.File("cut.pex")) + " -o " + Q(dir.File("c.bin")));
    EXPECT_EQ(cut.exitCode, 0);
    EXPECT_EQ(
        cut.err,
        "pextool: warning: " + dir.File("cut.pex") +
            ": No end-of-file record: the file is incomplete; the updater refuses this file\n");
    EXPECT_TRUE(std::filesystem::exists(dir.File("c.bin")));

    // One upper address for all the data is no cause for a warning; two are.
    const RunResult high = Run("decode --passphrase k " + Q(dir.File("high.pex")));
    EXPECT_EQ(high.exitCode, 0);
    EXPECT_EQ(high.err, "");
    const RunResult two = Run("decode --passphrase k " + Q(dir.File("two.pex")));
    EXPECT_EQ(two.exitCode, 0);
    EXPECT_EQ(two.err, "pextool: warning: " + dir.File("two.pex") +
                           ": Data under a second upper address in line 2; the updater refuses "
                           "this file\n");

    const RunResult other = Run("decode --passphrase other " + Q(dir.File("two.pex")));
    EXPECT_EQ(other.exitCode, 1);
    EXPECT_NE(
        other.err.find(": Line 1 fails its checks: the file is damaged or was made with another "
                       "passphrase\n"),
        std::string::npos)
        << other.err;

    const RunResult zero = Run("decode --passphrase k /dev/zero");
    EXPECT_EQ(zero.exitCode, 2);
    EXPECT_EQ(
        zero.err,
        "pextool: Cannot open file \"/dev/zero\": not a regular file (a device, pipe or socket)\n");
}

struct UsageCase {
    const char* name;
    std::string args;
    const char* errorPart;    // expected in standard error
    bool commandLine = true;  // a command-line problem: one line that points to --help
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class PexToolUsage : public PexTool, public testing::WithParamInterface<UsageCase> {};

TEST_P(PexToolUsage, ExitsWith2AndSaysWhy) {
    dir.Write("blank.hex", ":00000001FF\r\n\r\n:00000001FF\r\n");
    const std::string args = std::string(GetParam().args);
    std::string expanded;
    for (std::size_t at = 0; at < args.size(); ++at) {
        // "@" stands for the test's folder.
        if (args[at] == '@') {
            expanded += dir.Path().string();
        } else {
            expanded += args[at];
        }
    }
    const RunResult r = Run(expanded);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(GetParam().errorPart), std::string::npos) << r.err;
    EXPECT_EQ(r.err.rfind("pextool: ", 0), 0u) << r.err;
    const std::string hint = "; try --help\n";
    const bool pointsToHelp = r.err.size() > hint.size() &&
                              r.err.compare(r.err.size() - hint.size(), hint.size(), hint) == 0;
    EXPECT_EQ(pointsToHelp, GetParam().commandLine) << r.err;
    if (GetParam().commandLine) {
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PexToolUsage,
    testing::Values(
        UsageCase{"no_arguments", "", "missing command"},
        UsageCase{"unknown_command", "compress x", "unknown command 'compress'"},
        UsageCase{"unknown_option", "decode --verbose @/a.pex", "unknown option '--verbose'"},
        UsageCase{"encode_one_file", "encode @/a.hex", "encode needs INPUT.hex and OUTPUT.pex"},
        UsageCase{"decode_two_files", "decode @/a.pex @/b.pex", "decode needs exactly one"},
        UsageCase{"passphrase_without_value", "decode @/a.pex --passphrase", "needs a value"},
        UsageCase{"o_without_value", "decode @/a.pex -o", "-o needs a value"},
        UsageCase{"missing_input_hex", "encode @/absent.hex @/out.pex", "No such file", false},
        UsageCase{"missing_input_pex", "decode --passphrase k @/absent.pex", "No such file", false},
        UsageCase{"blank_input_line", "encode --passphrase k @/blank.hex @/out.pex",
                  "line 2 is empty", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PexTool, UnwritableOutputIsAFileError) {
    const RunResult r = Run("encode --passphrase k " + Q(TestDataFile("firmware/eof-only.hex")) +
                            " " + Q(dir.File("no/such/dir/out.pex")));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("No such file or directory"), std::string::npos) << r.err;
}

TEST_F(PexTool, ShortWriteOfImageIsAFileError) {
    ASSERT_EQ(Run("encode --passphrase k " + Q(TestDataFile("firmware/data-0-199.hex")) + " " +
                  Q(dir.File("a.pex")))
                  .exitCode,
              0);
    const RunResult r = Run("decode --passphrase k " + Q(dir.File("a.pex")) + " -o /dev/full");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("Stream write error"), std::string::npos) << r.err;
}

TEST_F(PexTool, HelpDocumentsBothCommands) {
    for (const char* args : {"--help", "decode --help", "-h"}) {
        const RunResult r = Run(args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_NE(r.out.find("pextool encode [--passphrase P] INPUT.hex OUTPUT.pex"),
                  std::string::npos);
        EXPECT_NE(r.out.find("pextool decode [--passphrase P] INPUT.pex [-o IMAGE.bin]"),
                  std::string::npos);
        EXPECT_NE(r.out.find("pextool verify [--public-key KEY] [--passphrase P] INPUT.pex"),
                  std::string::npos);
        EXPECT_NE(r.out.find("Quenmar/updater.ini"), std::string::npos);
    }
}

// verify: a file signed by the real minisign tool passes with its trusted comment and is then
// loaded; each refusal names its cause and exits 1; a command-line problem exits 2.
TEST_F(PexTool, VerifyChecksTheSignatureThenLoadsTheVerifiedBytes) {
    const testsupport::MinisignKey maker(dir, "maker");
    const testsupport::MinisignKey stranger(dir, "stranger");
    const auto encode = [&](const char* hex, const std::string& pex) {
        ASSERT_EQ(Run("encode --passphrase k " + Q(TestDataFile(hex)) + " " + Q(pex)).exitCode, 0);
    };
    const std::string good = dir.File("good.pex");
    encode("firmware/data-0-255.hex", good);
    maker.Sign(good, "version 1.4.2");
    const std::string key = " --public-key " + maker.publicKey + " ";

    const RunResult ok = Run("verify --passphrase k" + key + Q(good));
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
    EXPECT_NE(ok.out.find("Signature verified (key id " + maker.keyId +
                          ")\n"
                          "Trusted comment: version 1.4.2\n"),
              std::string::npos)
        << ok.out;
    EXPECT_NE(ok.out.find("> BufferSize :  256\n"), std::string::npos) << ok.out;

    // The key from the settings, the legacy form.
    std::filesystem::create_directories(dir.Path() / "config/Quenmar");
    dir.Write("config/Quenmar/updater.ini", "[firmware]\npublic_key=" + maker.publicKey + "\n");
    maker.Sign(good, "legacy build", true);
    const RunResult fromSetting = Run("verify --passphrase k " + Q(good));
    EXPECT_EQ(fromSetting.exitCode, 0) << fromSetting.err;
    EXPECT_NE(fromSetting.out.find("legacy form)\nTrusted comment: legacy build\n"),
              std::string::npos)
        << fromSetting.out;
    std::filesystem::remove(dir.File("config/Quenmar/updater.ini"));

    const std::string tampered = dir.File("tampered.pex");
    std::string bytes = ReadWholeFile(good);
    bytes[10] = bytes[10] == 'A' ? 'B' : 'A';
    dir.Write("tampered.pex", bytes);
    std::filesystem::copy_file(good + ".minisig", tampered + ".minisig");
    const std::string unsigned_ = dir.File("unsigned.pex");
    encode("firmware/data-0-255.hex", unsigned_);
    const std::string foreign = dir.File("foreign.pex");
    encode("firmware/data-0-255.hex", foreign);
    stranger.Sign(foreign);
    const std::string badRecords = dir.File("bad.pex");
    encode("firmware/bad-checksum-line-3.hex", badRecords);
    maker.Sign(badRecords, "version 0.0.1");

    const struct {
        std::string args;
        int exitCode;
        std::string says;
    } cases[] = {
        {key + Q(tampered), 1, "tampered.pex: the signature does not match the file\n"},
        {key + Q(unsigned_), 1,
         "unsigned.pex: the firmware file is not signed (" + unsigned_ + ".minisig: no such file)"},
        {key + Q(foreign), 1, "signed by another key (key id " + stranger.keyId + ")\n"},
        {key + Q(badRecords), 1, "bad.pex: a record check failed (see the log above)\n"},
        {" --public-key RWQA " + Q(good), 2,
         "the public key is not a minisign public key (3 bytes instead of 42)"},
        {" " + Q(good), 2, "verify needs --public-key KEY or the public_key setting; try --help"},
        // The key is looked at first: a bad one is named even when the file is missing too.
        {" --public-key RWQA " + Q(dir.File("absent.pex")), 2,
         "pextool: option --public-key: the public key is not a minisign public key (3 bytes "
         "instead of 42); try --help\n"},
        {key + Q(dir.File("absent.pex")), 2, "absent.pex"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const RunResult r = Run("verify --passphrase k" + c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Only a verified signature shows its comment: here the file with bad records.
        const bool verified = c.args.find("bad.pex") != std::string::npos;
        EXPECT_EQ(r.out.find("Trusted comment: version 0.0.1\n") != std::string::npos, verified)
            << r.out;
    }
}

// A trusted comment made to move the cursor, clear the screen, reverse the text or break the
// terminal's state is printed with each such character as '?'.
TEST_F(PexTool, VerifyShowsANastyTrustedCommentNeutralised) {
    const testsupport::MinisignKey maker(dir, "maker");
    const std::string pex = dir.File("nasty.pex");
    ASSERT_EQ(Run("encode --passphrase k " + Q(TestDataFile("firmware/data-0-255.hex")) + " " +
                  Q(pex))
                  .exitCode,
              0);
    const struct {
        const char* name;
        const char* printf;  // for the shell's printf: minisign is given its output
        const char* shown;
    } cases[] = {
        {"escape sequences", "v1\\033[2J\\033]0;title\\007", "v1?[2J?]0;title?"},
        {"C0 and DEL", "a\\001b\\010c\\177d", "a?b?c?d"},
        {"C1 as UTF-8", "a\\302\\233" "2Jb\\302\\235" "0;x", "a?2Jb?0;x"},
        {"bidi override and isolates", "v1\\342\\200\\256exe.fdp\\342\\201\\246x\\342\\201\\251",
         "v1?exe.fdp?x?"},
        {"marks", "\\342\\200\\216\\342\\200\\217\\330\\234", "???"},
        {"invalid UTF-8", "a\\377b\\300\\200c\\355\\240\\200", "a?b??c???"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::RunMinisign("-S -s " + testsupport::ShellQuoted(maker.secretFile) + " -m " +
                                 Q(pex) + " -t \"$(printf '" + c.printf + "')\"");
        const RunResult r = Run("verify --passphrase k --public-key " + maker.publicKey + " " + Q(pex));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("\nTrusted comment: ") + c.shown + "\n"), std::string::npos)
            << r.out;
        for (const char* bad : {"\x1b", "\x7f", "\xc2\x9b", "\xe2\x80\xae", "\xff"})
            EXPECT_EQ(r.out.find(bad), std::string::npos) << r.out;
    }
}

// A settings file that cannot be used and names the public key is a file error wherever
// pextool reads the settings: verify without --public-key, decode without --passphrase.
TEST_F(PexTool, SettingsThatWouldLoseTheKeyAreAFileError) {
    const std::string pex = dir.File("fw.pex");
    ASSERT_EQ(Run("encode --passphrase " + std::string(kPassphrase) + " " +
                  Q(TestDataFile("firmware/data-0-255.hex")) + " " + Q(pex))
                  .exitCode,
              0);
    std::filesystem::create_directories(dir.Path() / "config/Quenmar");
    const std::string ini = dir.File("config/Quenmar/updater.ini");
    dir.Write("config/Quenmar/updater.ini",
              "[firmware]\npassphrase=" + std::string(kPassphrase) +
                  "\npublic_key=RWT6lCKkdFnWefvL7MYQTx2OaRPOuSjunu34Z7xeqLVnnD0BZcl35cug\nbroken\n");
    const std::string why = "pextool: the settings file cannot be used (\"" + ini +
                            "\" line 4 is no setting, section or comment); it names what "
                            "protects the device (public_key, ca_file or an https:// "
                            "server_host), so nothing runs until the file is corrected\n";
    for (const std::string& args : {"verify " + Q(pex), "decode " + Q(pex)}) {
        SCOPED_TRACE(args);
        const RunResult r = Run(args);
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_EQ(r.err, why);
        EXPECT_EQ(r.out, "");
    }
    // A misspelt key is named with the one meant, and stops it the same way.
    dir.Write("config/Quenmar/updater.ini", "[firmware]\npublickey=RWQx\n");
    const RunResult misspelt = Run("verify " + Q(pex));
    EXPECT_EQ(misspelt.exitCode, 2);
    EXPECT_NE(misspelt.err.find("unknown key \"publickey\" in [firmware] (did you mean public_key?)"),
              std::string::npos)
        << misspelt.err;
    // Given on the command line, nothing comes from the file.
    const RunResult given = Run("decode --passphrase " + std::string(kPassphrase) + " " + Q(pex));
    EXPECT_EQ(given.exitCode, 0) << given.err;
}

}  // namespace
