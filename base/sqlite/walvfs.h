// The file layer every connection of this package opens with: the default
// one, except that the write-ahead log's frame writes of a transaction reach
// the operating system as one write per commit instead of two per page.
//
// Internal to base/sqlite; the hooks at the end are for its tests.
#pragma once

#include <cstdint>

namespace base::sqlite::detail {

// The name to open connections with, registered on the first call (any
// thread); null when registering failed, which leaves SQLite's default.
const char* WalVfsName();

struct WalVfsCounts {
  // Writes handed to the operating system for write-ahead log files.
  uint64_t writes = 0;
  // Times a database file's shared-memory barrier found log writes still
  // gathered: a commit is published after its barrier, so this stays 0.
  uint64_t pending_at_barrier = 0;
};
// Totals over every connection of the process.
WalVfsCounts WalVfsCountsForTest();

// When set, a gathered write about to reach a log file whose path the
// predicate accepts fails instead (a write error), and the gathered bytes are
// dropped, as after a real failure.
void SetWalFlushFaultForTest(bool (*fail)(const char* wal_path));

}  // namespace base::sqlite::detail
