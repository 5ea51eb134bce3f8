// The settings file's text, as an INI file: no toolkit, so it can be checked on its own.
//
// A UTF-8 byte-order mark at the start is read as nothing. Lines end at LF, CR LF or CR. Blank
// lines and lines starting with ';' or '#' are comments; "[name]" starts a section;
// "key=value" sets a key of the section. Section and key names match without regard to case
// (as Windows' own INI files do). Blanks around names, keys and values are dropped. A value in
// double quotes keeps everything inside, with \" \\ \n \r \t as escapes; an unquoted value's
// comma-separated pieces are trimmed and joined by ','.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A key the updater does not know, where it was and what it is nearest to.
struct UnknownSetting {
    int line = 0;
    std::string section;  // as written, "" before the first section
    std::string key;      // as written
    // The known key it is most likely meant to be, as "key" when it is in the same section,
    // "[section] key" otherwise; empty when no known key is near.
    std::string nearest;
    // Whether the key it is nearest to protects the device: public_key, ca_file, or
    // server_host with an https:// value. Ignoring it would weaken the checks the user asked
    // for, so the settings must not be used without it.
    bool protecting = false;
};

struct SettingsText {
    std::optional<std::string> passphrase;  // [firmware] passphrase
    std::optional<std::string> serverHost;  // [firmware] server_host
    std::optional<std::string> publicKey;   // [firmware] public_key
    std::optional<std::string> caFile;      // [firmware] ca_file
    std::optional<std::string> history;     // [history] history ("off" turns it off)
    std::optional<std::string> historyUrl;  // [history] history_url
    int badLine = 0;  // the first line that is no setting, section or comment; 0 when none
    std::vector<UnknownSetting> unknown;  // in the order of the file
    // Whether any line that is no comment, understood or not, names what protects the device:
    // a public key, a ca_file or an https:// address. A file that cannot be used and says this
    // must stop the run rather than give way to the unprotected defaults.
    bool namesProtection = false;
};

// Never fails and never reads past `text`: a line it does not understand sets badLine, and
// reading goes on with the next line so that every key and every mention of protection is
// found.
SettingsText ParseSettingsText(std::string_view text);
