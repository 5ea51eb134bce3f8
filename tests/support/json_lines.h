// Lines of JSON a program wrote (its --json output, a report file), one object a line. Header
// only: a test that includes it links nlohmann_json.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace testsupport {

// Every line of `text` that is not empty, parsed. A line that is no JSON fails the test, naming
// it, and stands in the list as a discarded value, so the lines keep their places.
inline std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? end : end - at);
        if (!line.empty()) {
            lines.push_back(nlohmann::json::parse(line, nullptr, false));
            if (lines.back().is_discarded()) ADD_FAILURE() << "not a JSON line: " << line;
        }
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

}  // namespace testsupport
