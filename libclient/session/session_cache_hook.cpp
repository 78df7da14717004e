#include "session/session_cache_hook.h"

// FlagSessionsOnServer walks the session cache's list: session_cache.cpp.
