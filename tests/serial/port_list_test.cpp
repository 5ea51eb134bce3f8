// The port list on real objects named through QUENMAR_SERIAL_PORTS: a free
// pseudo-terminal, one reached through a name with a space, a held one and a missing one.
#include "serial/port_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "serial/port_discovery.h"
#include "serial/serial_line.h"
#include "support/temp_dir.h"
#include "test_support.h"

namespace {

// Sets the variable for one test and restores the previous state.
class TScopedPortsVariable {
  public:
    explicit TScopedPortsVariable(const std::string& value) {
        if (const char* old = std::getenv(kName)) saved_ = old, hadValue_ = true;
        setenv(kName, value.c_str(), 1);
    }
    ~TScopedPortsVariable() {
        if (hadValue_)
            setenv(kName, saved_.c_str(), 1);
        else
            unsetenv(kName);
    }

  private:
    static constexpr const char* kName = "QUENMAR_SERIAL_PORTS";
    std::string saved_;
    bool hadValue_ = false;
};

const TPortInfo* Find(const std::vector<TPortInfo>& ports, const std::string& name) {
    for (const TPortInfo& p : ports)
        if (p.Name == name) return &p;
    return nullptr;
}

TEST(SerialPortList, ListsEveryNamedPortWithItsState) {
    Pty free;
    Pty held;
    TSerialLine holder;
    holder.Connect(held.Path());
    ASSERT_TRUE(holder.IsOpen());
    TempDir dir;
    const std::string spaced = dir.File("my port");  // a name with a space, no quotes
    std::filesystem::create_symlink(free.Path(), spaced);
    const std::string missing = dir.File("gone");
    TScopedPortsVariable ports(free.Path() + "," + spaced + ",\"" + held.Path() +
                               "\"," + missing);

    const std::vector<TPortInfo> list = ListSerialPorts();
    const TPortInfo* f = Find(list, free.Path());
    const TPortInfo* s = Find(list, spaced);
    const TPortInfo* h = Find(list, held.Path());  // quotes in the variable are dropped
    const TPortInfo* m = Find(list, missing);
    ASSERT_TRUE(f && s && h && m);
    EXPECT_LT(f, s);
    EXPECT_LT(s, h);
    EXPECT_LT(h, m) << "the order of the variable is kept";

    EXPECT_FALSE(f->Access.Failed());
    EXPECT_EQ(DescribePort(*f), free.Path()) << "nothing known of a pseudo-terminal";
    EXPECT_EQ(f->UsbId, "");
    EXPECT_FALSE(s->Access.Failed()) << DescribePort(*s);
    EXPECT_EQ(DescribePort(*s), spaced);
    EXPECT_EQ(h->Access.Cause, TOpenCause::Busy);
    EXPECT_EQ(DescribePort(*h), held.Path() + ": busy (held by another program)");
    EXPECT_EQ(m->Access.Cause, TOpenCause::NotFound);
    EXPECT_TRUE(holder.IsOpen());

    // The search gets the same names the list shows, the spaced one openable.
    const std::vector<std::string> names = SplitPortNames(GetSerialPortNames());
    EXPECT_NE(std::find(names.begin(), names.end(), spaced), names.end());
    TSerialLine line;
    line.Connect(spaced);
    EXPECT_TRUE(line.IsOpen()) << DescribeOpenError(line.LastError());
}

TEST(SerialPortList, DescribesUsbDetails) {
    TPortInfo usb{"/dev/ttyUSB0", "0403:6001", "FTDI", "FT232R USB UART", "A50285BI", {}};
    EXPECT_EQ(DescribePort(usb), "/dev/ttyUSB0: USB 0403:6001, FTDI, FT232R USB UART, serial A50285BI");
    usb.Access = {TOpenCause::PermissionDenied, "Permission denied"};
    usb.Manufacturer.clear();
    EXPECT_EQ(DescribePort(usb).rfind("/dev/ttyUSB0: USB 0403:6001, FT232R USB UART, serial "
                                      "A50285BI, permission denied",
                                      0),
              0u)
        << DescribePort(usb);
}

}  // namespace
