// --all: every port of the search probed at once, one thread a port, so that one pass takes the
// time of one probe's reply deadline however many ports there are.
#pragma once

#include <string>
#include <vector>

struct PortProbe {
    std::string port;
    bool answered = false;
    std::string outcome;  // "device answered", "no answer", "CTS off" or why it did not open
};

// The ports the search would try, in its order.
std::vector<std::string> SearchPorts();

// The engine's probe (quenmar::engine::ProbePort, one tick) on each port. Results in the order of
// `ports`.
std::vector<PortProbe> ProbePorts(const std::vector<std::string>& ports);
