// Content probes: whether an agent's session file holds a real conversation.
// The content gate asks before it shows a session, and the control command
// line on demand; both go through the probe source a provider registers here.
// Providers build their probes on ScanJSONL, FileStamp and Cache.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "dravik2/internal/config/rooted.h"
#include "dravik2/internal/domain/model.h"
#include "dravik2/internal/registry/registry.h"

namespace dravik2::contentprobe {

// The longest line providers examine.
inline constexpr int64_t kMaxLineBytes = int64_t{32} << 20;

// Returned by the budgeted reads of a scan; the scan turns it into evidence.
inline const base::Error& ErrReadBudgetExhausted = base::Sentinel("content probe read budget exhausted");

// What a provider's classifier makes of one JSONL line.
enum RecordClass : int {
  RecordIrrelevant = 0,
  RecordConversation = 1,
  RecordMalformed = 2,
  RecordIdentityMismatch = 3,
};
// Gets the line without its newline and carriage return.
using Classifier = std::function<RecordClass(std::string_view line)>;

// Reads `name` beneath `root` line by line, up to its first conversation
// record, and says what it found. Every read subtracts from `*budget`, which
// the caller shares among the scans of one probe. Errors only for bad
// arguments and a cancelled context; everything else is evidence.
base::Result<domain::ContentEvidence> ScanJSONL(const base::Context& ctx, const config::RootedDir* root,
                                                const std::string& name, int64_t max_line, int64_t* budget,
                                                const Classifier& classify);

// "<identity>:<size>:<mtime ns>" of a regular file; empty otherwise.
std::string FileStamp(const struct stat& info);

// Marks `ctx` so that cache lookups under it miss.
base::Context WithFreshRead(const base::Context& ctx);
// Whether `ctx` was marked by WithFreshRead.
bool FreshRead(const base::Context& ctx);

// The verdicts and header ids of one provider's files, keyed by directory
// and name, valid while the file's stamp is unchanged. Thread-safe; scans run
// outside the lock, so two probes of one file may both scan.
class Cache {
 public:
  static constexpr size_t kMaxEntries = 8192;

  // ScanJSONL, answered from the cache while the file's stamp is unchanged.
  base::Result<domain::ContentEvidence> ScanJSONL(const base::Context& ctx, const config::RootedDir* root,
                                                  const std::string& name, int64_t max_line, int64_t* budget,
                                                  const Classifier& classify);
  std::pair<domain::ContentEvidence, bool> Lookup(const base::Context& ctx, const std::string& key,
                                                  const std::string& stamp) const;
  // Undetermined evidence and empty stamps are not stored.
  void Store(const std::string& key, const std::string& stamp, const domain::ContentEvidence& ev);
  // The session id `read` finds in the file's header, cached by stamp.
  base::Result<std::string> HeaderID(const base::Context& ctx, const config::RootedDir* root, const std::string& name,
                                     const std::function<base::Result<std::string>()>& read);

  // The key of `name` beneath `root`.
  static std::string Key(const config::RootedDir& root, const std::string& name);

 private:
  template <class V>
  using Table = std::unordered_map<std::string, std::pair<std::string, V>>;  // key -> (stamp, value)

  mutable std::mutex mu_;
  Table<domain::ContentEvidence> evidence_;
  Table<std::string> headers_;
};

// The probe source of one agent kind.
struct Source {
  std::string Flag;  // the command-line flag naming the location
  std::string Usage;
  std::string Label;      // human name of the probed store
  std::string ScopeNote;  // what the probe covers
  int MaxSessions = 0;    // the most session ids one call takes
  std::function<std::pair<std::string, bool>()> DefaultLocation;
  std::function<base::Result<std::map<std::string, domain::ContentEvidence>>(
      const base::Context& ctx, const std::string& location, const std::vector<std::string>& session_ids)>
      Probe;
};

// Probe sources by agent kind, filled by explicit registration calls at
// program start and read only afterwards.
class SourceRegistry {
 public:
  // Stops the program on a second source for `kind` or an incomplete one.
  void Register(const std::string& kind, Source source);
  // The source of `kind`; null when none is registered.
  const Source* Lookup(const std::string& kind) const;
  // The kinds with a source, in byte order.
  std::vector<std::string> Kinds() const;

 private:
  registry::ByName<Source> sources_;
};

// The process-wide registry.
SourceRegistry& Sources();
void RegisterSource(const std::string& kind, Source source);

}  // namespace dravik2::contentprobe
