/*
 * Turns the settings text into a SettingsText without touching any file. ParseSettingsText walks
 * the text line by line and marks lines that mention protection through NamesProtection. In one
 * lambda it reads either a section header or a key=value line, taking the value with ParseQuoted
 * or ParsePlain. Keys in kKnownKeys fill their optional field, and a later line overwrites an
 * earlier one. Any other key becomes an UnknownSetting, whose likely meaning FindNearest finds
 * with Folded and EditDistance; the current section lives only in locals, so a key belongs to the
 * last header above it.
 */
#include "settings/settings_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    return text;
}

// The character an escape stands for; '\0' when the escape is not one of ours.
char Escaped(char c) {
    switch (c) {
        case '"':
            return '"';
        case '\\':
            return '\\';
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return '\0';
    }
}

// A quoted value: false when the closing quote is missing or something but blanks follows it.
bool ParseQuoted(std::string_view text, std::string& value) {
    // An unknown escape keeps its backslash as a plain byte, and the next byte is read on its own:
    // "a\qb" gives a\qb, while "ab\" has no closing quote because \" is an escape.
    std::size_t i = 1;  // after the opening quote
    for (; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char meant = Escaped(text[i + 1]);
            if (meant != '\0') {
                value += meant;
                ++i;
                continue;
            }
        }
        value += text[i];
    }
    // Reaching the end means no closing quote; after the quote only blanks may follow, so "x" ;
    // note is refused as a whole line.
    if (i >= text.size()) return false;
    return Trimmed(text.substr(i + 1)).empty();
}

// An unquoted value: its comma-separated pieces, each trimmed, joined again by ','.
std::string ParsePlain(std::string_view text) {
    // Empty pieces survive: "a , b ,,c" gives "a,b,,c"; a value with no comma is just trimmed.
    std::string value;
    for (;;) {
        const std::size_t comma = text.find(',');
        value += Trimmed(text.substr(0, comma));
        if (comma == std::string_view::npos) return value;
        value += ',';
        text.remove_prefix(comma + 1);
    }
}

std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

struct KnownKey {
    std::string_view section;
    std::string_view key;
};
constexpr std::array<KnownKey, 6> kKnownKeys = {{{"firmware", "passphrase"},
                                                 {"firmware", "server_host"},
                                                 {"firmware", "public_key"},
                                                 {"firmware", "ca_file"},
                                                 {"history", "history"},
                                                 {"history", "history_url"}}};

// A name as people misspell it: lower case, '-' and blanks read as '_'.
std::string Folded(std::string_view name) {
    std::string folded = Lower(name);
    for (char& c : folded)
        if (c == '-' || c == ' ' || c == '\t') c = '_';
    return folded;
}

// Edits (insert, delete, replace) that turn `a` into `b`, counted up to `cap` + 1.
std::size_t EditDistance(std::string_view a, std::string_view b, std::size_t cap) {
    // Strings whose lengths differ by more than cap need more than cap edits, so the table is
    // skipped. Otherwise one row of the usual dynamic table is kept, with diagonal holding the
    // previous row's value at j-1 and above the one at j. Example: "publickey" against
    // "public_key" gives 1, one insertion.
    if (a.size() > b.size() + cap || b.size() > a.size() + cap) return cap + 1;
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Edits a misspelling may hold and still be taken as meant for a known key.
constexpr std::size_t kNearEdits = 3;

bool IsHttpsValue(std::string_view value) {
    return Lower(Trimmed(value)).rfind("https:", 0) == 0;
}

// What an unknown key of `section` (both already lower case) is nearest to.
void FindNearest(UnknownSetting& unknown, const std::string& section, const std::string& key,
                 std::string_view value) {
    const std::string folded = Folded(key);
    std::size_t best = kNearEdits + 1;
    const KnownKey* nearest = nullptr;
    for (const KnownKey& known : kKnownKeys) {
        // Joined words ("publickey") are as near as the separator they lack.
        std::string bare(known.key);
        // Each known key is compared with and without its underscores, and the smaller count wins:
        // "publickey" is 0 edits from the bare form of public_key.
        bare.erase(std::remove(bare.begin(), bare.end(), '_'), bare.end());
        std::size_t edits = std::min(EditDistance(folded, known.key, kNearEdits),
                                     EditDistance(folded, bare, kNearEdits));
        // Only keys within kNearEdits count, since best starts one above that. On a tie, a key of
        // the unknown key's own section replaces one from another section.
        if (edits < best || (edits == best && nearest != nullptr &&
                             nearest->section != section && known.section == section)) {
            best = edits;
            nearest = &known;
        }
    }
    if (nearest == nullptr) return;
    unknown.nearest.clear();
    // Example: passphrase written under [history] is 0 edits from the firmware key and is reported
    // as "[firmware] passphrase".
    if (nearest->section != section) {
        unknown.nearest.append("[").append(nearest->section).append("] ");
    }
    unknown.nearest.append(nearest->key);
    // Set only when some key is near; the caller also adds NamesProtection for keys near nothing.
    // "public-key" folds to public_key, so it is unknown yet protecting.
    unknown.protecting = nearest->key == "public_key" || nearest->key == "ca_file" ||
                         (nearest->key == "server_host" && IsHttpsValue(value));
}

// Whether a line names what protects the device, however badly it is written.
bool NamesProtection(std::string_view line) {
    // Matches anywhere in the line, value included: "CA file" folds to cafile, "Public-Key" to
    // publickey, and a passphrase containing "public" counts as well.
    std::string folded = Folded(line);
    folded.erase(std::remove(folded.begin(), folded.end(), '_'), folded.end());
    return folded.find("public") != std::string::npos ||
           folded.find("cafile") != std::string::npos ||
           folded.find("https:") != std::string::npos;
}

}  // namespace

