/*
 * Loads the updater settings once and prints the error to standard error, or the warning when
 * there is no error. It then moves the values into the window's UpdaterConfig, keeping the error
 * text there too.
 */
#include "app/app_settings.h"

#include "settings/settings.h"

#include <cstdio>

UpdaterConfig ReadAppSettings() {
    UpdaterSettings s = LoadUpdaterSettings();
    if (!s.error.empty())
        std::fprintf(stderr, "%s\n", s.error.c_str());
    else if (!s.warning.empty())
        std::fprintf(stderr, "%s\n", s.warning.c_str());
    UpdaterConfig config{std::move(s.passphrase), std::move(s.serverHost), std::move(s.warning),
                         std::move(s.publicKey), std::move(s.caFile)};
    config.settingsError = std::move(s.error);
    config.history.enabled = s.history;
    config.history.sharedUrl = s.historyUrl;
    return config;
}
