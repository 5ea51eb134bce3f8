// The working folder set-up and the folder and file operations, on the real file system
// below a temporary profile folder given to the program through $HOME.
#include "platform/working_folder.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/expect_throw.h"
#include "support/temp_dir.h"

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
    TempDir home_;         // the profile folder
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
    const auto e = CaughtError<EInOutError>([&] { SetUpWorkFolder(out); });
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
    const auto e = CaughtError<EInOutError>([&] { SetUpWorkFolder(out); });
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
    const auto e = CaughtError<EInOutError>([&] { SetUpWorkFolder(out); });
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
        const auto e = CaughtError<EInOutError>([&] { CreateDir(c.path); });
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
        const auto e = CaughtError<EInOutError>([&] { RemoveFile(c.path); });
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
    {
        WorkFolderLock first(folder);
        EXPECT_TRUE(fs::exists(folder.workDir + "update.lock"));
        WorkFolder second = folder;
        const auto e = CaughtError<EInOutError>(
            [&] { WorkFolderLock again(second, LockWait{std::chrono::milliseconds(200)}); });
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
}

// The wait and its stop belong to each caller: a stop ends one waiting run's wait at once
// (not after its minute), while another run waiting beside it still gets the lock when freed.
TEST_F(WorkingFolderTest, AStopEndsOnlyItsOwnWaitForTheLock) {
    using namespace std::chrono_literals;
    using Clock = std::chrono::steady_clock;
    WorkFolder folder;
    SetUpWorkFolder(folder);
    std::optional<WorkFolderLock> first(std::in_place, folder);
    std::atomic<bool> stopOne{false}, stopOther{false};
    std::atomic<bool> otherGotIt{false};
    std::optional<std::string> stopped;
    std::thread stoppedRun([&] {
        WorkFolder mine = folder;
        try {
            WorkFolderLock lock(mine, LockWait{60s, &stopOne});
        } catch (const ELockWaitStopped& e) {
            stopped = e.what();
        }
    });
    std::thread patientRun([&] {
        WorkFolder mine = folder;
        WorkFolderLock lock(mine, LockWait{60s, &stopOther});
        otherGotIt = true;
    });
    std::this_thread::sleep_for(300ms);  // both wait now
    const auto asked = Clock::now();
    stopOne = true;
    stoppedRun.join();
    const auto took = Clock::now() - asked;
    EXPECT_LT(took, 2s) << "the stop was not seen during the wait";
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(*stopped, "stopped while waiting for " + profile_ + "QuenmarData/UpDate");
    EXPECT_FALSE(otherGotIt.load());
    first.reset();
    patientRun.join();
    EXPECT_TRUE(otherGotIt.load());
    EXPECT_TRUE(fs::is_empty(folder.workDir));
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

// Links in place of the working folders or their files never lead a run's writes or its
// clean-up elsewhere: the folders are refused with their cause before anything is made in
// them, a link in place of a file is replaced as a link, and the files behind stay as they were.
struct LinkCase {
    const char* name;
    const char* linkAt;  // below the profile folder
    const char* target;  // below the profile folder, made before the link
    bool targetIsFolder;
    bool targetExists;
    const char* refusedFolder;  // the folder named in the refusal, "" when the run goes on
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class WorkingFolderLinks : public WorkingFolderTest,
                           public testing::WithParamInterface<LinkCase> {};

TEST_P(WorkingFolderLinks, NothingOutsideTheWorkingFolderIsTouched) {
    const LinkCase& c = GetParam();
    const std::string target = profile_ + c.target;
    const std::string link = profile_ + c.linkAt;
    // V holds files named like the run's own, with content that must survive.
    const std::vector<std::string> victims =
        !c.targetExists ? std::vector<std::string>{}
        : c.targetIsFolder
            ? std::vector<std::string>{target + "/quenmar.pex", target + "/data.bin",
                                       target + "/update.lock", target + "/UpDate/quenmar.pex"}
            : std::vector<std::string>{target};
    if (c.targetIsFolder) {
        ASSERT_TRUE(fs::create_directories(target + "/UpDate"));
    }
    for (const std::string& v : victims) std::ofstream(v) << "keep";
    fs::create_directories(fs::path(link).parent_path());
    fs::create_symlink(target, link);

    WorkFolder folder;
    if (*c.refusedFolder != '\0') {
        const std::string refused = profile_ + c.refusedFolder;
        const auto e = CaughtError<EInOutError>([&] { SetUpWorkFolder(folder); });
        if (e) {
            EXPECT_EQ(std::string(e->what()),
                      "Cannot use folder \"" + refused +
                          "\": it is a link to another place, not a folder of its own; remove "
                          "the link");
        }
        // A caller that goes on regardless gets no lock and removes nothing.
        folder.workDir = UpdateDir();
        folder.dataDirCreated = true;
        EXPECT_THROW(WorkFolderLock lock(folder), EInOutError);
        EXPECT_FALSE(RemoveCreatedFile(folder.workDir + "quenmar.pex"));
        EXPECT_FALSE(RemoveDir(folder.workDir));
        EXPECT_FALSE(RemoveDir(DataDir()));
    } else {
        SetUpWorkFolder(folder);
        WorkFolderLock lock(folder);
        const std::string file = profile_ + c.linkAt;
        WriteNewFile(file, "image", 5);
        EXPECT_FALSE(fs::is_symlink(file)) << "the link was replaced, not followed";
        EXPECT_TRUE(RemoveCreatedFile(file));
        lock.Release();
        EXPECT_TRUE(RemoveDir(folder.workDir));
    }
    for (const std::string& v : victims) {
        std::ifstream in(v);
        std::string content;
        in >> content;
        EXPECT_EQ(content, "keep") << v;
    }
    if (c.targetIsFolder && c.targetExists) {
        EXPECT_TRUE(fs::is_directory(target + "/UpDate"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkingFolderLinks,
    testing::Values(
        LinkCase{"work_folder_is_a_link", "QuenmarData/UpDate", "V", true, true,
                 "QuenmarData/UpDate"},
        LinkCase{"data_folder_is_a_link", "QuenmarData", "V", true, true, "QuenmarData"},
        LinkCase{"dangling_work_folder_link", "QuenmarData/UpDate", "V/missing", false, false,
                 "QuenmarData/UpDate"},
        LinkCase{"data_bin_is_a_link", "QuenmarData/UpDate/data.bin", "F", false, true, ""},
        LinkCase{"pex_is_a_link", "QuenmarData/UpDate/quenmar.pex", "F", false, true, ""},
        LinkCase{"lock_file_is_a_link", "QuenmarData/UpDate/update.lock", "F", false, true, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Only this run's files go: a file of the same name that another run (or the user) put
// there, or that replaced this run's own since, stays.
TEST_F(WorkingFolderTest, RemoveCreatedFileRemovesOnlyThisRunsFile) {
    WorkFolder folder;
    SetUpWorkFolder(folder);
    const std::string file = folder.workDir + "quenmar.pex";
    MakeFile(file);
    EXPECT_FALSE(RemoveCreatedFile(file)) << "not made by this run";
    EXPECT_TRUE(fs::exists(file));

    WriteNewFile(file, "new", 3);  // the stale file is replaced
    EXPECT_EQ(fs::file_size(file), 3u);
    ASSERT_EQ(::unlink(file.c_str()), 0);
    std::ofstream(file) << "another run's";  // in its place, maybe with the same inode
    EXPECT_FALSE(RemoveCreatedFile(file));
    EXPECT_TRUE(fs::exists(file));

    ASSERT_TRUE(fs::remove(file));
    WriteNewFile(file, "new", 3);
    EXPECT_TRUE(RemoveCreatedFile(file));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(RemoveCreatedFile(file)) << "a second call finds nothing of ours";
}

// A folder or a pipe in place of a file is refused with its cause, never opened.
TEST_F(WorkingFolderTest, WriteNewFileRefusesWhatIsNoFile) {
    ASSERT_TRUE(fs::create_directory(profile_ + "folder"));
    ASSERT_EQ(::mkfifo((profile_ + "pipe").c_str(), 0600), 0);
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {profile_ + "folder",
         "Cannot create file \"" + profile_ + "folder\": " + OsMessage(EISDIR)},
        {profile_ + "pipe", "Cannot create file \"" + profile_ +
                                "pipe\": a device, pipe or socket of that name is in the way"},
        {profile_ + "missing/file",
         "Cannot create file \"" + profile_ + "missing/file\": " + OsMessage(ENOENT)},
    };
    for (const auto& c : cases) {
        const auto e = CaughtError<EInOutError>([&] { WriteNewFile(c.path, "x", 1); });
        if (e) {
            EXPECT_EQ(std::string(e->what()), c.message);
        }
    }
    EXPECT_TRUE(fs::is_directory(profile_ + "folder"));
    EXPECT_TRUE(fs::is_fifo(profile_ + "pipe"));
}

// A folder of another user is not ours to fill or empty.
TEST_F(WorkingFolderTest, FolderOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
    ASSERT_TRUE(fs::create_directory(DataDir()));
    ASSERT_EQ(::chown(DataDir().c_str(), 65534, 65534), 0);
    WorkFolder folder;
    const auto e = CaughtError<EInOutError>([&] { SetUpWorkFolder(folder); });
    if (e) {
        EXPECT_EQ(std::string(e->what()),
                  "Cannot use folder \"" + DataDir() + "\": it belongs to another user");
    }
    EXPECT_FALSE(fs::exists(UpdateDir()));
}

// Runs that share one home all get through while the others set up, lock, write, clean up
// and remove the folders around them.
TEST_F(WorkingFolderTest, ManyRunsSharingOneHomeAllComplete) {
    constexpr int kRuns = 30;
    constexpr int kRounds = 20;
    std::vector<pid_t> children;
    for (int run = 0; run < kRuns; ++run) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int failures = 0;
            for (int round = 0; round < kRounds; ++round) {
                try {
                    WorkFolder folder;
                    SetUpWorkFolder(folder);
                    WorkFolderLock lock(folder);
                    WriteNewFile(folder.workDir + "quenmar.pex", "pex", 3);
                    WriteNewFile(folder.workDir + "data.bin", "bin", 3);
                    RemoveFile(folder.workDir + "data.bin");
                    RemoveFile(folder.workDir + "quenmar.pex");
                    lock.Release();
                    RemoveDir(folder.workDir);
                    if (folder.dataDirCreated) RemoveDir(ProfileFolder() + "QuenmarData");
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "run %d round %d: %s\n", run, round, e.what());
                    ++failures;
                }
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    int failed = 0;
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0) << "runs with a failure, of " << kRuns;
}

}  // namespace