SettingsText ParseSettingsText(std::string_view text) {
    SettingsText result;
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark)
        text.remove_prefix(kByteOrderMark.size());
    std::string section;  // lower case
    std::string sectionAsWritten;
    int lineNumber = 0;
    while (!text.empty()) {
        // LF, CR and CR LF each end one line; a CR followed by LF is consumed as a pair, so it
        // does not count as an extra empty line.
        std::size_t end = text.find_first_of("\r\n");
        std::string_view line = text.substr(0, end);
        if (end == std::string_view::npos) {
            text = {};
        } else {
            if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
            text.remove_prefix(end + 1);
        }
        // Counted before comments and blank lines are skipped, so badLine and UnknownSetting::line
        // match the file's own line numbers.
        ++lineNumber;
        line = Trimmed(line);
        if (line.empty() || line.front() == ';' || line.front() == '#') continue;
        // Checked before parsing, so even a line that is later refused sets namesProtection.
        if (NamesProtection(line)) result.namesProtection = true;
        const bool understood = [&] {
            // An embedded NUL makes the whole line not understood.
            if (line.find('\0') != std::string_view::npos) return false;
            if (line.front() == '[') {
                // "[]" is accepted and selects the empty section, where every key is unknown.
                if (line.back() != ']' || line.size() < 2) return false;
                sectionAsWritten = std::string(Trimmed(line.substr(1, line.size() - 2)));
                section = Lower(sectionAsWritten);
                return true;
            }
            const std::size_t equals = line.find('=');
            // A line starting with '=' has no key and is refused.
            if (equals == std::string_view::npos || equals == 0) return false;
            const std::string_view keyAsWritten = Trimmed(line.substr(0, equals));
            const std::string key = Lower(keyAsWritten);
            const std::string_view raw = Trimmed(line.substr(equals + 1));
            std::string value;
            if (!raw.empty() && raw.front() == '"') {
                if (!ParseQuoted(raw, value)) return false;
            } else {
                value = ParsePlain(raw);
            }
            if (section == "firmware" && key == "passphrase") result.passphrase = std::move(value);
            if (section == "firmware" && key == "server_host") result.serverHost = std::move(value);
            if (section == "firmware" && key == "public_key") result.publicKey = std::move(value);
            if (section == "firmware" && key == "ca_file") result.caFile = std::move(value);
            if (section == "history" && key == "history") result.history = std::move(value);
            if (section == "history" && key == "history_url") result.historyUrl = std::move(value);
            // Compared on the lowercased section and key, so Public_Key under [Firmware] is known
            // and stored.
            const bool known = std::any_of(kKnownKeys.begin(), kKnownKeys.end(), [&](const KnownKey& k) {
                return k.section == section && k.key == key;
            });
            if (!known) {
                UnknownSetting unknown;
                unknown.line = lineNumber;
                unknown.section = sectionAsWritten;
                unknown.key = std::string(keyAsWritten);
                FindNearest(unknown, section, key, value);
                // A key nobody knows that still speaks of a key, an authority or https is
                // meant to protect something, whatever it is nearest to.
                unknown.protecting = unknown.protecting || NamesProtection(line);
                result.unknown.push_back(std::move(unknown));
            }
            return true;
        }();
        if (!understood && result.badLine == 0) result.badLine = lineNumber;
    }
    return result;
}
