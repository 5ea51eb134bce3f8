// The working folder that holds the temporary files of one update, and the folder and
// file operations an update needs around it. Plain platform layer: no widget code.
//
// Threads: every function may be called from any thread. The folder itself is shared by
// all copies of the program; a run holds a WorkFolderLock while it reads or writes there.
// Paths are byte strings in the platform's narrow encoding; nothing here adds quoting.
#pragma once

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/file_io.h"  // EInOutError

#ifdef _WIN32
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// Names inside the profile folder: the data folder and the working folder inside it.
inline constexpr const char* kDataFolderName = "QuenmarData";
inline constexpr const char* kWorkFolderName = "UpDate";

// Failed file and folder operations raise EInOutError: what() names the operation and the
// path and ends with the platform's own message; Code() is the platform's error number
// (errno, or GetLastError() on Windows).

// The user's profile folder with kPathSeparator at its end. Windows: SHGetFolderPathA from
// shfolder.dll in the system folder, which creates a missing profile folder. Elsewhere:
// $HOME when set and not empty, otherwise the password database's home folder; a missing
// home folder is not created. "" when the platform cannot tell (then paths built on it
// are relative to the current folder).
std::string ProfileFolder();

// Result of SetUpWorkFolder, kept by the run under the names `WorkDir` and `DataDirCreated`.
struct WorkFolder {
    std::string workDir;          // ends with kPathSeparator after a successful set-up
    bool dataDirCreated = false;  // true when this run found no "QuenmarData" folder and made one
};

// Creates <profile>QuenmarData and inside it UpDate, each only when missing, and stores
// workDir = <profile>QuenmarData<sep>UpDate<sep>. The profile folder is asked for twice,
// once for each folder, in the order the update's start-up relies on.
// Both must be real folders of the user: a link (symbolic link, junction, any reparse point) in
// place of either, or a folder of another user, is refused with EInOutError "Cannot use folder
// <path>: ..." naming the cause, before anything is created in it. A folder that another copy
// of the program removes meanwhile is made again.
// When creating "QuenmarData" fails, `out` already holds workDir = <profile>QuenmarData
// (no separator) and dataDirCreated = true, and EInOutError is thrown; "UpDate" is then not
// attempted. When creating "UpDate" fails, `out` holds the full workDir and EInOutError is thrown.
void SetUpWorkFolder(WorkFolder& out);

// True only for an existing folder: false for a missing path, for "" and for a file.
bool DirectoryExists(const std::string& path);

// Creates one folder. Throws EInOutError when the name exists (folder or file), when its
// parent folder is missing, or when access is denied.
void CreateDir(const std::string& path);

// Removes one empty folder. Returns false when it could not (missing, not empty, not a
// folder, access denied) and when the folder or the folder holding it is a link, so that a
// clean-up never removes a folder elsewhere; never throws.
bool RemoveDir(const std::string& path);

// Creates one folder unless a folder of that name exists. True when this call created it,
// false when it existed (another copy of the program may have created it a moment ago).
// Throws like CreateDir when it neither exists as a folder nor can be created.
bool CreateDirIfMissing(const std::string& path);

// How long a WorkFolderLock waits for another run's lock, and what cuts that wait short. Each
// caller brings its own, so that one run's stop or patience never reaches another's.
struct LockWait {
    std::chrono::milliseconds limit{std::chrono::minutes(1)};
    const std::atomic<bool>* stop = nullptr;  // when it turns true the wait ends; may be null
};

// Thrown when LockWait::stop ended the wait for the lock (nothing was created or changed).
class ELockWaitStopped : public std::runtime_error {
  public:
    explicit ELockWaitStopped(const std::string& workDir)
        : std::runtime_error("stopped while waiting for " + workDir) {}
};

// An exclusive hold on the working folder, so that runs started together never share its
// files. It is a lock on the file "update.lock" in the folder (flock on POSIX, LockFileEx on
// Windows); releasing deletes that file again, so the folder can be removed afterwards.
// Hold it only while reading or writing in the folder, never while talking to the device.
class WorkFolderLock {
  public:
    static constexpr const char* kLockFileName = "update.lock";

    // Waits up to wait.limit for the lock on `folder.workDir` (which ends with a separator),
    // polling every 100 ms and blocking the calling thread meanwhile; a stop seen at a poll
    // throws ELockWaitStopped. When the folders are gone (the run before removed them after its
    // download) they are created again, and folder.dataDirCreated becomes true when
    // "QuenmarData" had to be created; when another run's clean-up removes them again
    // meanwhile, they are made again. A link in place of either folder is refused as by
    // SetUpWorkFolder, and the lock file is never followed.
    // Throws EInOutError "another update is using <folder>" when the wait ends first (then
    // nothing was created or changed), and EInOutError with the platform's reason when the
    // lock file or a folder cannot be created.
    explicit WorkFolderLock(WorkFolder& folder, LockWait wait = {});
    ~WorkFolderLock();  // releases
    WorkFolderLock(WorkFolderLock&& other) noexcept;
    WorkFolderLock& operator=(WorkFolderLock&&) = delete;
    WorkFolderLock(const WorkFolderLock&) = delete;
    WorkFolderLock& operator=(const WorkFolderLock&) = delete;

    // Deletes the lock file and gives the lock up; a second call does nothing. Never throws.
    void Release() noexcept;

  private:
    std::string path_;
#ifdef _WIN32
    void* handle_ = nullptr;  // HANDLE
#else
    int fd_ = -1;
#endif
};

// Files in the working folder are deleted with RemoveFile (platform/file_io.h).
