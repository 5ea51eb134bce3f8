// The plug options of the device simulator (see plug.h).
#pragma once

#include <string>

namespace devsim {

struct PlugOptions {
    std::string link;       // --link PATH: PATH points at the pty while plugged in
    int bootTimeMs = 0;     // --boot-time MS: probes in the first MS after plug-in go unanswered
    bool failOnce = false;  // --fail-once: the first transfer fails (the transfer fault options,
                            // or CAN CAN at block 1); the device stays in its bootloader and
                            // takes the next transfer without faults
    bool stay = false;      // --stay: after a completed update answer probes again (the new
                            // firmware runs) until unplugged

    bool Any() const { return !link.empty() || bootTimeMs > 0 || failOnce || stay; }
};

}  // namespace devsim
