#include "settings/settings.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/file_io.h"
#include "platform/working_folder.h"
#include "settings/settings_text.h"

namespace {

// Inside the configuration folder.
constexpr char kSettingsFolder[] = "Quenmar";
constexpr char kSettingsFileName[] = "updater.ini";

// The variable's value when it is set to an absolute path, else "".
std::string AbsolutePathFrom(const char* variable) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return {};
    const std::string path = value;
#ifdef _WIN32
    const bool drive = path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/');
    const bool absolute = drive || path.rfind("\\\\", 0) == 0;
#else
    const bool absolute = path.front() == '/';
#endif
    return absolute ? path : std::string();
}

// The user's configuration folder without a separator at its end.
std::string ConfigFolder() {
#ifdef _WIN32
    std::string folder = AbsolutePathFrom("LOCALAPPDATA");
    if (folder.empty()) folder = ProfileFolder() + "AppData\\Local";
#else
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base directory rules say.
    std::string folder = AbsolutePathFrom("XDG_CONFIG_HOME");
    if (folder.empty()) folder = ProfileFolder() + ".config";
#endif
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == kPathSeparator))
        folder.pop_back();
    return folder;
}

// How far reading the file got.
enum class FileRead {
    Whole,      // `text` holds the file
    Missing,    // no file: nothing to say
    NotAFile,   // a folder, pipe or device: no settings file at all
    Incomplete  // a regular file whose text could not be had in full (too large, unreadable)
};

// The file's text, or why it cannot be had (`cause`, never a value from the file).
FileRead ReadSettingsFile(const std::string& path, std::string& text, std::string& cause) {
    const std::string tooLarge =
        "\"" + path + "\" holds more than " + std::to_string(kMaxSettingsFileBytes) + " bytes";
    try {
        std::error_code unknown;
        if (std::filesystem::file_size(path, unknown) > kMaxSettingsFileBytes && !unknown) {
            cause = tooLarge;
            return FileRead::Incomplete;
        }
        // The bytes as they are, every line whole however long (the parser finds the line
        // ends): a line cut short could lose the end of a value, or the mention of a key that
        // protects the device, without a word. Refuses folders, pipes and devices without
        // blocking.
        text = ReadFileContent(path);
        if (text.size() > kMaxSettingsFileBytes) {  // it grew after the look at its size
            cause = tooLarge;
            return FileRead::Incomplete;
        }
        // The end-of-file mark an old editor leaves at the very end; one anywhere else is a
        // byte of its line.
        if (!text.empty() && text.back() == TextLineReader::kEndOfFile) text.pop_back();
        return FileRead::Whole;
    } catch (const EInOutError& e) {
        if (e.Code() == ENOENT) return FileRead::Missing;
        cause = e.what();
        if (e.Code() == EISDIR || e.Code() == EINVAL) return FileRead::NotAFile;
        if (e.Code() == EFBIG) cause = tooLarge;
        return FileRead::Incomplete;
    }
}

// "public-key" in [firmware] (did you mean public_key?)
std::string DescribeUnknown(const std::string& path, const UnknownSetting& u) {
    std::string text = "\"" + path + "\" line " + std::to_string(u.line) + ": unknown key \"" +
                       u.key + "\"" +
                       (u.section.empty() ? std::string(" before any section")
                                          : " in [" + u.section + "]");
    if (!u.nearest.empty()) text += " (did you mean " + u.nearest + "?)";
    return text;
}

constexpr const char* kProtectionStops =
    "; it names what protects the device (public_key, ca_file or an https:// server_host), "
    "so nothing runs until the file is corrected";

}  // namespace

std::string UpdaterSettingsPath() {
    return ConfigFolder() + kPathSeparator + kSettingsFolder + kPathSeparator + kSettingsFileName;
}

UpdaterSettings LoadUpdaterSettings() {
    const UpdaterSettings defaults{kDefaultPassphrase, kDefaultServerHost, {}, {}, true, {}, {}, {}};
    UpdaterSettings result = defaults;
    const std::string path = UpdaterSettingsPath();
    std::string text;
    std::string cause;
    switch (ReadSettingsFile(path, text, cause)) {
        case FileRead::Missing:
            return result;
        case FileRead::NotAFile:
            result.warning = "Settings file not used (" + cause + "); the defaults are used";
            return result;
        case FileRead::Incomplete:
            // What it sets cannot be known, a public key included: the defaults check nothing.
            result.error = "the settings file cannot be used (" + cause +
                           "); what it sets cannot be known, so nothing runs until it is "
                           "corrected";
            return result;
        case FileRead::Whole:
            break;
    }
    const SettingsText read = ParseSettingsText(text);
    if (read.badLine != 0) {
        cause = "\"" + path + "\" line " + std::to_string(read.badLine) +
                " is no setting, section or comment";
        if (read.namesProtection)
            result.error = "the settings file cannot be used (" + cause + ")" + kProtectionStops;
        else
            result.warning = "Settings file not used (" + cause + "); the defaults are used";
        return result;
    }
    std::vector<std::string> notes;
    for (const UnknownSetting& unknown : read.unknown) {
        if (unknown.protecting && result.error.empty())
            result.error = "the settings file cannot be used (" + DescribeUnknown(path, unknown) +
                           ")" + kProtectionStops;
        notes.push_back(DescribeUnknown(path, unknown) + ", ignored");
    }
    if (!result.error.empty()) return result;
    if (read.passphrase) result.passphrase = *read.passphrase;
    if (read.serverHost) result.serverHost = *read.serverHost;
    if (read.publicKey) result.publicKey = *read.publicKey;
    if (read.caFile) result.caFile = *read.caFile;
    if (read.history)
        result.history = !(*read.history == "off" || *read.history == "no" ||
                           *read.history == "false" || *read.history == "0");
    if (read.historyUrl) result.historyUrl = *read.historyUrl;
    for (const std::string& note : notes)
        result.warning += (result.warning.empty() ? "" : "; ") + note;
    return result;
}
