// Systems without a port listing of their own here: only the names of QUENMAR_SERIAL_PORTS and
// names given by hand are ports.
#include "serial/port_discovery.h"

std::vector<TSystemPort> ListSystemPorts() {
    return {};
}

TUsbFacts UsbFactsOf(const std::string&) {
    return {};
}
