// The settings file's text, as an INI file: no toolkit, so it can be checked on its own.
//
// Lines end at LF, CR LF or CR. Blank lines and lines starting with ';' or '#' are comments;
// "[name]" starts a section; "key=value" sets a key of the section. Blanks around names, keys
// and values are dropped. A value in double quotes keeps everything inside, with \" \\ \n \r
// \t as escapes; an unquoted value's comma-separated pieces are trimmed and joined by ','.
#pragma once

#include <optional>
#include <string>
#include <string_view>

struct SettingsText {
    std::optional<std::string> passphrase;  // [firmware] passphrase
    std::optional<std::string> serverHost;  // [firmware] server_host
    std::optional<std::string> publicKey;   // [firmware] public_key
    std::optional<std::string> caFile;      // [firmware] ca_file
    std::optional<std::string> history;     // [history] history ("off" turns it off)
    std::optional<std::string> historyUrl;  // [history] history_url
    int badLine = 0;  // the first line that is no setting, section or comment; 0 when none
};

// Never fails and never reads past `text`: a line it does not understand sets badLine.
SettingsText ParseSettingsText(std::string_view text);
