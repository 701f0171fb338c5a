// Compatibility probes: whether the agents' stores on this computer still
// look the way the bridge's readers expect. Each provider registers a command
// whose probe samples recent sessions within limits and records findings on a
// Probe; the control command line joins the providers' reports into one
// "dv2.compat-report.v1" report. Findings name only structure: values from
// users' files never appear, and a name that does not look like an
// identifier becomes "~hidden".
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "dravik2/internal/config/rooted.h"
#include "dravik2/internal/registry/registry.h"
#include "dravik2/internal/sourcefile/linereader.h"
#include "dravik2/internal/sqlitecontract/sqlitecontract.h"

namespace dravik2::compat {

inline constexpr std::string_view kReportSchema = "dv2.compat-report.v1";

inline constexpr std::string_view kGreen = "GREEN";
inline constexpr std::string_view kBlue = "BLUE";
inline constexpr std::string_view kYellow = "YELLOW";
inline constexpr std::string_view kRed = "RED";
// 0 for "GREEN" and unknown texts, up to 3 for "RED".
int Severity(std::string_view grade);

inline constexpr std::string_view kSourceAvailable = "available";
inline constexpr std::string_view kSourceMissing = "missing";
inline constexpr std::string_view kSourceUnreadable = "unreadable";

inline const base::Error& ErrRecordExceedsLimit = base::Sentinel("record exceeds limit");

// The limits of one probe run.
struct Options {
  base::Time Now;
  int WindowDays = 0;
  int MaxSessions = 0;
  int64_t MaxBytes = 0;

  // Zero fields replaced: the clock's time, 7 days, 50 sessions, 64 MiB.
  Options WithDefaults(const base::Clock& clock = base::RealClock()) const;
  // Sessions last active before this are not sampled.
  base::Time Cutoff() const;
};

struct Coverage {
  int WindowDays = 0;
  int SessionsSampled = 0;
  int RecordsSampled = 0;
  int64_t BytesRead = 0;
  bool LimitReached = false;
  bool NoSamples = false;
};

struct Finding {
  std::string Category;
  std::string Grade;
  std::string Scope;
  std::string Name;
  std::string Expected;
  std::string Actual;
  int Count = 0;
};

struct ProviderReport {
  std::string Provider;
  std::string Grade;
  std::string Source;
  compat::Coverage Coverage;
  std::vector<Finding> Findings;
};

struct Report {
  std::string SchemaVersion;
  base::Time GeneratedAt;
  std::string Grade;
  std::vector<ProviderReport> Providers;

  // The report's JSON, members in the order above.
  std::string MarshalJSON() const;
};

// The worst grade of `providers` at `at` (UTC).
Report NewReport(base::Time at, std::vector<ProviderReport> providers);

// A set of names.
class KeySet {
 public:
  KeySet() = default;
  explicit KeySet(std::set<std::string, std::less<>> names) : names_(std::move(names)) {}
  bool Has(std::string_view name) const { return names_.contains(name); }
  const std::set<std::string, std::less<>>& names() const { return names_; }

 private:
  std::set<std::string, std::less<>> names_;
};

// The names of white-space separated lists.
KeySet Keys(std::initializer_list<std::string_view> lists);

// The JSON member names a decoder reads, from the tags its record declares
// beside it (`static constexpr std::string_view kJSONTags[]`, one per field,
// as "name[,option...]"); a tag whose name is empty or "-" is skipped.
KeySet FieldsOfTags(std::span<const std::string_view> tags);
template <class T>
KeySet Fields() {
  return FieldsOfTags(T::kJSONTags);
}

// The accumulator of one provider's probe run. Owned by one task.
class Probe {
 public:
  Probe(std::string provider, const Options& options, bool jsonl);

  // A finding that does not escalate.
  void Add(std::string_view category, std::string_view grade, std::string_view scope, std::string_view name,
           std::string_view expected, std::string_view actual);
  // A "YELLOW" finding that becomes "RED" when it occurred in every observed
  // record of its scope.
  void Partial(std::string_view category, std::string_view scope, std::string_view name, std::string_view expected,
               std::string_view actual);
  // Checks the kind of a member's raw JSON value against `allowed`.
  void Field(std::string_view scope, std::string_view name, std::string_view raw, bool present,
             const std::vector<std::string_view>& allowed);
  // One "unknown_field" finding per member not in `known`.
  void Keys(std::string_view scope, const std::map<std::string, std::string>& members, const KeySet& known);
  void Observe(std::string_view scope);
  void Record(std::string_view scope);
  void Session();
  void Read(int64_t bytes);
  void LimitReached();
  void Unavailable(std::string_view status);

