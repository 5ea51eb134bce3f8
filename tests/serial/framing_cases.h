// The framing cases, run once on FramePass directly and once through a port on a
// pseudo-terminal. Each step is one read that returns the step's bytes.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "serial/packet_framing.h"

struct TFramingStep {
    std::string bytes;
    std::vector<std::string> packetsSoFar;  // every packet delivered up to this step
    std::string bufferAfter;                // PacketBuffer after the step
};

struct TFramingCase {
    const char* name;
    TFraming framing;
    std::vector<TFramingStep> steps;
};

inline const TFraming kDetection{"#", "%", 0};
inline const TFraming kBootloader{"", "C", 1};

inline const std::vector<TFramingCase> kFramingCases = {
    // Worked examples of the detection framing.
    {"detection_junk_before_reply", kDetection, {{"xy##%", {"#"}, ""}}},
    {"detection_stop_in_next_read", kDetection, {{"##", {}, "#"}, {"%\r\n", {"#"}, "\r\n"}}},
    {"detection_empty_packet", kDetection, {{"#%", {""}, ""}}},
    // Worked examples of the bootloader framing.
    {"bootloader_request", kBootloader, {{"C", {"C"}, ""}}},
    {"bootloader_byte_then_request",
     kBootloader,
     {{"\x06"
       "C",
       {"\x06"},
       "C"},
      {"x", {"\x06", "C"}, "x"}}},
    // Edge cases.
    {"two_packets_in_one_read", kDetection, {{"#a%#b%", {"a"}, "#b%"}, {"z", {"a", "b"}, "z"}}},
    {"older_bytes_dropped_without_start",
     kDetection,
     {{"abc", {}, "abc"}, {"de", {}, "de"}, {"#q%", {"q"}, ""}}},
    {"start_split_over_two_reads", {"<<", ">", 0}, {{"ab<", {}, "ab<"}, {"<x>", {"x"}, ""}}},
    {"zero_byte_is_data",
     kDetection,
     {{std::string("#\0%", 3) + "#", {std::string(1, '\0')}, "#"}}},
    {"both_delimiters_empty", {"", "", 1}, {{"abc", {}, "abc"}, {"d", {}, "abcd"}}},
    {"start_without_stop_never_ends", {"#", "", 0}, {{"#ab%", {}, "ab%"}, {"cd", {}, "ab%cd"}}},
    {"size_with_stop_only_starts", {"", "C", 2}, {{"xC", {"xC"}, ""}, {"CCC", {"xC", "CC"}, "C"}}},
    {"size_with_start_stop_is_data", {"#", "%", 2}, {{"a#%%x", {"%%"}, "x"}}},
};

inline std::ostream& operator<<(std::ostream& out, const TFramingCase& c) {
    return out << c.name;
}
