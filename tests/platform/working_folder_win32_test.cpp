// The working folder on Windows: the profile folder from the shell, backslash paths, and
// the system's error numbers. The set-up cases work in the real profile folder, so they
// run only when it holds no "QuenmarData" yet (a fresh wine prefix, a test account), and
// remove what they made.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/working_folder.h"
#include "support/temp_dir.h"
#include "support/expect_throw.h"

namespace {

namespace fs = std::filesystem;

void MakeFile(const std::string& path) {
    std::ofstream(path) << "x";
}

TEST(WorkingFolderWin32, ProfileFolderIsAnExistingFolderEndingInABackslash) {
    const std::string profile = ProfileFolder();
    ASSERT_FALSE(profile.empty());
    EXPECT_EQ(profile.back(), '\\');
    EXPECT_NE(profile.find(":\\"), std::string::npos) << profile;  // a drive path
    EXPECT_TRUE(DirectoryExists(profile));
    EXPECT_EQ(ProfileFolder(), profile);
}

class WorkFolderSetUp : public testing::Test {
  protected:
    void SetUp() override {
        profile_ = ProfileFolder();
        ASSERT_FALSE(profile_.empty());
        if (fs::exists(DataDir()))
            GTEST_SKIP() << DataDir() << " exists already; the set-up cases leave it alone";
    }
    void TearDown() override {
        std::error_code ignored;
        if (!profile_.empty() && !IsSkipped()) fs::remove_all(DataDir(), ignored);
    }
    std::string DataDir() const { return profile_ + "QuenmarData"; }
    std::string WorkDir() const { return profile_ + "QuenmarData\\UpDate\\"; }

    std::string profile_;
};

TEST_F(WorkFolderSetUp, FirstRunCreatesBothAndALaterRunFindsThem) {
    WorkFolder first;
    SetUpWorkFolder(first);
    EXPECT_TRUE(first.dataDirCreated);
    EXPECT_EQ(first.workDir, WorkDir());
    EXPECT_TRUE(DirectoryExists(first.workDir));

    // A downloaded file lives there as a byte file, then the clean-up removes it all.
    const std::string pex = first.workDir + "quenmar.pex";
    const std::string bytes("line\r\nnext\n\x1A\0end", 16);
    WriteFileBytes(pex, bytes.data(), bytes.size());
    EXPECT_EQ(ReadWholeFile(pex), bytes);

    WorkFolder second;
    second.dataDirCreated = true;
    SetUpWorkFolder(second);
    EXPECT_FALSE(second.dataDirCreated);
    EXPECT_EQ(second.workDir, WorkDir());
    EXPECT_TRUE(fs::exists(pex));

    RemoveFile(pex);
    EXPECT_TRUE(RemoveDir(second.workDir));
    EXPECT_TRUE(RemoveDir(DataDir()));
    EXPECT_FALSE(fs::exists(DataDir()));
}

TEST_F(WorkFolderSetUp, FileInPlaceOfTheDataFolderKeepsThePartialResult) {
    MakeFile(DataDir());
    WorkFolder out;
    const auto e = CaughtError<EInOutError>([&] {
        SetUpWorkFolder(out);
    });
    if (e) {
        EXPECT_EQ(e->Code(), ERROR_ALREADY_EXISTS);
        EXPECT_EQ(std::string(e->what()).rfind("Cannot create folder \"" + DataDir() + "\": ", 0),
                  0u)
            << e->what();
    }
    EXPECT_EQ(out.workDir, DataDir());
    EXPECT_TRUE(out.dataDirCreated);
}

TEST(WorkingFolderWin32, FolderOperationsReportTheSystemError) {
    TempDir dir;
    const std::string root = dir.Path().string() + "\\";
    MakeFile(root + "file");
    CreateDir(root + "folder");
    EXPECT_TRUE(DirectoryExists(root + "folder"));
    EXPECT_TRUE(DirectoryExists(root + "folder\\"));
    EXPECT_FALSE(DirectoryExists(root + "file"));
    EXPECT_FALSE(DirectoryExists(root + "missing"));
    EXPECT_FALSE(DirectoryExists(""));

    const struct {
        std::string path;
        DWORD code;
    } cases[] = {
        {root + "folder", ERROR_ALREADY_EXISTS},
        {root + "file", ERROR_ALREADY_EXISTS},
        {root + "missing\\child", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        const auto e = CaughtError<EInOutError>([&] {
            CreateDir(c.path);
        });
        if (e) {
            EXPECT_EQ(e->Code(), static_cast<int>(c.code)) << c.path;
            EXPECT_NE(std::string(e->what()).find(c.path), std::string::npos);
        }
    }

    MakeFile(root + "folder\\inner");
    EXPECT_FALSE(RemoveDir(root + "folder"));  // not empty
    EXPECT_FALSE(RemoveDir(root + "file"));
    EXPECT_FALSE(RemoveDir(root + "missing"));
    RemoveFile(root + "folder\\inner");
    EXPECT_TRUE(RemoveDir(root + "folder"));
    EXPECT_THROW(RemoveFile(root + "folder"), EInOutError);
}

}  // namespace
