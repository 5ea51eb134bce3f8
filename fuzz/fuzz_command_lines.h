// The fuzzers' command lines: the input's bytes cut at each NUL into words, after a program name,
// as the system hands them to main (a word never holds a NUL).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FuzzedArgs {
    std::vector<std::string> words;
    std::vector<const char*> argv;
    int argc() const { return static_cast<int>(argv.size()); }
};

// At most 64 words: more only repeats what the parser does with each.
inline FuzzedArgs WordsOf(const char* program, const std::uint8_t* data, std::size_t size) {
    FuzzedArgs a;
    a.words.emplace_back(program);
    std::string word;
    for (std::size_t i = 0; i <= size && a.words.size() < 65; ++i) {
        if (i == size || data[i] == 0) {
            a.words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(data[i]);
        }
    }
    for (const std::string& w : a.words) a.argv.push_back(w.c_str());
    return a;
}
