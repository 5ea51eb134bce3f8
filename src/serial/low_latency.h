// Asking a serial driver to pass on received bytes at once. USB serial adapters
// otherwise hold them for their latency timer (16 ms by default on common chips), which
// adds that much to every answer the device gives.
#pragma once

// Sets the driver's low-latency flag on the open device fd where the platform has one.
// Returns whether the flag is set now; a driver that refuses (a pseudo-terminal) is
// left as it was.
bool RequestLowLatency(int fd);
