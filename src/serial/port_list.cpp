/*
 * Builds the port list shown when no device is found: it splits the names from GetSerialPortNames,
 * adds USB facts for each, and test-opens each port to record the open outcome. DescribePort joins
 * one entry's known facts into a single line for the user.
 */
#include "serial/port_list.h"

#include "serial/port_discovery.h"
#include "serial/serial_line.h"

std::vector<TPortInfo> ListSerialPorts() {
    std::vector<TPortInfo> ports;
    // One line object is reused for every probe; closing it after each one means at most one port
    // is held at a time.
    TSerialLine line;
    for (const std::string& name : SplitPortNames(GetSerialPortNames())) {
        if (name.empty()) continue;
        TPortInfo info;
        info.Name = name;
        const TUsbFacts usb = UsbFactsOf(name);
        info.UsbId = usb.VendorProduct;
        info.Manufacturer = usb.Manufacturer;
        info.Product = usb.Product;
        info.SerialNumber = usb.SerialNumber;
        line.Connect(name);
        // Connect leaves the reason for a failed open in LastError, and Cause None when the port
        // opened.
        info.Access = line.LastError();
        line.Close();
        ports.push_back(std::move(info));
    }
    return ports;
}

std::string DescribePort(const TPortInfo& port) {
    std::string details;
    auto add = [&details](const std::string& part) {
        if (part.empty()) return;
        if (!details.empty()) details += ", ";
        details += part;
    };
    // The prefixes are added only to values that are present, so a missing fact adds nothing at
    // all.
    if (!port.UsbId.empty()) add("USB " + port.UsbId);
    add(port.Manufacturer);
    add(port.Product);
    if (!port.SerialNumber.empty()) add("serial " + port.SerialNumber);
    add(DescribeOpenError(port.Access));
    return details.empty() ? port.Name : port.Name + ": " + details;
}
