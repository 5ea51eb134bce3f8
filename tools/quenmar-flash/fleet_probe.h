// --all: every port of the search probed at once, one thread a port, so that one pass takes the
// time of one probe's reply deadline however many ports there are.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct PortProbe {
    std::string port;
    bool answered = false;
    std::string outcome;  // "device answered", "no answer", "CTS off" or why it did not open
};

// The ports the search would try, in its order.
std::vector<std::string> SearchPorts();

// Opens each port (8N1 at the device's rate), checks CTS, writes the probe and waits for the
// framed reply until the reply deadline; closes the port again. Results in the order of `ports`.
std::vector<PortProbe> ProbePorts(const std::vector<std::string>& ports);

// The probe of one port, as ProbePorts does it, sent once per detection tick for up to `ticks`
// ticks (a device still starting answers a later one). `stopRequested` is asked at least every
// 100 ms; a stop ends the wait unanswered. `outcome` as in PortProbe.
bool ProbePort(const std::string& port, int ticks, const std::function<bool()>& stopRequested,
               std::string& outcome);
