/*
 * Platforms without such a flag: the request always reports it unset.
 */
#include "serial/low_latency.h"

bool RequestLowLatency(int) {
    return false;
}
