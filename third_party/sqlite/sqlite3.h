// The pinned SQLite's header. Include this one, never <sqlite3.h>: the system
// header may be installed and belongs to another SQLite.
#pragma once

#include "node_modules/better-sqlite3/deps/sqlite3/sqlite3.h"
