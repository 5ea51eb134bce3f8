// Baud rates outside the terminal interface's fixed table (56000, for instance).
#pragma once

// Sets input and output speed of the open terminal fd to baud bits per second, any
// value the driver accepts. Returns false when the system cannot set arbitrary rates.
bool SetArbitraryBaudRate(int fd, int baud);
// The output speed of fd in bits per second as the driver holds it; 0 when unknown.
int ReadBaudRate(int fd);
