#include "settings/settings.h"

#include <QSettings>
#include <QStandardPaths>
#include <QStringList>
#include <QVariant>

namespace {

constexpr char kSettingsFile[] = "/Quenmar/updater.ini";
constexpr char kPassphraseKey[] = "firmware/passphrase";
constexpr char kServerHostKey[] = "firmware/server_host";
constexpr char kPublicKeyKey[] = "firmware/public_key";
constexpr char kCaFileKey[] = "firmware/ca_file";

// An unquoted value holding a comma comes back from the INI reader as a list; the
// setting is one text, so the pieces are joined back.
std::string ReadText(const QSettings& settings, const char* key, const char* fallback) {
    if (!settings.contains(key)) return fallback;
    const QVariant value = settings.value(key);
    if (value.typeId() == QMetaType::QStringList) {
        return value.toStringList().join(',').toStdString();
    }
    return value.toString().toStdString();
}

}  // namespace

QString UpdaterSettingsPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + kSettingsFile;
}

UpdaterSettings LoadUpdaterSettings() {
    const QSettings settings(UpdaterSettingsPath(), QSettings::IniFormat);
    UpdaterSettings result;
    result.passphrase = ReadText(settings, kPassphraseKey, kDefaultPassphrase);
    result.serverHost = ReadText(settings, kServerHostKey, kDefaultServerHost);
    result.publicKey = ReadText(settings, kPublicKeyKey, "");
    result.caFile = ReadText(settings, kCaFileKey, "");
    return result;
}
