// The run's typed events live with the engine that publishes them.
#pragma once

#include "engine/update_events.h"
