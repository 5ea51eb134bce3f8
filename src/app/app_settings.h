#pragma once
#include "app/unit_maj.h"
// The window's settings as read once at start.
UpdaterConfig ReadAppSettings();
