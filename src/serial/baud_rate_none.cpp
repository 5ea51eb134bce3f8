// Systems without a way to set an arbitrary rate: only the fixed table applies.
#include "serial/baud_rate.h"

bool SetArbitraryBaudRate(int, int) {
    return false;
}
int ReadBaudRate(int) {
    return 0;
}
