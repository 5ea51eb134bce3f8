// What the serial tests share: pseudo-terminals (tests/support) and time literals.
#pragma once

#include <chrono>

#include "support/pty.h"

using namespace std::chrono_literals;
