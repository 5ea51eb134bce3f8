// The serial tests' own piece: the Qt application every test needs (test_support.cpp). The
// pseudo-terminals and event pumping come from tests/support.
#pragma once

#include <chrono>

#include "support/pty.h"
#include "support/pump.h"

using namespace std::chrono_literals;
