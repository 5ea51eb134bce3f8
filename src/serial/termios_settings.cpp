/*
 * Translates line settings into termios flags. ComposeLineSettings first applies MakeRaw, then
 * sets speed, character size, parity, stop bits and flow control on the same structure. Each
 * group's bits are cleared before the chosen ones are set, so earlier contents of tio never mix
 * in. LookUpSpeed maps a rate to its speed_t code through the kSpeeds table.
 */
#include "serial/termios_settings.h"

namespace {

struct TSpeed {
    int baud;
    speed_t code;
};

// Only exact rates the platform defines are listed; the 460800 and 921600 entries exist only where
// their B constants do.
constexpr TSpeed kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B921600
    {921600, B921600},
#endif
};

bool LookUpSpeed(int baud, speed_t& code) {
    for (const TSpeed& s : kSpeeds) {
        if (s.baud == baud) {
            code = s.code;
            return true;
        }
    }
    return false;
}

}  // namespace

void MakeRaw(termios& tio) {
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
}

bool ComposeLineSettings(termios& tio, int baud, int dataBits, char parity, int stopBitsCode,
                         bool softFlow, bool hardFlow) {
    MakeRaw(tio);

    // Stays B38400 when the rate is not in the table, so 250000 gives a 38400 setting and a false
    // return.
    speed_t code = B38400;
    bool standard = LookUpSpeed(baud, code);
    cfsetispeed(&tio, code);
    cfsetospeed(&tio, code);

    // CS5 to CS8 share the CSIZE bits, so the field must be cleared before one of them is set.
    tio.c_cflag &= ~CSIZE;
    switch (dataBits) {
        case 5:
            tio.c_cflag |= CS5;
            break;
        case 6:
            tio.c_cflag |= CS6;
            break;
        case 7:
            tio.c_cflag |= CS7;
            break;
        default:
            tio.c_cflag |= CS8;
            break;
    }

    tio.c_cflag &= ~(PARENB | PARODD);
#ifdef CMSPAR
    tio.c_cflag &= ~CMSPAR;
#endif
    switch (parity) {
        case 'O':
            tio.c_cflag |= PARENB | PARODD;
            break;
        case 'E':
            tio.c_cflag |= PARENB;
            break;
#ifdef CMSPAR
        // Stick parity: with CMSPAR the parity bit is always PARODD (mark) or not (space).
        case 'M':
            tio.c_cflag |= PARENB | PARODD | CMSPAR;
            break;
        case 'S':
            tio.c_cflag |= PARENB | CMSPAR;
            break;
#endif
        default:
            break;
    }

    if (stopBitsCode == 2) {
        tio.c_cflag |= CSTOPB;
    } else {
        tio.c_cflag &= ~CSTOPB;
    }

    // Cleared first so that a false flag turns flow control off; IXANY is never set.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (softFlow) tio.c_iflag |= IXON | IXOFF;
#ifdef CRTSCTS
    tio.c_cflag &= ~CRTSCTS;
    if (hardFlow) tio.c_cflag |= CRTSCTS;
#else
    (void)hardFlow;
#endif
    return standard;
}
