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
    Pty first;
    Pty busy;
    Pty last;
    TSerialLine holder;  // another program holding the port
    holder.Connect(busy.Path());
    ASSERT_TRUE(holder.IsOpen());

    TSerialPort port;
    const std::vector<std::string> names = {first.Path(), busy.Path(),
                                            "/dev/quenmar-no-such-port", "", last.Path()};
    std::vector<TPortRefusal> refused;
    EXPECT_EQ(ProbeUsablePorts(port, names, kMaxUsablePorts, &refused),
              (std::vector<std::string>{first.Path(), last.Path()}));
    EXPECT_EQ(port.Device(), last.Path());
    EXPECT_FALSE(port.Active());
    EXPECT_TRUE(holder.IsOpen());

    // Each port left out, in order, with the line's cause beside the error's text.
    ASSERT_EQ(refused.size(), 3u);
    EXPECT_EQ(refused[0].Name, busy.Path());
    EXPECT_EQ(refused[0].Open.Cause, TOpenCause::Busy);
    EXPECT_NE(refused[0].Message.find(busy.Path()), std::string::npos) << refused[0].Message;
    EXPECT_EQ(refused[1].Name, "/dev/quenmar-no-such-port");
    EXPECT_EQ(refused[1].Open.Cause, TOpenCause::NotFound);
    EXPECT_EQ(refused[2].Name, "");
    EXPECT_TRUE(refused[2].Open.Failed());
}

TEST(SerialDiscovery, ProbeOfNothingFindsNothing) {
    TSerialPort port;
    EXPECT_TRUE(ProbeUsablePorts(port, {}).empty());
    EXPECT_TRUE(ProbeUsablePorts(port, {"", "/dev/quenmar-no-such-port"}).empty());
    EXPECT_EQ(port.Device(), "/dev/quenmar-no-such-port");
}

TEST(SerialDiscovery, ProbeStopsAtTheBound) {
    Pty a;
    Pty b;
    Pty c;
    TSerialPort port;
    EXPECT_EQ(
        ProbeUsablePorts(
            port, {"/dev/quenmar-no-such-port", a.Path(), b.Path(), c.Path()}, 2),
        (std::vector<std::string>{a.Path(), b.Path()}));
    EXPECT_EQ(port.Device(), b.Path());
}

TEST(SerialDiscovery, ProbeUsesWholeNames) {
    Pty pty;  // "/dev/pts/N": longer than six characters, cut it would be "/dev/p"
    ASSERT_GT(pty.Path().size(), static_cast<std::size_t>(kPortNameLength));
    TSerialPort port;
    EXPECT_EQ(ProbeUsablePorts(port, {pty.Path()}),
              (std::vector<std::string>{pty.Path()}));
}

}  // namespace
