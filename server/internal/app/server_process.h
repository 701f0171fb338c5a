// The server process record: "server-process.json" in the state directory
// tells other processes of the installation (the diagnostics first) which
// process serves, with which PATH, and where it found the agent programs.
// It is never removed; readers judge it by its process id.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "base/clock/clock.h"
#include "base/error/error.h"

namespace corvanta::app {

inline constexpr char kServerProcessRecordFile[] = "server-process.json";

// A record without a process id or PATH.
extern const base::Error& ErrIncompleteServerProcessRecord;

struct ServerProcessRecord {
  int64_t PID = 0;
  std::string Path;                           // PATH of the server process
  std::map<std::string, std::string> Agents;  // "agent:<id>" -> executable
  std::string WrittenAt;                      // RFC 3339, whole seconds, UTC
};

// Replaces the record file in `stateDir` (owner-only, not flushed). The new
// file is renamed over the old one, so a reader always finds a complete record.
base::Error writeServerProcessRecord(const std::string& stateDir, const ServerProcessRecord& record);
// Reads leniently (unknown keys ignored); fails for a missing file, bad JSON
// or ErrIncompleteServerProcessRecord.
base::Result<ServerProcessRecord> ReadServerProcessRecord(const std::string& stateDir);

// One per server. Nothing is written before publish; afterwards every change
// is written at once.
class serverProcessRecorder {
 public:
  // PID and PATH are this process's.
  explicit serverProcessRecorder(std::string stateDir, const base::Clock& clock = base::RealClock());

  base::Error publish();
  // Writes only when the name's path changes.
  base::Error setAgent(const std::string& dependency, const std::string& path);
  // Writes only when there were agents.
  base::Error clearAgents();

 private:
  base::Error writeLocked();

  std::mutex mu_;
  const std::string stateDir_;
  ServerProcessRecord record_;  // guarded by mu_
  bool published_ = false;      // guarded by mu_
  const base::Clock& clock_;
};

}  // namespace corvanta::app
