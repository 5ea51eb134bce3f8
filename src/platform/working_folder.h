// The working folder that holds the temporary files of one update, and the folder and
// file operations the window needs around it. Plain platform layer: no widget code.
//
// Threads: every function may be called from any thread, but the folder itself is shared
// by all copies of the program and nothing here guards against two of them at once.
// Paths are byte strings in the platform's narrow encoding; nothing here adds quoting.
#pragma once

#include "platform/file_io.h"  // EInOutError

#include <stdexcept>
#include <string>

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

// Result of SetUpWorkFolder, kept by the window in its globals `WorkDir` and `DataDirCreated`.
struct WorkFolder {
    std::string workDir;          // ends with kPathSeparator after a successful set-up
    bool dataDirCreated = false;  // true when this run found no "QuenmarData" folder and made one
};

// Creates <profile>QuenmarData and inside it UpDate, each only when missing, and stores
// workDir = <profile>QuenmarData<sep>UpDate<sep>. The profile folder is asked for twice,
// once for each folder, in the order the window's start-up relies on.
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
// folder, access denied); never throws.
bool RemoveDir(const std::string& path);


// Files in the working folder are deleted with RemoveFile (platform/file_io.h).
