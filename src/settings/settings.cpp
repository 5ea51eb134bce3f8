#include "settings/settings.h"

#include <QFile>
#include <QStandardPaths>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/file_io.h"
#include "settings/settings_text.h"

namespace {

constexpr char kSettingsFile[] = "/Quenmar/updater.ini";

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

QString UpdaterSettingsPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + kSettingsFile;
}

UpdaterSettings LoadUpdaterSettings() {
    UpdaterSettings result{kDefaultPassphrase, kDefaultServerHost, {}, {}, true, {}, {}};
    const std::string path = QFile::encodeName(UpdaterSettingsPath()).toStdString();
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
