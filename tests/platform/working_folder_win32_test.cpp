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
#include "support/expect_throw.h"
#include "support/temp_dir.h"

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
    const auto e = CaughtError<EInOutError>([&] { SetUpWorkFolder(out); });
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
        const auto e = CaughtError<EInOutError>([&] { CreateDir(c.path); });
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

// Files of the working folder are made new: a leftover file or link is replaced as an entry
// (CREATE_NEW never opens an existing name, FILE_FLAG_OPEN_REPARSE_POINT never follows one), a
// folder in the way is refused, and only this process's own file is removed again.
TEST(WorkingFolderWin32, WorkingFilesAreMadeNewAndRemovedOnlyByTheirMaker) {
    TempDir dir;
    const std::string root = dir.Path().string() + "\\";
    const std::string file = root + "quenmar.pex";
    MakeFile(file);
    EXPECT_FALSE(RemoveCreatedFile(file)) << "not made by this process";
    WriteNewFile(file, "new", 3);
    EXPECT_EQ(fs::file_size(file), 3u);
    EXPECT_TRUE(RemoveCreatedFile(file));
    EXPECT_FALSE(fs::exists(file));

    CreateDir(root + "folder");
    EXPECT_THROW(WriteNewFile(root + "folder", "x", 1), EInOutError);
    EXPECT_TRUE(DirectoryExists(root + "folder"));

    // A link to a file outside: replaced, never written through. Links need a privilege that
    // a test account may lack; then this part is skipped.
    const std::string outside = root + "outside.bin";
    std::ofstream(outside) << "keep";
    const std::string link = root + "data.bin";
    if (!CreateSymbolicLinkA(link.c_str(), outside.c_str(), 0))
        GTEST_SKIP() << "no symbolic links here (error " << GetLastError() << ")";
    WriteNewFile(link, "image", 5);
    std::ifstream in(outside);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "keep");
    EXPECT_EQ(GetFileAttributesA(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_TRUE(RemoveCreatedFile(link));

    // A link in place of the working folder is refused, and a clean-up never removes through it.
    const std::string elsewhere = root + "V";
    CreateDir(elsewhere);
    CreateDir(root + "QuenmarData");
    const std::string work = root + "QuenmarData\\UpDate";
    if (!CreateSymbolicLinkA(work.c_str(), elsewhere.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY))
        GTEST_SKIP() << "no folder links here (error " << GetLastError() << ")";
    // Wine makes a link that GetFileAttributes cannot even find: nothing to test there.
    const DWORD linkAttributes = GetFileAttributesA(work.c_str());
    if (linkAttributes == INVALID_FILE_ATTRIBUTES ||
        (linkAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
        GTEST_SKIP() << "the folder link is not reported as a reparse point here (wine)";
    WorkFolder folder{work + "\\", false};
    EXPECT_THROW(WorkFolderLock lock(folder), EInOutError);
    EXPECT_FALSE(RemoveDir(folder.workDir));
    EXPECT_TRUE(DirectoryExists(elsewhere));
    EXPECT_FALSE(fs::exists(elsewhere + "\\update.lock"));
}

}  // namespace