  // The provider's report: no-sample marking, escalation, grade and sorted
  // findings.
  ProviderReport Report();

  const std::string& provider() const { return provider_; }
  const compat::Coverage& coverage() const { return coverage_; }
  const Options& options() const { return options_; }

 private:
  using Key = std::tuple<std::string, std::string, std::string, std::string, std::string>;
  struct State {
    std::string grade;
    int count = 0;
    bool escalates = false;
  };
  void Note(std::string_view category, std::string_view grade, std::string_view scope, std::string_view name,
            std::string_view expected, std::string_view actual, bool escalates);

  std::string provider_;
  Options options_;
  bool jsonl_;
  std::string source_ = std::string(kSourceAvailable);
  compat::Coverage coverage_;
  std::map<Key, State> findings_;
  std::map<std::string, int, std::less<>> observed_;
};

// Records the problems and the extra tables and columns of an inspected
// SQLite store under the scope `prefix`; true when the schema is compatible.
// Without `strict_affinity` a column of another affinity only degrades.
bool ReportSchema(Probe& p, std::string_view prefix, const std::vector<sqlitecontract::Table>& contracts,
                  bool strict_affinity, const KeySet& allowed_tables,
                  const std::map<std::string, KeySet>& allowed_columns, const sqlitecontract::Inspection& inspection);

// "string", "array", "boolean", "null", "object", "number", or "missing" for
// a blank value; the value is not validated.
std::string JSONKind(std::string_view raw);
// The members of a raw JSON object (name to raw value), and whether it is one.
std::pair<std::map<std::string, std::string>, bool> ObjectKeys(std::string_view raw);

// The explicit path, or the provider's default; it must be clean and
// absolute.
base::Result<std::string> ResolvePath(const std::string& path, bool explicit_path,
                                      const std::function<base::Result<std::string>()>& default_path);
// A rooted handle on the directory `path`, with "available"; or none, with
// "missing" or "unreadable".
std::pair<std::optional<config::RootedDir>, std::string> OpenRoot(const std::string& path);
// "available" for a regular file itself, "missing" or "unreadable".
std::string FileStatus(const std::string& path);

// One line read by ReadLine. At the end of input an unterminated last line
// comes with ErrEOF.
struct LineResult {
  std::string Line;
  base::Error Err;
};
// One line without its newline. A line longer than `limit` bytes, newline
// included, is read to its end and dropped: ErrRecordExceedsLimit.
LineResult ReadLine(sourcefile::LineReader& r, int64_t limit);

// Bytes read through a tail reader; at most its limit.
class CountingReader {
 public:
  CountingReader(int fd, int64_t limit) : fd_(fd), limit_(limit) {}
  base::Result<size_t> Read(char* buf, size_t n);
  int64_t N = 0;

 private:
  int fd_;
  int64_t limit_;
};

struct Tail {
  std::unique_ptr<sourcefile::LineReader> Reader;
  std::shared_ptr<CountingReader> Counter;
  bool Truncated = false;
};
// A reader over the last `n` bytes of the open file `fd`, starting at the
// first whole line when the file is longer (then Truncated), else over the
// file from its current position.
base::Result<Tail> TailReader(int fd, int64_t n);

// A provider's compatibility command.
struct Command {
  std::string Flag;  // the command-line flag naming the provider's store
  std::string Usage;
  std::function<base::Result<ProviderReport>(const base::Context& ctx, const std::string& path, bool explicit_path,
                                             const Options& options)>
      Probe;
};

// Commands by provider name, filled by explicit registration calls at
// program start and read only afterwards.
class CommandRegistry {
 public:
  // Stops the program on a second command for `provider` or an incomplete
  // one.
  void Register(const std::string& provider, std::string flag, std::string usage, decltype(Command::Probe) probe);
  const Command* Lookup(const std::string& provider) const;
  // The providers with a command, in byte order.
  std::vector<std::string> Providers() const;

 private:
  registry::ByName<Command> commands_;
};

CommandRegistry& Commands();
void Register(const std::string& provider, std::string flag, std::string usage, decltype(Command::Probe) probe);

}  // namespace dravik2::compat
