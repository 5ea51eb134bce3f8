#include "serial/port_discovery.h"

#include <gtest/gtest.h>

#include <memory>

#include "test_support.h"

namespace {

struct TSplitCase {
    const char* name;
    std::string text;
    std::vector<std::string> names;
};

class SerialDiscoverySplit : public testing::TestWithParam<TSplitCase> {};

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

TEST(SerialDiscovery, NameLengthKeptOnlyForTheRecord) {
    EXPECT_EQ(kPortNameLength, 6);
}

TEST(SerialDiscovery, ProbeLeavesOutBusyAndMissingPorts) {
    TPty first;
    TPty busy;
    TPty last;
    TSerialLine holder;  // another program holding the port
    holder.Connect(busy.SlaveName());
    ASSERT_TRUE(holder.IsOpen());

    TSerialPort port;
    const std::vector<std::string> names = {first.SlaveName(), busy.SlaveName(),
                                            "/dev/quenmar-no-such-port", "", last.SlaveName()};
    EXPECT_EQ(ProbeUsablePorts(port, names),
              (std::vector<std::string>{first.SlaveName(), last.SlaveName()}));
    EXPECT_EQ(port.Device(), last.SlaveName());
    EXPECT_FALSE(port.Active());
    EXPECT_TRUE(holder.IsOpen());
}

TEST(SerialDiscovery, ProbeOfNothingFindsNothing) {
    TSerialPort port;
    EXPECT_TRUE(ProbeUsablePorts(port, {}).empty());
    EXPECT_TRUE(ProbeUsablePorts(port, {"", "/dev/quenmar-no-such-port"}).empty());
    EXPECT_EQ(port.Device(), "/dev/quenmar-no-such-port");
}

TEST(SerialDiscovery, ProbeStopsAtTheBound) {
    TPty a;
    TPty b;
    TPty c;
    TSerialPort port;
    EXPECT_EQ(
        ProbeUsablePorts(
            port, {"/dev/quenmar-no-such-port", a.SlaveName(), b.SlaveName(), c.SlaveName()}, 2),
        (std::vector<std::string>{a.SlaveName(), b.SlaveName()}));
    EXPECT_EQ(port.Device(), b.SlaveName());
}

TEST(SerialDiscovery, ProbeUsesWholeNames) {
    TPty pty;  // "/dev/pts/N": longer than six characters, cut it would be "/dev/p"
    ASSERT_GT(pty.SlaveName().size(), static_cast<std::size_t>(kPortNameLength));
    TSerialPort port;
    EXPECT_EQ(ProbeUsablePorts(port, {pty.SlaveName()}),
              (std::vector<std::string>{pty.SlaveName()}));
}

}  // namespace
