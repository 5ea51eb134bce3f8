#include "app/app_settings.h"

#include "settings/settings.h"

UpdaterConfig ReadAppSettings() {
    UpdaterSettings s = LoadUpdaterSettings();
    return {std::move(s.passphrase), std::move(s.serverHost)};
}
