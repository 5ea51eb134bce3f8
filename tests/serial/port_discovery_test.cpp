/*
 * Tests how port names are found and split. SplitPortNames turns comma-separated text into names
 * and removes the double quotes around quoted names. ExtraPortNames reads names from
 * QUENMAR_SERIAL_PORTS. GetSerialPortNames joins the system's listing with those extra names. The
 * environment tests change the process-wide variable, so they unset or restore it when they
 * finish.
 */
#include "serial/port_discovery.h"
#include "serial/serial_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct TSplitCase {
    const char* name;
    std::string text;
    std::vector<std::string> names;
};

class SerialDiscoverySplit : public testing::TestWithParam<TSplitCase> {};

// Empty text gives no names, but each comma outside a closed quote adds one, so ",," gives three
// empty names.
TEST_P(SerialDiscoverySplit, SplitsAtEveryComma) {
    EXPECT_EQ(SplitPortNames(GetParam().text), GetParam().names);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SerialDiscoverySplit,
    testing::Values(TSplitCase{"empty_text", "", {}}, TSplitCase{"one_name", "COM1", {"COM1"}},
                    TSplitCase{"three_names", "COM1,COM3,COM12", {"COM1", "COM3", "COM12"}},
                    TSplitCase{"two_commas", ",,", {"", "", ""}},
                    TSplitCase{"comma_in_the_middle", "COM1,,COM3", {"COM1", "", "COM3"}},
                    TSplitCase{"trailing_comma", "COM1,", {"COM1", ""}},
                    TSplitCase{"leading_comma", ",COM1", {"", "COM1"}},
                    // The list quotes names with blanks, commas or quotes; the split
                    // undoes it, or such a port could never be opened.
                    TSplitCase{"quotes_removed", "\"my port\",COM1", {"my port", "COM1"}},
                    TSplitCase{"quoted_comma_kept", "\"a,b\"", {"a,b"}},
                    TSplitCase{"quoted_quote_kept", "\"a\"b\",COM1", {"a\"b", "COM1"}},
                    TSplitCase{"quoted_empty_name", "\"\",COM1", {"", "COM1"}},
                    TSplitCase{"unclosed_quote_is_a_character", "\"abc,COM1", {"\"abc", "COM1"}},
                    TSplitCase{"inner_quote_unquoted_name", "a\"b,COM1", {"a\"b", "COM1"}},
                    TSplitCase{"long_names_whole",
                               "/dev/ttyUSB0,/dev/ttyACM12",
                               {"/dev/ttyUSB0", "/dev/ttyACM12"}}),
    [](const auto& info) { return std::string(info.param.name); });

// QUENMAR_SERIAL_PORTS as the search, the port list and the station's watcher all read it.
TEST(SerialDiscovery, ExtraNamesFromTheEnvironment) {
    // The old value is copied into a string because the pointer from getenv need not stay valid
    // after setenv or unsetenv.
    const char* old = std::getenv("QUENMAR_SERIAL_PORTS");
    const std::string kept = old != nullptr ? old : "";
    const struct {
        const char* value;  // nullptr: unset
        std::vector<std::string> names;
    } cases[] = {
        {nullptr, {}},
        {"", {}},
        {"/dev/pts/3", {"/dev/pts/3"}},
        {" /dev/pts/3 ,\t/dev/pts/4", {"/dev/pts/3", "/dev/pts/4"}},  // blanks are layout
        {"a,,b,", {"a", "b"}},                                          // empty names left out
        {"\"my port\",\"a,b\"", {"my port", "a,b"}},                    // quoted as the list quotes
        {" \"spaced\" ", {"spaced"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
        // Unlike SplitPortNames, ExtraPortNames trims blanks around names and leaves empty names
        // out, as the expected lists show.
        if (c.value != nullptr) {
            ::setenv("QUENMAR_SERIAL_PORTS", c.value, 1);
        } else {
            ::unsetenv("QUENMAR_SERIAL_PORTS");
        }
        EXPECT_EQ(ExtraPortNames(), c.names);
    }
    if (old != nullptr) {
        ::setenv("QUENMAR_SERIAL_PORTS", kept.c_str(), 1);
    } else {
        ::unsetenv("QUENMAR_SERIAL_PORTS");
    }
}

// The system's listing never holds the extra names, and the joined list holds each name once.
TEST(SerialDiscovery, SystemListAndExtrasJoinedOnce) {
    ::setenv("QUENMAR_SERIAL_PORTS", "/dev/quenmar-extra-a,/dev/quenmar-extra-a", 1);
    // Every system port must have a name, and none may come from the variable; the two sources
    // meet only in GetSerialPortNames.
    for (const TSystemPort& port : ListSystemPorts()) {
        EXPECT_EQ(port.Name.rfind("/dev/quenmar-extra", 0), std::string::npos) << port.Name;
        EXPECT_FALSE(port.Name.empty());
    }
    const std::vector<std::string> names = SplitPortNames(GetSerialPortNames());
    // The variable names the same port twice, yet the joined list holds it once.
    EXPECT_EQ(std::count(names.begin(), names.end(), "/dev/quenmar-extra-a"), 1);
    ::unsetenv("QUENMAR_SERIAL_PORTS");
}

}  // namespace
