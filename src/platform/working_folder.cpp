#include "platform/working_folder.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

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

bool RemoveDir(const std::string& path) {
    return rmdir(path.c_str()) == 0;
}

#endif

void SetUpWorkFolder(WorkFolder& out) {
    // Each value reaches `out` before the step that may throw, so the caller keeps the
    // partial result the failing step left behind.
    out.workDir = ProfileFolder() + kDataFolderName;
    out.dataDirCreated = !DirectoryExists(out.workDir);
    if (out.dataDirCreated) CreateDir(out.workDir);

    out.workDir =
        ProfileFolder() + kDataFolderName + kPathSeparator + kWorkFolderName + kPathSeparator;
    if (!DirectoryExists(out.workDir)) CreateDir(out.workDir);
}
