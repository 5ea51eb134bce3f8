#include "platform/working_folder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// What a name in the working folders' path is, looked at without following a link.
enum class Entry { Missing, Folder, Link, Foreign, Other };
Entry EntryOf(const std::string& path);
// True when a folder creation failed because the folder holding it is gone.
bool FolderGoneMeanwhile(const EInOutError& e);

namespace {

using LockClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kLockPoll{100};

// "<profile>QuenmarData<sep>UpDate<sep>" -> "<profile>QuenmarData<sep>UpDate".
std::string WithoutSeparator(std::string folder) {
    if (!folder.empty() && folder.back() == kPathSeparator) folder.pop_back();
    return folder;
}

[[noreturn]] void ThrowBusy(const std::string& workDir) {
    throw EInOutError(EBUSY, "another update is using " + WithoutSeparator(workDir));
}

bool StopAsked(const LockWait& wait) {
    return wait.stop != nullptr && wait.stop->load();
}

// Between two tries for the lock: throws when the wait is over, else sleeps one poll (a stop
// asked meanwhile is seen at the next try, at most one poll later).
void AwaitNextTry(const LockWait& wait, LockClock::time_point deadline,
                  const std::string& workDir) {
    if (StopAsked(wait)) throw ELockWaitStopped(WithoutSeparator(workDir));
    if (LockClock::now() >= deadline) ThrowBusy(workDir);
    std::this_thread::sleep_for(kLockPoll);
}

// "a/b/c" -> "a/b"; "" when there is no folder part.
std::string ParentOf(const std::string& path) {
    const std::size_t cut = path.rfind(kPathSeparator);
    return cut != std::string::npos && cut > 0 ? path.substr(0, cut) : std::string();
}

// A link would take the files of a run, and their clean-up, into another folder; a folder
// of another user is not ours to fill or empty.
void RequireOwnFolder(const std::string& path) {
    const Entry entry = EntryOf(path);
    if (entry == Entry::Link)
        throw EInOutError(ELOOP, "Cannot use folder \"" + path +
                                     "\": it is a link to another place, not a folder of its own; "
                                     "remove the link");
    if (entry == Entry::Foreign)
        throw EInOutError(EACCES, "Cannot use folder \"" + path + "\": it belongs to another user");
}

// Both working folders, the data folder first.
void RequireOwnFolders(const std::string& workDir) {
    const std::string work = WithoutSeparator(workDir);
    const std::string data = ParentOf(work);
    if (!data.empty()) RequireOwnFolder(data);
    RequireOwnFolder(work);
}

// How often a folder that another run's clean-up removed again is made anew before giving up.
constexpr int kRestoreAttempts = 50;

// Creates the working folder and its parent again when a run before this one removed them.
// Another run's clean-up may remove the parent again between the two creations; then both
// are made again.
void RestoreFolders(WorkFolder& folder) {
    const std::string work = WithoutSeparator(folder.workDir);
    const std::string data = ParentOf(work);
    for (int attempt = 1;; ++attempt) {
        try {
            if (!data.empty() && CreateDirIfMissing(data)) folder.dataDirCreated = true;
            CreateDirIfMissing(work);
            return;
        } catch (const EInOutError& e) {
            if (!FolderGoneMeanwhile(e) || attempt >= kRestoreAttempts || data.empty() ||
                !DirectoryExists(ParentOf(data)))
                throw;
        }
    }
}

std::string WithSeparator(std::string folder) {
    if (!folder.empty() && folder.back() != kPathSeparator) folder += kPathSeparator;
    return folder;
}

#ifdef _WIN32

std::string SystemMessage(DWORD code) {
    char* buffer = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
    std::string text = length != 0 && buffer != nullptr ? std::string(buffer, length)
                                                        : "System error " + std::to_string(code);
    if (buffer != nullptr) LocalFree(buffer);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

[[noreturn]] void ThrowLastError(const char* what, const std::string& path) {
    const DWORD code = GetLastError();
    throw EInOutError(static_cast<int>(code),
                      std::string(what) + " \"" + path + "\": " + SystemMessage(code));
}

#else

[[noreturn]] void ThrowErrno(const char* what, const std::string& path, int code) {
    throw EInOutError(
        code, std::string(what) + " \"" + path + "\": " + std::generic_category().message(code));
}

#endif

}  // namespace

#ifdef _WIN32

std::string ProfileFolder() {
    // The shell's folder function is looked up at run time in the system folder's copy of
    // shfolder.dll, so a missing library only costs the profile folder, not the start.
    using GetFolderPathFn = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPSTR);
    constexpr int kCsidlProfile = 0x0028;
    constexpr int kCsidlFlagCreate = 0x8000;

