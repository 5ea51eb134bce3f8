#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "settings/settings_text.h"
#include "support/temp_dir.h"

namespace {

// Points the configuration folder at a private folder for one test.
class SettingsTest : public testing::Test {
  protected:
    // The old value is copied into a string because the pointer getenv returns need not stay valid
    // after setenv. hadOld_ tells an unset variable from an empty one.
    void SetUp() override {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        ::setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
    }
    // Restores the environment exactly, unsetting the variable if it had no value before, so later
    // tests see what they started with.
    void TearDown() override {
        if (hadOld_) {
            ::setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    // The subfolder must exist before the file can be written there. The case loops call this once
    // per case to give each case its own file content.
    void WriteIni(const std::string& content) {
        std::filesystem::create_directories(dir.Path() / "Quenmar");
        dir.Write("Quenmar/updater.ini", content);
    }

    TempDir dir;

  private:
    bool hadOld_ = false;
    std::string old_;
};

// The path follows XDG_CONFIG_HOME as SetUp set it, so it lies inside this test's folder.
TEST_F(SettingsTest, PathIsInTheConfigFolder) {
    EXPECT_EQ(UpdaterSettingsPath(), dir.File("Quenmar/updater.ini"));
}

// With no file at all, every field keeps its built-in default, and publicKey and caFile are empty.
TEST_F(SettingsTest, MissingFileGivesDefaults) {
    const UpdaterSettings s = LoadUpdaterSettings();
    EXPECT_EQ(s.passphrase, "k7p3&");
    EXPECT_EQ(s.serverHost, "firmware.quenmar.example");
    EXPECT_EQ(s.publicKey, "");
    EXPECT_EQ(s.caFile, "");
}

// Values found under [firmware] replace the defaults for those keys.
TEST_F(SettingsTest, ValuesFromTheFile) {
    WriteIni("[firmware]\npassphrase=Zq9!x\nserver_host=updates.example.org\n");
    const UpdaterSettings s = LoadUpdaterSettings();
    EXPECT_EQ(s.passphrase, "Zq9!x");
    EXPECT_EQ(s.serverHost, "updates.example.org");
}

// Keys are taken one by one: the passphrase keeps its default while the server host from the file
// is used.
TEST_F(SettingsTest, MissingKeyGivesItsDefaultOnly) {
    WriteIni("[firmware]\nserver_host=10.0.0.7\n");
    const UpdaterSettings s = LoadUpdaterSettings();
    EXPECT_EQ(s.passphrase, "k7p3&");
    EXPECT_EQ(s.serverHost, "10.0.0.7");
}

// An unquoted comma stays in the value. Quotes are removed from a quoted value, but the comma and
// space inside it are kept.
TEST_F(SettingsTest, PassphraseWithCommaAndQuotedValue) {
    WriteIni("[firmware]\npassphrase=a,b\nserver_host=\"host, quoted\"\n");
    const UpdaterSettings s = LoadUpdaterSettings();
    EXPECT_EQ(s.passphrase, "a,b");
    EXPECT_EQ(s.serverHost, "host, quoted");
}

// A minisign key holds '+', '/' and may end in '='; a Windows path holds backslashes.
TEST_F(SettingsTest, PublicKeyAndAuthorityFileAsWritten) {
    // Each case pairs INI lines with the publicKey and caFile expected. The server host check
    // shows that a file with only these keys keeps the default server.
    const struct {
        const char* ini;
        const char* publicKey;
        const char* caFile;
    } cases[] = {
        {"public_key=RWT6lCKkdFnWefvL7MYQTx2OaRPOuSjunu34Z7xeqLVnnD0BZcl35cug\n"
         "ca_file=/etc/quenmar/private-ca.pem\n",
         "RWT6lCKkdFnWefvL7MYQTx2OaRPOuSjunu34Z7xeqLVnnD0BZcl35cug", "/etc/quenmar/private-ca.pem"},
        {"public_key=RW+/x==\nca_file=\"C:\\\\certs\\\\ca.pem\"\n", "RW+/x==", "C:\\certs\\ca.pem"},
        {"ca_file=C:/certs/ca.pem\n", "", "C:/certs/ca.pem"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        WriteIni(std::string("[firmware]\n") + c.ini);
        const UpdaterSettings s = LoadUpdaterSettings();
        EXPECT_EQ(s.publicKey, c.publicKey);
        EXPECT_EQ(s.caFile, c.caFile);
        EXPECT_EQ(s.serverHost, "firmware.quenmar.example");
    }
}

// The history's two settings, in a section of their own.
TEST_F(SettingsTest, HistorySettings) {
    // Cases for the [history] section. With no file, history is on and the URL is empty. "off" and
    // "no" turn history off, "on" keeps it on, and a URL is taken whole, query included.
    const struct {
        const char* ini;
        bool history;
        const char* url;
    } cases[] = {
        {"", true, ""},
        {"[history]\nhistory=off\n", false, ""},
        {"[history]\nhistory=no\n", false, ""},
        {"[history]\nhistory=on\n", true, ""},
        {"[history]\nhistory_url=postgresql://line@db.example/history?passfile=/etc/q/pgpass\n",
         true, "postgresql://line@db.example/history?passfile=/etc/q/pgpass"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ini);
        WriteIni(c.ini);
        const UpdaterSettings s = LoadUpdaterSettings();
        EXPECT_EQ(s.history, c.history);
        EXPECT_EQ(s.historyUrl, c.url);
        EXPECT_EQ(s.warning, "");
    }
}

// Lines starting with ; or #, and blank lines, count as valid. A file made of them plus one
// setting therefore raises no warning.
TEST_F(SettingsTest, UsedFileGivesNoWarning) {
    EXPECT_EQ(LoadUpdaterSettings().warning, "") << "a missing file is no cause for a warning";
    WriteIni("; comment\n# comment\n\n[firmware]\npassphrase=p\n");
    EXPECT_EQ(LoadUpdaterSettings().warning, "");
}

// Windows Notepad starts a file with a byte-order mark and people write names as they like:
// neither loses a setting.
TEST_F(SettingsTest, ByteOrderMarkAndCaseOfNamesAreNoObstacle) {
    const std::string key = "RWT6lCKkdFnWefvL7MYQTx2OaRPOuSjunu34Z7xeqLVnnD0BZcl35cug";
    // CRLF endings, a UTF-8 byte-order mark before the first section, and any letter case in
    // section and key names are all accepted. Values keep their own case.
    WriteIni("\xEF\xBB\xBF[Firmware]\r\nServer_Host=https://updates.example.org\r\n"
             "PUBLIC_KEY=" + key + "\r\nCA_File=/etc/q/ca.pem\r\n[HISTORY]\r\nHistory=off\r\n");
    const UpdaterSettings s = LoadUpdaterSettings();
    EXPECT_EQ(s.error, "");
    EXPECT_EQ(s.warning, "");
    EXPECT_EQ(s.serverHost, "https://updates.example.org");
    EXPECT_EQ(s.publicKey, key);
    EXPECT_EQ(s.caFile, "/etc/q/ca.pem");
    EXPECT_FALSE(s.history);
}

// A key nobody reads is named with the key it is nearest to. One meant for what protects the
// device stops the run: the user asked for a check that would otherwise not happen.
TEST_F(SettingsTest, UnknownKeysAreNamedWithTheNearestKnownKey) {
    const std::string path = dir.File("Quenmar/updater.ini");
    const std::string stops =
        "; it names what protects the device (public_key, ca_file or an https:// server_host), "
        "so nothing runs until the file is corrected";
    const struct {
        const char* name;
        const char* ini;
        std::string warning;
        std::string error;
    } cases[] = {
        {"dash for underscore", "[firmware]\npublic-key=RWQx\n", "",
         "the settings file cannot be used (\"" + path +
             "\" line 2: unknown key \"public-key\" in [firmware] (did you mean public_key?))" +
             stops},
        {"words run together", "[firmware]\npublickey=RWQx\n", "",
         "the settings file cannot be used (\"" + path +
             "\" line 2: unknown key \"publickey\" in [firmware] (did you mean public_key?))" +
             stops},
        {"authority misspelt", "[firmware]\ncafile=/etc/ca.pem\n", "",
         "the settings file cannot be used (\"" + path +
             "\" line 2: unknown key \"cafile\" in [firmware] (did you mean ca_file?))" + stops},
        {"key in the wrong section", "[history]\npublic_key=RWQx\n", "",
         "the settings file cannot be used (\"" + path +
             "\" line 2: unknown key \"public_key\" in [history] (did you mean [firmware] "
             "public_key?))" +
             stops},
        {"section misspelt", "[firmwre]\npublic_key=RWQx\n", "",
         "the settings file cannot be used (\"" + path +
             "\" line 2: unknown key \"public_key\" in [firmwre] (did you mean [firmware] "
             "public_key?))" +
             stops},
        {"https server under another name", "[firmware]\nserver=https://fw.example\n", "",
         "the settings file cannot be used (\"" + path +
             "\" line 2: unknown key \"server\" in [firmware])" + stops},
        {"plain server misspelt", "[firmware]\nserver_hots=fw.example\n",
         "\"" + path +
             "\" line 2: unknown key \"server_hots\" in [firmware] (did you mean server_host?), "
             "ignored",
         ""},
        {"passphrase misspelt and an unknown key",
         "passphrase=a\n[firmware]\npasphrase=b\ncolour=blue\n",
         "\"" + path + "\" line 1: unknown key \"passphrase\" before any section (did you mean "
         "[firmware] passphrase?), ignored; \"" + path +
             "\" line 3: unknown key \"pasphrase\" in [firmware] (did you mean passphrase?), "
             "ignored; \"" + path + "\" line 4: unknown key \"colour\" in [firmware], ignored",
         ""},
        {"another section's key", "[firmware]\nhistory=off\n",
         "\"" + path +
             "\" line 2: unknown key \"history\" in [firmware] (did you mean [history] "
             "history?), ignored",
         ""},
    };
    // Whatever the case, no unknown key changes a value: publicKey stays empty, the server host
    // keeps its default and history stays on.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteIni(c.ini);
        const UpdaterSettings s = LoadUpdaterSettings();
        EXPECT_EQ(s.warning, c.warning);
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(s.publicKey, "");
        EXPECT_EQ(s.serverHost, "firmware.quenmar.example");
        EXPECT_TRUE(s.history);
    }
}

// A file that cannot be used as a whole and names a public key, a ca_file or an https://
// server stops the run with its cause: the defaults would download over plain HTTP and check
// nothing. No value from the file is ever part of the words.
TEST_F(SettingsTest, UnusableFileThatNamesProtectionStopsTheRun) {
    const std::string path = dir.File("Quenmar/updater.ini");
    const std::string key = "RWT6lCKkdFnWefvL7MYQTx2OaRPOuSjunu34Z7xeqLVnnD0BZcl35cug";
    const std::string stops =
        "; it names what protects the device (public_key, ca_file or an https:// server_host), "
        "so nothing runs until the file is corrected";
    const struct {
        const char* name;
        std::string ini;
        std::string cause;
    } cases[] = {
        {"line without =", "[firmware]\npublic_key=" + key + "\nsecret passphrase\n",
         "\"" + path + "\" line 3 is no setting, section or comment"},
        {"the key's own line without =", "[firmware]\npublic_key " + key + "\n",
         "\"" + path + "\" line 2 is no setting, section or comment"},
        {"open quote", "[firmware]\npublic_key=\"" + key + "\n",
         "\"" + path + "\" line 2 is no setting, section or comment"},
        {"ca_file and a bad line", "[firmware]\nca_file=/etc/ca.pem\n[history\n",
         "\"" + path + "\" line 3 is no setting, section or comment"},
        {"https server and a bad line", "[firmware]\nserver_host=HTTPS://fw.example\n=x\n",
         "\"" + path + "\" line 3 is no setting, section or comment"},
        {"byte-order mark, https, key, ca_file and a bad line",
         "\xEF\xBB\xBF[firmware]\r\nserver_host=https://fw.example\r\npublic_key=" + key +
             "\r\nca_file=C:\\ca.pem\r\nsecret\r\n",
         "\"" + path + "\" line 5 is no setting, section or comment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteIni(c.ini);
        const UpdaterSettings s = LoadUpdaterSettings();
        // The cause sits in parentheses between the fixed lead text and the stop text. None of
        // these cases gives a warning alongside the error.
        EXPECT_EQ(s.error, "the settings file cannot be used (" + c.cause + ")" + stops);
        EXPECT_EQ(s.warning, "");
        // The key and the word "secret" come only from the file's text, so finding either in the
        // error would mean a value was quoted.
        EXPECT_EQ(s.error.find(key), std::string::npos);
        EXPECT_EQ(s.error.find("secret"), std::string::npos);
        EXPECT_EQ(s.publicKey, "");
        EXPECT_EQ(s.serverHost, "firmware.quenmar.example");
    }
}

// A regular file whose text cannot be had in full may name a public key: it stops the run too.
TEST_F(SettingsTest, FileThatCannotBeReadInFullStopsTheRun) {
    const std::string path = dir.File("Quenmar/updater.ini");
    // 70000 bytes of comment pass the 65536-byte limit, so the key after them is never reached. A
    // file too long to read whole is an error whatever it holds.
    WriteIni("[firmware]\n" + std::string(70000, ';') + "\npublic_key=RWQx\n");
    UpdaterSettings s = LoadUpdaterSettings();
    EXPECT_EQ(s.error, "the settings file cannot be used (\"" + path +
                           "\" holds more than 65536 bytes); what it sets cannot be known, so "
                           "nothing runs until it is corrected");
    EXPECT_EQ(s.publicKey, "");
    WriteIni("[firmware]\npublic_key=RWQx\n");
    ::chmod(path.c_str(), 0);
    if (::access(path.c_str(), R_OK) != 0) {  // root reads it anyway
        s = LoadUpdaterSettings();
        EXPECT_EQ(s.error, "the settings file cannot be used (Cannot open file \"" + path +
                               "\": Permission denied); what it sets cannot be known, so "
                               "nothing runs until it is corrected");
    }
    ::chmod(path.c_str(), 0600);
}

// Whatever stands in place of the file, the load returns at once with the defaults and says
// why; a pipe with no writer would block a plain read for ever. A file with a bad line that
// names nothing that protects the device is used no more than a folder is, but is no reason
// to stop.
TEST_F(SettingsTest, FileThatCannotBeUsedGivesTheDefaultsAndTheCause) {
    const std::string path = dir.File("Quenmar/updater.ini");
    // Each case puts something unusable in place of the file and gives the cause the warning must
    // name. A fifo is refused as not a regular file, which keeps the load from blocking; a folder
    // is named as such; and bad lines that name nothing protective give their line number.
    const struct {
        const char* name;
        std::function<void()> make;
        std::string cause;
    } cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "Cannot open file \"" + path + "\": not a regular file (a device, pipe or socket)"},
        {"folder", [&] { std::filesystem::create_directory(path); },
         "Cannot open file \"" + path + "\": a folder, not a file"},
        {"garbage",
         [&] {
             WriteIni(
                 "[firmware]\npassphrase=secret\n\x7f"
                 "ELF\x01\x01\n");
         },
         "\"" + path + "\" line 3 is no setting, section or comment"},
        {"unclosed_quote", [&] { WriteIni("[firmware]\nserver_host=\"h\n"); },
         "\"" + path + "\" line 2 is no setting, section or comment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Wiping and recreating the folder first means no fifo, folder or file from the previous
        // case is left for the next.
        std::filesystem::remove_all(dir.Path() / "Quenmar");
        std::filesystem::create_directories(dir.Path() / "Quenmar");
        c.make();
        const UpdaterSettings s = LoadUpdaterSettings();
        EXPECT_EQ(s.passphrase, "k7p3&");
        EXPECT_EQ(s.serverHost, "firmware.quenmar.example");
        EXPECT_EQ(s.warning, "Settings file not used (" + c.cause + "); the defaults are used");
        EXPECT_EQ(s.error, "");
        EXPECT_EQ(s.warning.find("secret"), std::string::npos);
    }
}

// A line longer than any buffer (a long passphrase, a value aligned far to the right) is read
// whole: cut, its value would change without a word, or a bad line would hide the https:// or
// the public key it names past the cut and give way to the unprotected defaults. The bad-line
// rules hold for it as for any line, with its own number.
TEST_F(SettingsTest, LongLinesAreReadWhole) {
    const std::string path = dir.File("Quenmar/updater.ini");
    const std::string key = "RWT6lCKkdFnWefvL7MYQTx2OaRPOuSjunu34Z7xeqLVnnD0BZcl35cug";
    // 5000 characters is past the 4 KiB the case names mention, so every case that uses longText
    // or pad crosses that boundary.
    const std::string longText(5000, 'p');
    const std::string pad(5000, ' ');
    const std::string stops =
        "; it names what protects the device (public_key, ca_file or an https:// server_host), "
        "so nothing runs until the file is corrected";
    // Builds the bad-line cause for line n in the loader's words.
    const auto badLine = [&](int n) {
        return "\"" + path + "\" line " + std::to_string(n) + " is no setting, section or comment";
    };
    // passphrase is the value expected when the file is used. In the error and warning cases it is
    // the default, since nothing from the file is kept.
    const struct {
        const char* name;
        std::string ini;
        std::string passphrase;  // when used
        std::string serverHost;
        std::string publicKey;
        std::string warning;
        std::string error;
    } cases[] = {
        {"long passphrase", "[firmware]\npassphrase=" + longText + "\n", longText,
         kDefaultServerHost, "", "", ""},
        {"long quoted value, its quote past 4 KiB",
         "[firmware]\nserver_host=\"" + longText + ", q\"\n", kDefaultPassphrase,
         longText + ", q", "", "", ""},
        {"https server aligned far right", "[firmware]\nserver_host" + pad + "= https://fw.example\n",
         kDefaultPassphrase, "https://fw.example", "", "", ""},
        {"public key aligned far right", "[firmware]\r\npublic_key" + pad + "=" + key + "\r\n",
         kDefaultPassphrase, kDefaultServerHost, key, "", ""},
        {"long comment, then the settings", ";" + longText + "\n[firmware]\npassphrase=x\n", "x",
         kDefaultServerHost, "", "", ""},
        {"end-of-file mark after the last line", "[firmware]\r\npassphrase=x\r\n\x1A", "x",
         kDefaultServerHost, "", "", ""},
        // Bad lines: what they name past 4 KiB counts as what they name before it.
        {"bad line naming https past 4 KiB",
         "[firmware]\npassphrase=x\nserver_host" + pad + "https://fw.example\n",
         kDefaultPassphrase, kDefaultServerHost, "", "",
         "the settings file cannot be used (" + badLine(3) + ")" + stops},
        {"bad line naming the public key past 4 KiB",
         "[firmware]\n" + longText + " public_key\n", kDefaultPassphrase, kDefaultServerHost, "",
         "", "the settings file cannot be used (" + badLine(2) + ")" + stops},
        {"long bad line naming nothing that protects, after a long comment",
         "[firmware]\n;" + longText + "\npassphrase=x\n" + longText + "\n", kDefaultPassphrase,
         kDefaultServerHost, "", "Settings file not used (" + badLine(4) + "); the defaults are used",
         ""},
        {"end-of-file mark inside the file",
         "[firmware]\n\x1A\npublic_key=" + key + "\n", kDefaultPassphrase, kDefaultServerHost,
         "", "", "the settings file cannot be used (" + badLine(2) + ")" + stops},
    };
    // Cases cover long values, a quote closing past 4 KiB, keys padded with 5000 blanks before =,
    // and a trailing 0x1A end-of-file mark, all of which read as usual. A 0x1A on a line of its
    // own inside the file is a bad line.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteIni(c.ini);
        const UpdaterSettings s = LoadUpdaterSettings();
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(s.warning, c.warning);
        EXPECT_EQ(s.passphrase, c.passphrase);
        EXPECT_EQ(s.serverHost, c.serverHost);
        EXPECT_EQ(s.publicKey, c.publicKey);
        // longText is all p, so three p in a row in any message would mean a value leaked into it.
        EXPECT_EQ((s.error + s.warning).find("ppp"), std::string::npos) << "a value was shown";
    }
}

// Calls ParseSettingsText alone. Each case gives the passphrase and server host found (unset when
// absent) and the first bad line number, or 0 if none. Only [firmware] keys are read: keys before
// any section or in another section are ignored, and the last repeat wins. Blanks around names and
// values are trimmed, and blanks inside an unquoted comma list are dropped. A lone CR also ends a
// line.
TEST(SettingsText, ReadsTheFormatTheWriterUses) {
    const struct {
        const char* name;
        const char* text;
        std::optional<std::string> passphrase;
        std::optional<std::string> serverHost;
        int badLine;
    } cases[] = {
        {"empty", "", {}, {}, 0},
        {"plain", "[firmware]\npassphrase=a\nserver_host=h\n", "a", "h", 0},
        {"crlf_and_cr", "[firmware]\r\npassphrase=a\rserver_host=h", "a", "h", 0},
        {"blanks_around", "  [ firmware ] \n\tpassphrase  =  a b  \n", "a b", {}, 0},
        {"comma_list_joined", "[firmware]\npassphrase=a , b,c\n", "a,b,c", {}, 0},
        {"quoted_with_escapes",
         "[firmware]\npassphrase=\"x\\\"y\\\\z, w\"  \n",
         "x\"y\\z, w",
         {},
         0},
        {"other_section_ignored",
         "[other]\npassphrase=no\n[firmware]\nserver_host=h\n",
         {},
         "h",
         0},
        {"no_section", "passphrase=no\n", {}, {}, 0},
        {"later_key_wins", "[firmware]\npassphrase=a\npassphrase=b\n", "b", {}, 0},
        {"empty_value", "[firmware]\npassphrase=\n", "", {}, 0},
        {"line_without_equals", "[firmware]\npassphrase\n", {}, {}, 2},
        {"key_missing", "=x\n", {}, {}, 1},
        {"section_not_closed", "[firmware\n", {}, {}, 1},
        {"text_after_quote", "[firmware]\npassphrase=\"a\" b\n", {}, {}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const SettingsText read = ParseSettingsText(c.text);
        EXPECT_EQ(read.passphrase, c.passphrase);
        EXPECT_EQ(read.serverHost, c.serverHost);
        EXPECT_EQ(read.badLine, c.badLine);
    }
    const SettingsText nul =
        ParseSettingsText(std::string_view("[firmware]\npass\0phrase=a\n", 25));
    EXPECT_EQ(nul.badLine, 2);
    EXPECT_FALSE(nul.passphrase);
}

}  // namespace
