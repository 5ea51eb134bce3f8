// The working folder set-up and the folder and file operations, on the real file system
// below a temporary profile folder given to the program through $HOME.
#include "platform/working_folder.h"
#include "support/expect_throw.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

std::string OsMessage(int code) {
    return std::generic_category().message(code);
}

void MakeFile(const std::string& path) {
    std::ofstream(path) << "x";
}

// Gives each test a fresh, empty profile folder as $HOME and restores $HOME afterwards.
class WorkingFolderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const char* home = std::getenv("HOME")) savedHome_ = home;
        root_ = home_.Path().string();
        profile_ = root_ + "/";
        ASSERT_EQ(setenv("HOME", root_.c_str(), 1), 0);
    }
    void TearDown() override {
        if (savedHome_)
            setenv("HOME", savedHome_->c_str(), 1);
        else
            unsetenv("HOME");
    }

    std::string DataDir() const { return profile_ + "QuenmarData"; }
    std::string UpdateDir() const { return profile_ + "QuenmarData/UpDate/"; }

    std::optional<std::string> savedHome_;
    TempDir home_;  // the profile folder
    std::string root_;     // the temporary profile folder, no separator at its end
    std::string profile_;  // root_ with its separator, as ProfileFolder() gives it
};

TEST_F(WorkingFolderTest, ProfileFolderIsHomeWithOneSeparator) {
    EXPECT_EQ(ProfileFolder(), profile_);
    setenv("HOME", profile_.c_str(), 1);  // already ending with a separator
    EXPECT_EQ(ProfileFolder(), profile_);
}

TEST_F(WorkingFolderTest, ProfileFolderFallsBackToThePasswordDatabase) {
    const passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir == '\0')
        GTEST_SKIP() << "this user has no home folder in the password database";
    std::string expected = entry->pw_dir;
    if (expected.back() != '/') expected += '/';
    for (const bool unset : {true, false}) {
        if (unset)
            unsetenv("HOME");
        else
            setenv("HOME", "", 1);
        EXPECT_EQ(ProfileFolder(), expected) << (unset ? "HOME unset" : "HOME empty");
    }
}

TEST_F(WorkingFolderTest, FirstRunCreatesBothFolders) {
    WorkFolder out;
    SetUpWorkFolder(out);
    EXPECT_TRUE(out.dataDirCreated);
    EXPECT_EQ(out.workDir, UpdateDir());
    EXPECT_EQ(out.workDir.back(), kPathSeparator);
    EXPECT_TRUE(fs::is_directory(DataDir()));
    EXPECT_TRUE(fs::is_directory(UpdateDir()));
}

TEST_F(WorkingFolderTest, LaterRunFindsBothFolders) {
    WorkFolder first;
    SetUpWorkFolder(first);
    MakeFile(first.workDir + "left.txt");  // a later run must not disturb what is inside
    WorkFolder second;
    second.dataDirCreated = true;
    SetUpWorkFolder(second);
    EXPECT_FALSE(second.dataDirCreated);
    EXPECT_EQ(second.workDir, UpdateDir());
    EXPECT_TRUE(fs::exists(second.workDir + "left.txt"));
}

TEST_F(WorkingFolderTest, ExistingDataFolderGetsTheMissingWorkFolder) {
    ASSERT_TRUE(fs::create_directory(DataDir()));
    WorkFolder out;
    SetUpWorkFolder(out);
    EXPECT_FALSE(out.dataDirCreated);
    EXPECT_EQ(out.workDir, UpdateDir());
    EXPECT_TRUE(fs::is_directory(UpdateDir()));
}

TEST_F(WorkingFolderTest, FileInPlaceOfTheDataFolderKeepsThePartialResult) {
    MakeFile(DataDir());
    WorkFolder out;
    const auto e = CaughtError<EInOutError>([&] {
        SetUpWorkFolder(out);
    });
    if (e) {
        EXPECT_EQ(std::string(e->what()),
                  "Cannot create folder \"" + DataDir() + "\": " + OsMessage(EEXIST));
        EXPECT_EQ(e->Code(), EEXIST);
    }
    EXPECT_EQ(out.workDir, DataDir());  // no separator: the second folder was never reached
    EXPECT_TRUE(out.dataDirCreated);
    EXPECT_TRUE(fs::is_regular_file(DataDir()));
}

