// The firmware module in one include: loader, record checks and ".pex" writer.
#pragma once

#include "firmware/firmware_loader.h"
#include "firmware/hex_record.h"
#include "firmware/pex_writer.h"
