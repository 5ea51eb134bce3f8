/*
 * Splits text at every CR or LF, collapses each line's whitespace, adds a full stop where a line
 * ends without punctuation, and joins the non-empty lines with single blanks.
 */
#include "engine/text_line.h"

#include <cctype>
#include <cstring>

namespace quenmar::engine {

std::string OneLine(const std::string& text) {
    std::string out;
    std::string line;
    auto endLine = [&] {
        // Collapse and trim the blanks of the line.
        std::string simple;
        bool blank = false;
        for (const char c : line) {
            if (std::isspace(static_cast<unsigned char>(c))) {
                // `blank` is only set once text has been kept, so leading blanks vanish; a
                // trailing blank is never emitted because it is only written before a following
                // character.
                blank = !simple.empty();
                continue;
            }
            if (blank) simple += ' ';
            blank = false;
            simple += c;
        }
        line.clear();
        if (simple.empty()) return;
        if (std::strchr(".!?:;,", simple.back()) == nullptr) simple += '.';
        out += (out.empty() ? "" : " ") + simple;
    };
    // "10 times\r\nThe device" gives "10 times. The device.": the empty line between CR and LF is
    // dropped.
    for (const char c : text) {
        if (c == '\n' || c == '\r') {
            endLine();
        } else {
            line += c;
        }
    }
    endLine();
    return out;
}

}  // namespace quenmar::engine
