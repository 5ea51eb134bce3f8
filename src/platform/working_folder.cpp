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

namespace {

using LockClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kDefaultLockWait{60'000};
constexpr std::chrono::milliseconds kLockPoll{100};
std::atomic<std::chrono::milliseconds::rep> gLockWaitMs{kDefaultLockWait.count()};

// "<profile>QuenmarData<sep>UpDate<sep>" -> "<profile>QuenmarData<sep>UpDate".
std::string WithoutSeparator(std::string folder) {
    if (!folder.empty() && folder.back() == kPathSeparator) folder.pop_back();
    return folder;
}

[[noreturn]] void ThrowBusy(const std::string& workDir) {
    throw EInOutError(EBUSY, "another update is using " + WithoutSeparator(workDir));
}

// Creates the working folder and its parent again when a run before this one removed them.
void RestoreFolders(WorkFolder& folder) {
    const std::string work = WithoutSeparator(folder.workDir);
    const std::size_t cut = work.rfind(kPathSeparator);
    if (cut != std::string::npos && cut > 0 && CreateDirIfMissing(work.substr(0, cut)))
        folder.dataDirCreated = true;
    CreateDirIfMissing(work);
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

bool DirectoryExists(const std::string& path) {
    if (path.empty()) return false;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void CreateDir(const std::string& path) {
    if (!CreateDirectoryA(path.c_str(), nullptr)) ThrowLastError("Cannot create folder", path);
}

bool CreateDirIfMissing(const std::string& path) {
    if (CreateDirectoryA(path.c_str(), nullptr)) return true;
    const DWORD code = GetLastError();
    if (code == ERROR_ALREADY_EXISTS && DirectoryExists(path)) return false;
    SetLastError(code);
    ThrowLastError("Cannot create folder", path);
}

WorkFolderLock::WorkFolderLock(WorkFolder& folder) : path_(folder.workDir + kLockFileName) {
    const auto deadline = LockClock::now() + Wait();
    for (bool restored = false;;) {
        HANDLE handle = CreateFileA(path_.c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            if (code == ERROR_PATH_NOT_FOUND && !restored) {
                RestoreFolders(folder);
                restored = true;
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
        if (LockClock::now() >= deadline) ThrowBusy(folder.workDir);
        std::this_thread::sleep_for(kLockPoll);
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

bool DirectoryExists(const std::string& path) {
    struct stat info {};
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void CreateDir(const std::string& path) {
    if (mkdir(path.c_str(), 0777) != 0) ThrowErrno("Cannot create folder", path, errno);
}

bool CreateDirIfMissing(const std::string& path) {
    if (mkdir(path.c_str(), 0777) == 0) return true;
    const int code = errno;
    if (code == EEXIST && DirectoryExists(path)) return false;
    ThrowErrno("Cannot create folder", path, code);
}

WorkFolderLock::WorkFolderLock(WorkFolder& folder) : path_(folder.workDir + kLockFileName) {
    const auto deadline = LockClock::now() + Wait();
    for (bool restored = false;;) {
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            const int code = errno;
            if (code == EINTR) continue;
            if (code == ENOENT && !restored) {
                RestoreFolders(folder);
                restored = true;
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
            restored = false;
            continue;
        }
        const int code = errno;
        ::close(fd);
        if (code != EWOULDBLOCK && code != EINTR) ThrowErrno("Cannot lock file", path_, code);
        if (LockClock::now() >= deadline) ThrowBusy(folder.workDir);
        std::this_thread::sleep_for(kLockPoll);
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
    return rmdir(path.c_str()) == 0;
}

#endif

WorkFolderLock::~WorkFolderLock() {
    Release();
}

std::chrono::milliseconds WorkFolderLock::Wait() {
    return std::chrono::milliseconds{gLockWaitMs.load()};
}

void WorkFolderLock::SetWait(std::chrono::milliseconds wait) {
    gLockWaitMs.store(std::max<std::chrono::milliseconds::rep>(wait.count(), 0));
}

void SetUpWorkFolder(WorkFolder& out) {
    // Each value reaches `out` before the step that may throw, so the caller keeps the
    // partial result the failing step left behind.
    // A folder that another copy of the program creates between the test and the creation
    // counts as found, not as a failure: runs started together must all get through.
    out.workDir = ProfileFolder() + kDataFolderName;
    out.dataDirCreated = !DirectoryExists(out.workDir);
    if (out.dataDirCreated) out.dataDirCreated = CreateDirIfMissing(out.workDir);

    out.workDir =
        ProfileFolder() + kDataFolderName + kPathSeparator + kWorkFolderName + kPathSeparator;
    if (!DirectoryExists(out.workDir)) CreateDirIfMissing(out.workDir);
}