    char systemDir[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryA(systemDir, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return "";
    const std::string libraryPath = std::string(systemDir) + "\\shfolder.dll";
    HMODULE library = LoadLibraryA(libraryPath.c_str());
    if (library == nullptr) return "";
    std::string folder;
    // Through void(*)(), the one function type every other one may be cast from silently.
    auto getFolderPath = reinterpret_cast<GetFolderPathFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(library, "SHGetFolderPathA")));
    if (getFolderPath != nullptr) {
        char path[MAX_PATH] = {};
        if (SUCCEEDED(getFolderPath(nullptr, kCsidlProfile | kCsidlFlagCreate, nullptr, 0, path)))
            folder = WithSeparator(path);
    }
    FreeLibrary(library);
    return folder;
}

Entry EntryOf(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return Entry::Missing;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Entry::Link;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Entry::Folder : Entry::Other;
}

bool FolderGoneMeanwhile(const EInOutError& e) {
    return e.Code() == ERROR_PATH_NOT_FOUND || e.Code() == ERROR_FILE_NOT_FOUND;
}

bool DirectoryExists(const std::string& path) {
    if (path.empty()) return false;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void CreateDir(const std::string& path) {
    if (!CreateDirectoryA(path.c_str(), nullptr)) ThrowLastError("Cannot create folder", path);
}

bool CreateDirIfMissing(const std::string& path) {
    for (int attempt = 1;; ++attempt) {
        if (CreateDirectoryA(path.c_str(), nullptr)) return true;
        const DWORD code = GetLastError();
        if (code == ERROR_ALREADY_EXISTS && DirectoryExists(path)) return false;
        // Another run removed the folder between our creation attempt and the test: try again.
        if (code == ERROR_ALREADY_EXISTS && EntryOf(path) == Entry::Missing &&
            attempt < kRestoreAttempts)
            continue;
        SetLastError(code);
        ThrowLastError("Cannot create folder", path);
    }
}

WorkFolderLock::WorkFolderLock(WorkFolder& folder, LockWait wait)
    : path_(folder.workDir + kLockFileName) {
    const auto deadline = LockClock::now() + std::max(wait.limit, std::chrono::milliseconds(0));
    for (int restored = 0;;) {
        RequireOwnFolders(folder.workDir);
        // The lock file itself is never followed if it is a link.
        HANDLE handle =
            CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            // Another run's clean-up may remove the folders again right after they were made.
            if (code == ERROR_PATH_NOT_FOUND && restored < kRestoreAttempts) {
                RestoreFolders(folder);
                ++restored;
                continue;
            }
            // A lock file that its holder has just deleted cannot be opened until it is gone.
            if (code != ERROR_ACCESS_DENIED) ThrowLastError("Cannot create file", path_);
        } else {
            OVERLAPPED at{};
            if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                           &at)) {
                handle_ = handle;
                return;
            }
            const DWORD code = GetLastError();
            CloseHandle(handle);
            if (code != ERROR_LOCK_VIOLATION) {
                SetLastError(code);
                ThrowLastError("Cannot lock file", path_);
            }
        }
        AwaitNextTry(wait, deadline, folder.workDir);
    }
}

void WorkFolderLock::Release() noexcept {
    if (handle_ == nullptr) return;
    DeleteFileA(path_.c_str());
    OVERLAPPED at{};
    UnlockFileEx(handle_, 0, 1, 0, &at);
    CloseHandle(handle_);
    handle_ = nullptr;
}

WorkFolderLock::WorkFolderLock(WorkFolderLock&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = nullptr;
}

bool RemoveDir(const std::string& path) {
    const std::string folder = WithoutSeparator(path);
    const std::string parent = ParentOf(folder);
    if (EntryOf(folder) != Entry::Folder || (!parent.empty() && EntryOf(parent) == Entry::Link))
        return false;
    return RemoveDirectoryA(path.c_str()) != 0;
}

#else

std::string ProfileFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0')
        return WithSeparator(home);
    // getpwuid_r keeps this safe beside other threads that look up users.
    long bufferSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    if (bufferSize <= 0) bufferSize = 16384;
    std::vector<char> buffer(static_cast<std::size_t>(bufferSize));
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
        return "";
    return WithSeparator(found->pw_dir);
}

Entry EntryOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return Entry::Missing;
    if (S_ISLNK(info.st_mode)) return Entry::Link;
    if (!S_ISDIR(info.st_mode)) return Entry::Other;
    return info.st_uid == ::geteuid() ? Entry::Folder : Entry::Foreign;
}

