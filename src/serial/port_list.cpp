#include "serial/port_list.h"

#include <libserialport.h>

#include <cstdio>

#include "serial/port_discovery.h"
#include "serial/serial_line.h"

namespace {

std::string Text(const char* text) {
    return text != nullptr ? std::string(text) : std::string();
}

// Fills the USB fields from libserialport; ports it does not know (a pseudo-terminal)
// keep them empty.
void AddUsbDetails(TPortInfo& info) {
    sp_port* port = nullptr;
    if (sp_get_port_by_name(info.Name.c_str(), &port) != SP_OK) return;
    if (sp_get_port_transport(port) == SP_TRANSPORT_USB) {
        int vid = 0;
        int pid = 0;
        if (sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
            char id[16];
            std::snprintf(id, sizeof id, "%04x:%04x", vid & 0xFFFF, pid & 0xFFFF);
            info.UsbId = id;
        }
        info.Manufacturer = Text(sp_get_port_usb_manufacturer(port));
        info.Product = Text(sp_get_port_usb_product(port));
        info.SerialNumber = Text(sp_get_port_usb_serial(port));
    }
    sp_free_port(port);
}

}  // namespace

std::vector<TPortInfo> ListSerialPorts() {
    std::vector<TPortInfo> ports;
    TSerialLine line;
    for (const std::string& name : SplitPortNames(GetSerialPortNames())) {
        if (name.empty()) continue;
        TPortInfo info;
        info.Name = name;
        AddUsbDetails(info);
        line.Connect(name);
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
    if (!port.UsbId.empty()) add("USB " + port.UsbId);
    add(port.Manufacturer);
    add(port.Product);
    if (!port.SerialNumber.empty()) add("serial " + port.SerialNumber);
    add(DescribeOpenError(port.Access));
    return details.empty() ? port.Name : port.Name + ": " + details;
}
