#include "app/app_settings.h"
UpdaterConfig ReadAppSettings() { return {"k7p3&", "firmware.quenmar.example"}; }
