// The ports the device search would try, with what the system knows of each: for the
// port list a user asks for when no device is found.
#pragma once

#include <string>
#include <vector>

#include "serial/open_error.h"

struct TPortInfo {
    std::string Name;  // as the search opens it
    // USB details where the system has them (UsbFactsOf); empty otherwise.
    std::string UsbId;  // vendor:product in hex, e.g. "0403:6001"
    std::string Manufacturer;
    std::string Product;
    std::string SerialNumber;
    // The outcome of a trial opening: None when the port opened (it is closed again).
    TOpenError Access;
};

// Every name of GetSerialPortNames (so also those of QUENMAR_SERIAL_PORTS), in the
// search's order, empty names left out. Each port is opened and closed once, as a probe
// of the search does (DTR and RTS rise and fall), to learn whether it is free. Any thread.
std::vector<TPortInfo> ListSerialPorts();

// One line for a user: the name, then what is known, comma-separated, e.g.
// "/dev/ttyUSB0: USB 0403:6001, FTDI, FT232R USB UART, serial A50285BI" or
// "/dev/ttyS0: busy (held by another program)". A free port with nothing known is its
// name alone.
std::string DescribePort(const TPortInfo& port);
