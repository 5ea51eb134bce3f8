// The updater's two settings: the firmware passphrase and the download server's host.
//
// They live in an INI file at UpdaterSettingsPath(), section [firmware], keys
// "passphrase" and "server_host". A missing file or key gives the built-in default.
// The passphrase is a secret: callers must never log or show it.
#pragma once

#include <QString>
#include <string>

struct UpdaterSettings {
    std::string passphrase;  // keys the line cipher; default "k7p3&"
    std::string serverHost;  // host of the firmware download; default "firmware.quenmar.example"
};

constexpr const char* kDefaultPassphrase = "k7p3&";
constexpr const char* kDefaultServerHost = "firmware.quenmar.example";

// The settings file: the user's generic configuration folder (on Linux $XDG_CONFIG_HOME,
// else ~/.config) followed by "/Quenmar/updater.ini".
QString UpdaterSettingsPath();

// Reads the settings file once per call (the window calls it once, at creation).
// Never fails: an unreadable file gives the defaults.
UpdaterSettings LoadUpdaterSettings();
