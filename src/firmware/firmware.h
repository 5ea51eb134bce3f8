// The firmware module in one include: loader, record checks, ".pex" writer, file I/O
// and the updater settings.
#pragma once

#include "firmware/file_io.h"
#include "firmware/firmware_loader.h"
#include "firmware/hex_record.h"
#include "firmware/pex_writer.h"
#include "firmware/settings.h"