TEST_F(WorkingFolderTest, FileInPlaceOfTheWorkFolderKeepsTheFullPath) {
    ASSERT_TRUE(fs::create_directory(DataDir()));
    MakeFile(DataDir() + "/UpDate");
    WorkFolder out;
    const auto e = CaughtError<EInOutError>([&] {
        SetUpWorkFolder(out);
    });
    if (e) {
        EXPECT_EQ(std::string(e->what()),
                  "Cannot create folder \"" + UpdateDir() + "\": " + OsMessage(EEXIST));
    }
    EXPECT_EQ(out.workDir, UpdateDir());
    EXPECT_FALSE(out.dataDirCreated);
}

// The home folder is not created on behalf of the user: the set-up reports the platform's error.
TEST_F(WorkingFolderTest, MissingProfileFolderIsReported) {
    const std::string missing = root_ + "/gone";
    setenv("HOME", missing.c_str(), 1);
    WorkFolder out;
    const auto e = CaughtError<EInOutError>([&] {
        SetUpWorkFolder(out);
    });
    if (e) {
        EXPECT_EQ(std::string(e->what()),
                  "Cannot create folder \"" + missing + "/QuenmarData\": " + OsMessage(ENOENT));
    }
    EXPECT_EQ(out.workDir, missing + "/QuenmarData");
    EXPECT_TRUE(out.dataDirCreated);
}

