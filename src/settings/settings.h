// The updater's settings: the firmware passphrase, the download server, and what proves a
// firmware file's origin (the maker's signing key, a private certificate authority).
//
// They live in an INI file at UpdaterSettingsPath(), section [firmware], keys "passphrase",
// "server_host", "public_key" and "ca_file", and section [history], keys "history" and
// "history_url" (settings/settings_text.h). A missing file or key gives the built-in default.
// What protects the device fails closed: a file that cannot be used as a whole stops the run
// (`error`) when it names a public key, a ca_file or an https:// server, or when its text
// cannot be had in full, since the defaults would check nothing; otherwise it gives the
// defaults and a warning. The passphrase is a secret: callers must never log or show it.
#pragma once

#include <cstddef>
#include <string>

struct UpdaterSettings {
    std::string passphrase;  // keys the line cipher; default "k7p3&"
    std::string serverHost;  // host of the firmware download; default "firmware.quenmar.example"
                             // HOST[:PORT] means http://; https://HOST[:PORT] is also taken
    // The maker's minisign public key, as `minisign` prints it (the Base64 line). Empty (the
    // default): firmware files are used unsigned and their origin is not checked.
    std::string publicKey;
    // A PEM file of certificate authorities trusted for https:// besides the system's. Empty
    // (the default): the system's authorities only.
    std::string caFile;
    // Whether each run is recorded in the update history ([history] history=off turns it off).
    bool history = true;
    // The production line's shared history, a PostgreSQL connection string without a password
    // ([history] history_url); empty: the local history only.
    std::string historyUrl;
    // What the user should know about the file, for standard error and the log: why it was
    // not used (the defaults are), or the keys it holds that nobody reads, each with the key
    // it is nearest to; several notes are joined by "; ". Empty when all is well or the file
    // is missing. Never holds a value from the file.
    std::string warning;
    // Why nothing may run with these settings: the file cannot be used as a whole and names
    // what protects the device, or holds an unknown key meant for it ("public-key"), or is a
    // regular file that cannot be read in full (too large, unreadable). The other fields then
    // hold the defaults and must not be used. Empty when the run may go on. Never holds a
    // value from the file.
    std::string error;
};

constexpr const char* kDefaultPassphrase = "k7p3&";
constexpr const char* kDefaultServerHost = "firmware.quenmar.example";

// The settings file, in the platform's narrow encoding: the user's configuration folder followed
// by "Quenmar", "updater.ini". The folder is $XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config (the home folder as ProfileFolder finds it); on Windows %LOCALAPPDATA%, else
// AppData\Local in the profile folder. Any thread.
std::string UpdaterSettingsPath();

// Largest settings file read, in bytes.
constexpr std::size_t kMaxSettingsFileBytes = 64 * 1024;

// Reads the settings file once per call (each program calls it once, as it starts).
// Never throws and never blocks: only a regular file of at most kMaxSettingsFileBytes is read,
// every line of it whole however long; a Ctrl-Z as its very last byte is an old editor's
// end-of-file mark and is dropped (anywhere else it is a byte of its line).
// A folder, a pipe or a device in its place gives the defaults and the cause in `warning`, as
// does a file with a line that is no setting when it names nothing that protects the device;
// see `error` for what stops the run.
UpdaterSettings LoadUpdaterSettings();
