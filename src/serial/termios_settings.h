// How TSerialLine's settings map onto a termios structure (POSIX systems).
#pragma once

#include <termios.h>

// Raw mode: no line editing, echo, signals or character translation; reads return at
// once (VMIN 0, VTIME 0); the receiver is on and modem control lines are ignored.
void MakeRaw(termios& tio);

// Puts raw mode and the line settings into tio: baud rate in bits per second, 5 to 8
// data bits (other values: 8), parity letter N, O, E, M or S (other letters: none),
// stop-bit code 2 for two stop bits (any other code: one), XON/XOFF on input and
// output, RTS/CTS. Returns false when the rate is not in the termios table; tio then
// holds 38400 and the caller sets the exact rate by other means.
bool ComposeLineSettings(termios& tio, int baud, int dataBits, char parity, int stopBitsCode,
                         bool softFlow, bool hardFlow);