// Without $HOME and without a password database entry the profile folder is "", so both
// folders land in the current folder. Only a user id unknown to the database gets there, which
// needs root to switch to; the set-up runs in a child process that does so.
TEST_F(WorkingFolderTest, NoProfileFolderUsesTheCurrentFolder) {
    if (geteuid() != 0) GTEST_SKIP() << "switching to a user id without a home folder needs root";
    uid_t unknown = 54321;
    while (getpwuid(unknown) != nullptr && unknown < 54400) ++unknown;
    ASSERT_EQ(getpwuid(unknown), nullptr);
    ASSERT_EQ(chmod(root_.c_str(), 0777), 0) << OsMessage(errno);

    const pid_t child = fork();
    ASSERT_GE(child, 0) << OsMessage(errno);
    if (child == 0) {
        // Exit codes tell the parent which check failed.
        if (chdir(root_.c_str()) != 0 || setuid(unknown) != 0) _exit(10);
        unsetenv("HOME");
        if (!ProfileFolder().empty()) _exit(11);
        WorkFolder out;
        try {
            SetUpWorkFolder(out);
        } catch (...) {
            _exit(12);
        }
        if (!out.dataDirCreated) _exit(13);
        if (out.workDir != "QuenmarData/UpDate/") _exit(14);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(fs::is_directory(root_ + "/QuenmarData/UpDate"));
}

TEST_F(WorkingFolderTest, DirectoryExistsOnlyForFolders) {
    MakeFile(profile_ + "file");
    ASSERT_TRUE(fs::create_directory(profile_ + "folder"));
    const struct {
        std::string path;
        bool exists;
    } cases[] = {
        {profile_ + "folder", true},   {profile_ + "folder/", true}, {profile_ + "file", false},
        {profile_ + "missing", false}, {profile_ + "file/x", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(DirectoryExists(c.path), c.exists) << c.path;
}

TEST_F(WorkingFolderTest, CreateDirReportsThePlatformError) {
    MakeFile(profile_ + "file");
    ASSERT_TRUE(fs::create_directory(profile_ + "folder"));
    const struct {
        std::string path;
        int code;
    } cases[] = {
        {profile_ + "folder", EEXIST},
        {profile_ + "file", EEXIST},
        {profile_ + "missing/child", ENOENT},
        {profile_ + "file/child", ENOTDIR},
    };
    for (const auto& c : cases) {
        const auto e = CaughtError<EInOutError>([&] {
            CreateDir(c.path);
        });
        if (e) {
            EXPECT_EQ(std::string(e->what()),
                      "Cannot create folder \"" + c.path + "\": " + OsMessage(c.code));
            EXPECT_EQ(e->Code(), c.code);
        }
    }
    CreateDir(profile_ + "new");
    EXPECT_TRUE(fs::is_directory(profile_ + "new"));
}

TEST_F(WorkingFolderTest, RemoveDirRemovesOnlyEmptyFolders) {
    ASSERT_TRUE(fs::create_directories(profile_ + "full/inner"));
    ASSERT_TRUE(fs::create_directory(profile_ + "empty"));
    MakeFile(profile_ + "file");
    EXPECT_TRUE(RemoveDir(profile_ + "empty"));
    EXPECT_FALSE(fs::exists(profile_ + "empty"));
    EXPECT_FALSE(RemoveDir(profile_ + "full"));
    EXPECT_TRUE(fs::is_directory(profile_ + "full/inner"));
    EXPECT_FALSE(RemoveDir(profile_ + "missing"));
    EXPECT_FALSE(RemoveDir(profile_ + "file"));
    EXPECT_TRUE(fs::exists(profile_ + "file"));
}

TEST_F(WorkingFolderTest, RemoveFileDeletesOrReports) {
    MakeFile(profile_ + "file");
    RemoveFile(profile_ + "file");
    EXPECT_FALSE(fs::exists(profile_ + "file"));

    ASSERT_TRUE(fs::create_directory(profile_ + "folder"));
    const struct {
        std::string path;
        int code;
    } cases[] = {
        {profile_ + "file", ENOENT},
        {profile_ + "folder", EISDIR},
    };
    for (const auto& c : cases) {
        const auto e = CaughtError<EInOutError>([&] {
            RemoveFile(c.path);
        });
        if (e) {
            EXPECT_EQ(std::string(e->what()),
                      "Cannot delete file \"" + c.path + "\": " + OsMessage(c.code));
        }
    }
    EXPECT_TRUE(fs::is_directory(profile_ + "folder"));
}

// The whole life of the folders in a run that downloads: set up, file saved, file deleted,
// folders removed inner first. A folder this run did not create stays.
TEST_F(WorkingFolderTest, CleanUpAfterDownloadRemovesWhatThisRunCreated) {
    for (const bool existedBefore : {false, true}) {
        if (existedBefore) {
            ASSERT_TRUE(fs::create_directory(DataDir()));
        }
        WorkFolder out;
        SetUpWorkFolder(out);
        EXPECT_EQ(out.dataDirCreated, !existedBefore);
        MakeFile(out.workDir + "quenmar.pex");
        RemoveFile(out.workDir + "quenmar.pex");
        RemoveDir(out.workDir);
        if (out.dataDirCreated) RemoveDir(ProfileFolder() + "QuenmarData");
        EXPECT_FALSE(fs::exists(UpdateDir()));
        EXPECT_EQ(fs::exists(DataDir()), existedBefore);
        fs::remove_all(DataDir());
    }
}

// One run at a time in the folder: a second lock waits, and gives up with the busy message
// without creating or changing anything; releasing deletes the lock file again.
TEST_F(WorkingFolderTest, LockIsExclusiveAndTheWaitEndsWithTheBusyMessage) {
    WorkFolder folder;
    SetUpWorkFolder(folder);
    WorkFolderLock::SetWait(std::chrono::milliseconds(200));
    {
        WorkFolderLock first(folder);
        EXPECT_TRUE(fs::exists(folder.workDir + "update.lock"));
        WorkFolder second = folder;
        const auto e = CaughtError<EInOutError>([&] {
            WorkFolderLock again(second);
        });
        if (e) {
            EXPECT_EQ(std::string(e->what()),
                      "another update is using " + profile_ + "QuenmarData/UpDate");
        }
        EXPECT_EQ(second.workDir, folder.workDir);
        EXPECT_EQ(second.dataDirCreated, folder.dataDirCreated);
    }
    EXPECT_TRUE(fs::is_empty(folder.workDir)) << "the lock file goes with the lock";
    WorkFolderLock later(folder);  // free again
    later.Release();
    later.Release();
    EXPECT_TRUE(fs::is_empty(folder.workDir));
    WorkFolderLock::SetWait(std::chrono::seconds(60));
}

// The run before removed the folders after its download: the lock makes them again, and this
// run then owns the data folder it created.
TEST_F(WorkingFolderTest, LockMakesRemovedFoldersAgain) {
    WorkFolder folder;
    ASSERT_TRUE(fs::create_directory(DataDir()));
    SetUpWorkFolder(folder);
    ASSERT_FALSE(folder.dataDirCreated);
    fs::remove_all(DataDir());
    {
        WorkFolderLock lock(folder);
        EXPECT_TRUE(fs::is_directory(UpdateDir()));
        EXPECT_TRUE(folder.dataDirCreated);
    }
    EXPECT_TRUE(RemoveDir(folder.workDir));
}

// A folder that another copy of the program makes at the same moment counts as found.
TEST_F(WorkingFolderTest, CreateDirIfMissingAcceptsAFolderMadeMeanwhile) {
    EXPECT_TRUE(CreateDirIfMissing(DataDir()));
    EXPECT_FALSE(CreateDirIfMissing(DataDir()));
    MakeFile(profile_ + "file");
    EXPECT_THROW(CreateDirIfMissing(profile_ + "file"), EInOutError);
}

}  // namespace
