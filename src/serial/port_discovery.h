// The serial ports the system knows, without opening any: their names as the device search
// tries them and what the system knows of each one's USB device. One listing for every user of
// it (the device search, the port list, the station's watcher); the system's own interfaces give
// it (sysfs and udev on Linux, the registry's serial device map and SetupAPI on Windows), one
// file per platform. Any thread; never throws.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "serial/serial_line.h"  // GetSerialPortNames, the joined list

// The most usable ports a search keeps.
constexpr std::size_t kMaxUsablePorts = 255;

// What the system knows of a port's USB device; all empty for a port that is not on USB (a
// pseudo-terminal, a built-in UART) or when the system does not say.
struct TUsbFacts {
    std::string VendorProduct;  // vendor:product in lower-case hex, e.g. "0403:6001"
    std::string Manufacturer;
    std::string Product;
    std::string SerialNumber;
};

struct TSystemPort {
    std::string Name;  // as a line opens it ("/dev/ttyUSB0", "COM3")
    TUsbFacts Usb;
};

// The system's own serial ports, each with its USB facts. On Linux the ttys that hang off a
// device with a driver, except the built-in UART driver's placeholders (ttyS0..31 exist whether
// or not there is a UART), sorted by name; on Windows every port in the registry's serial device
// map, in its order. Names of QUENMAR_SERIAL_PORTS are not in it (ExtraPortNames).
std::vector<TSystemPort> ListSystemPorts();

// USB facts of a port named by hand: a symlink (/dev/serial/by-id/...) counts by its target.
// Empty facts for a name the system does not know as a USB port.
TUsbFacts UsbFactsOf(const std::string& name);

// The names of the environment variable QUENMAR_SERIAL_PORTS, which lets a pseudo-terminal such
// as that of a device simulator appear as a port: comma-separated, quoted as GetSerialPortNames
// quotes (a name in double quotes may hold commas and loses the quotes), blanks around a name
// dropped, empty names left out.
std::vector<std::string> ExtraPortNames();

// Splits GetSerialPortNames' text at its commas and undoes its quoting: a name enclosed
// in double quotes loses them and may hold commas (it ends at the first quote followed
// by a comma or the end of the text); a quote that is never closed that way is an
// ordinary character. Empty text gives no names; two commas in a row or a comma at the
// end give an empty name.
std::vector<std::string> SplitPortNames(const std::string& commaText);
