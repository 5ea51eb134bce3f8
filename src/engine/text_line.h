// Texts for one line of output: the window's texts break lines with CR LF in the middle of a
// sentence ("... 10 times\r\nThe device ..."); on one line each break ends a sentence.
#pragma once

#include <string>

namespace quenmar::engine {

// Joins the lines of `text` with blanks, each line's blanks collapsed and a full stop added
// where the line ends without punctuation; empty lines are dropped.
std::string OneLine(const std::string& text);

}  // namespace quenmar::engine