bool FolderGoneMeanwhile(const EInOutError& e) {
    return e.Code() == ENOENT;
}

bool DirectoryExists(const std::string& path) {
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void CreateDir(const std::string& path) {
    if (mkdir(path.c_str(), 0777) != 0) ThrowErrno("Cannot create folder", path, errno);
}

bool CreateDirIfMissing(const std::string& path) {
    for (int attempt = 1;; ++attempt) {
        if (mkdir(path.c_str(), 0777) == 0) return true;
        const int code = errno;
        if (code == EEXIST && DirectoryExists(path)) return false;
        // Another run removed the folder between our creation attempt and the test: try again.
        if (code == EEXIST && EntryOf(path) == Entry::Missing && attempt < kRestoreAttempts)
            continue;
        ThrowErrno("Cannot create folder", path, code);
    }
}

WorkFolderLock::WorkFolderLock(WorkFolder& folder, LockWait wait)
    : path_(folder.workDir + kLockFileName) {
    const auto deadline = LockClock::now() + std::max(wait.limit, std::chrono::milliseconds(0));
    for (int restored = 0;;) {
        RequireOwnFolders(folder.workDir);
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            // Another run's clean-up may remove the folders again right after they were made.
            if (code == ENOENT && restored < kRestoreAttempts) {
                RestoreFolders(folder);
                ++restored;
                continue;
            }
            // A link in place of the lock file goes as a link; what it points to is untouched.
            struct stat entry {};
            if (code == ELOOP && restored < kRestoreAttempts &&
                ::lstat(path_.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode) &&
                ::unlink(path_.c_str()) == 0) {
                ++restored;
                continue;
            }
            ThrowErrno("Cannot create file", path_, code);
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // The run before may have deleted the file between our open and our lock; a lock
            // on a deleted file guards nothing, so take the file that the name now gives.
            struct stat held {
            }, named{};
            if (::fstat(fd, &held) == 0 && ::stat(path_.c_str(), &named) == 0 &&
                held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
                fd_ = fd;
                return;
            }
            ::close(fd);
            continue;
        }
        const int code = errno;
        ::close(fd);
        if (code != EWOULDBLOCK && code != EINTR) ThrowErrno("Cannot lock file", path_, code);
        AwaitNextTry(wait, deadline, folder.workDir);
    }
}

void WorkFolderLock::Release() noexcept {
    if (fd_ < 0) return;
    // Deleted while still held, so that no other run can lock this file after us.
    ::unlink(path_.c_str());
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

WorkFolderLock::WorkFolderLock(WorkFolderLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_) {
    other.fd_ = -1;
}

bool RemoveDir(const std::string& path) {
    // Through a link rmdir would empty another place: neither the folder nor the one holding
    // it may be a link.
    const std::string folder = WithoutSeparator(path);
    const std::string parent = ParentOf(folder);
    if (EntryOf(folder) != Entry::Folder || (!parent.empty() && EntryOf(parent) == Entry::Link))
        return false;
    return rmdir(path.c_str()) == 0;
}

#endif

WorkFolderLock::~WorkFolderLock() {
    Release();
}

void SetUpWorkFolder(WorkFolder& out) {
    // Each value reaches `out` before the step that may throw, so the caller keeps the
    // partial result the failing step left behind.
    // A folder that another copy of the program creates between the test and the creation
    // counts as found, not as a failure: runs started together must all get through. So does
    // one that another copy's clean-up removes in between: it is made again.
    // A link in place of either folder is refused, never used.
    out.workDir = ProfileFolder() + kDataFolderName;
    RequireOwnFolder(out.workDir);
    out.dataDirCreated = !DirectoryExists(out.workDir);
    if (out.dataDirCreated) out.dataDirCreated = CreateDirIfMissing(out.workDir);

    out.workDir =
        ProfileFolder() + kDataFolderName + kPathSeparator + kWorkFolderName + kPathSeparator;
    RequireOwnFolders(out.workDir);
    for (int attempt = 1; !DirectoryExists(out.workDir); ++attempt) {
        try {
            CreateDirIfMissing(out.workDir);
        } catch (const EInOutError& e) {
            if (!FolderGoneMeanwhile(e) || attempt >= kRestoreAttempts) throw;
            if (CreateDirIfMissing(ProfileFolder() + kDataFolderName)) out.dataDirCreated = true;
        }
    }
    RequireOwnFolders(out.workDir);
}
