#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace {

// Points the configuration folder at a private folder for one test.
class SettingsTest : public testing::Test {
  protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_CONFIG_HOME");
        hadOld_ = old != nullptr;
        if (hadOld_) old_ = old;
        ::setenv("XDG_CONFIG_HOME", dir.Path().c_str(), 1);
    }
    void TearDown() override {
        if (hadOld_) {
            ::setenv("XDG_CONFIG_HOME", old_.c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    void WriteIni(const std::string& content) {
        std::filesystem::create_directories(dir.Path() / "Quenmar");
        dir.Write("Quenmar/updater.ini", content);
    }

    TempDir dir;

  private:
    bool hadOld_ = false;
    std::string old_;
};

TEST_F(SettingsTest, PathIsInTheConfigFolder) {
    EXPECT_EQ(UpdaterSettingsPath().toStdString(), dir.File("Quenmar/updater.ini"));
}

TEST_F(SettingsTest, MissingFileGivesDefaults) {
    const UpdaterSettings s = LoadUpdaterSettings();
    EXPECT_EQ(s.passphrase, "k7p3&");
    EXPECT_EQ(s.serverHost, "firmware.quenmar.example");
    EXPECT_EQ(s.publicKey, "");
    EXPECT_EQ(s.caFile, "");
}

TEST_F(SettingsTest, ValuesFromTheFile) {
    WriteIni("[firmware]\npassphrase=Zq9!x\nserver_host=updates.example.org\n");
    const UpdaterSettings s = LoadUpdaterSettings();
    EXPECT_EQ(s.passphrase, "Zq9!x");
    EXPECT_EQ(s.serverHost, "updates.example.org");
}

TEST_F(SettingsTest, MissingKeyGivesItsDefaultOnly) {
    WriteIni("[firmware]\nserver_host=10.0.0.7\n");
    const UpdaterSettings s = LoadUpdaterSettings();
    EXPECT_EQ(s.passphrase, "k7p3&");
    EXPECT_EQ(s.serverHost, "10.0.0.7");
}

TEST_F(SettingsTest, PassphraseWithCommaAndQuotedValue) {
    WriteIni("[firmware]\npassphrase=a,b\nserver_host=\"host, quoted\"\n");
    const UpdaterSettings s = LoadUpdaterSettings();
    EXPECT_EQ(s.passphrase, "a,b");
    EXPECT_EQ(s.serverHost, "host, quoted");
}

// A minisign key holds '+', '/' and may end in '='; a Windows path holds backslashes.
TEST_F(SettingsTest, PublicKeyAndAuthorityFileAsWritten) {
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

}  // namespace
