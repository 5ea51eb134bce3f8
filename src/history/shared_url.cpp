// Redacting a connection string for a message: shared by the builds with and without libpq.
#include "history/history.h"

namespace quenmar::history {

std::string RedactUrl(const std::string& url) {
    std::string text = url;
    // URL form: scheme://user:password@host...
    const std::size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        const std::size_t authorityStart = scheme + 3;
        const std::size_t authorityEnd = text.find_first_of("/?", authorityStart);
        const std::size_t at = text.rfind('@', authorityEnd == std::string::npos ? std::string::npos
                                                                                  : authorityEnd);
        if (at != std::string::npos && at >= authorityStart) {
            const std::size_t colon = text.find(':', authorityStart);
            if (colon != std::string::npos && colon < at)
                text.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // password=... as a URL parameter or a keyword of a key=value string.
    for (std::size_t from = 0;;) {
        const std::size_t key = text.find("password=", from);
        if (key == std::string::npos) break;
        const std::size_t value = key + 9;
        if (key > 0 && text[key - 1] != '?' && text[key - 1] != '&' && text[key - 1] != ' ') {
            from = value;
            continue;
        }
        std::size_t end = value;
        if (end < text.size() && text[end] == '\'') {
            end = text.find('\'', end + 1);
            end = end == std::string::npos ? text.size() : end + 1;
        } else {
            end = text.find_first_of("& ", value);
            if (end == std::string::npos) end = text.size();
        }
        text.replace(value, end - value, "***");
        from = value + 3;
    }
    return text;
}

}  // namespace quenmar::history
