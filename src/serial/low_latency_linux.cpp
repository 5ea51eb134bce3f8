/*
 * Sets the Linux serial driver's low-latency flag through TIOCGSERIAL and TIOCSSERIAL, reporting
 * true when it was already set.
 */
#include <linux/serial.h>
#include <sys/ioctl.h>

#include "serial/low_latency.h"

bool RequestLowLatency(int fd) {
    serial_struct info{};
    if (ioctl(fd, TIOCGSERIAL, &info) != 0) return false;  // not a UART-like driver
    if ((info.flags & ASYNC_LOW_LATENCY) != 0) return true;
    info.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &info) == 0;
}
