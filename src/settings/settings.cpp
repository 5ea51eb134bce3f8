#include "settings/settings.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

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

// The file's text, or the reason it cannot be used ("" when missing: no reason to say).
bool ReadSettingsFile(const std::string& path, std::string& text, std::string& cause) {
    try {
        TextLineReader reader(path);  // refuses folders, pipes and devices without blocking
        std::error_code unknown;
        if (std::filesystem::file_size(path, unknown) > kMaxSettingsFileBytes && !unknown) {
            cause = "\"" + path + "\" holds more than " + std::to_string(kMaxSettingsFileBytes) +
                    " bytes";
            return false;
        }
        while (!reader.AtEnd()) {
            text += reader.ReadLine();
            text += '\n';
            if (text.size() > kMaxSettingsFileBytes) {
                cause = "\"" + path + "\" holds more than " +
                        std::to_string(kMaxSettingsFileBytes) + " bytes";
                return false;
            }
        }
        reader.Close();
        return true;
    } catch (const EInOutError& e) {
        if (e.Code() != ENOENT) cause = e.what();
        return false;
    }
}

}  // namespace

std::string UpdaterSettingsPath() {
    return ConfigFolder() + kPathSeparator + kSettingsFolder + kPathSeparator + kSettingsFileName;
}

UpdaterSettings LoadUpdaterSettings() {
    UpdaterSettings result{kDefaultPassphrase, kDefaultServerHost, {}, {}, true, {}, {}};
    const std::string path = UpdaterSettingsPath();
    std::string text;
    std::string cause;
    if (ReadSettingsFile(path, text, cause)) {
        const SettingsText read = ParseSettingsText(text);
        if (read.badLine != 0) {
            cause = "\"" + path + "\" line " + std::to_string(read.badLine) +
                    " is no setting, section or comment";
        } else {
            if (read.passphrase) result.passphrase = *read.passphrase;
            if (read.serverHost) result.serverHost = *read.serverHost;
            if (read.publicKey) result.publicKey = *read.publicKey;
            if (read.caFile) result.caFile = *read.caFile;
            if (read.history)
                result.history = !(*read.history == "off" || *read.history == "no" ||
                                   *read.history == "false" || *read.history == "0");
            if (read.historyUrl) result.historyUrl = *read.historyUrl;
        }
    }
    if (!cause.empty())
        result.warning = "Settings file not used (" + cause + "); the defaults are used";
    return result;
}
