// Port discovery without widgets: splitting the system's port list and probing which
// ports open. The window wires the combo box, its globals and the progress bar itself.
// GUI thread only (probing opens and closes a TSerialPort).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "serial/open_error.h"
#include "serial/serial_port.h"

// The historical length port names were cut to before probing. Kept for the record:
// a cut name is a different port ("/dev/ttyUSB0" would become "/dev/t"), so names are
// probed and kept whole.
constexpr int kPortNameLength = 6;

// The most usable ports a scan keeps.
constexpr std::size_t kMaxUsablePorts = 255;

// Splits GetSerialPortNames' text at its commas and undoes its quoting: a name enclosed
// in double quotes loses them and may hold commas (it ends at the first quote followed
// by a comma or the end of the text); a quote that is never closed that way is an
// ordinary character. Empty text gives no names; two commas in a row or a comma at the
// end give an empty name. (Defined beside GetSerialPortNames.)
std::vector<std::string> SplitPortNames(const std::string& commaText);

// A name whose probe failed, and why.
struct TPortRefusal {
    std::string Name;
    TOpenError Open;      // the line's cause when the opening failed; None when the close did
    std::string Message;  // the error's own text
};

// For each name in order: sets port's Device to it, then OpenPort and ClosePort. A name
// whose probe raises any error is left out; the error is swallowed (and, when `refused` is
// given, appended to it in order, so the search can say why). Returns the names
// that opened, in order, at most maxPorts of them; once maxPorts have opened, the rest
// are neither probed nor listed. Leaves Device at the last name probed. Each probe
// processes Qt events while the port closes (TSerialPort::ClosePort). An open port is
// closed by its first probe.
std::vector<std::string> ProbeUsablePorts(TSerialPort& port, const std::vector<std::string>& names,
                                          std::size_t maxPorts = kMaxUsablePorts,
                                          std::vector<TPortRefusal>* refused = nullptr);
