// Program status reports (OSC 7501) and shell prompt marks (OSC 133;A) read
// from terminal output, and the records that reduce one terminal's reports
// to a summary state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time/time.h"
#include "server/internal/termstream/termstream.h"

namespace corvanta::termstream {

// "working", "blocked", "done", "idle" or "error"; "clear" occurs only in
// reports and removes records.
using ProgramStatusState = std::string;

struct ProgramStatusReport {
  std::string ID;  // empty: the terminal as a whole
  ProgramStatusState State;
  std::string App;   // the reporting program, at most 32 bytes
  std::string Kind;  // "permission", "question" or "auth" when blocked

  friend bool operator==(const ProgramStatusReport&, const ProgramStatusReport&) = default;
};

// A report, or a prompt-start mark (PromptStart true, Report empty).
struct ProgramStatusEvent {
  ProgramStatusReport Report;
  bool PromptStart = false;

  friend bool operator==(const ProgramStatusEvent&, const ProgramStatusEvent&) = default;
};

class ProgramStatusScanner {
 public:
  bool Idle() const { return osc.idle(); }

 private:
  friend std::vector<ProgramStatusEvent> ScanEscapedProgramStatus(std::string_view text,
                                                                  ProgramStatusScanner* scanner);
  detail::oscCollector osc;
};

// The events completed in tmux-escaped output `text`, in order; none
// without a scanner.
std::vector<ProgramStatusEvent> ScanEscapedProgramStatus(std::string_view text, ProgramStatusScanner* scanner);

// A validated report, or nullopt. The kind is kept only for a blocked state.
std::optional<ProgramStatusReport> NewProgramStatusReport(std::string_view id, std::string_view state,
                                                          std::string_view app, std::string_view kind);

// The state of higher priority; `a` on a tie.
ProgramStatusState MostUrgentProgramStatus(const ProgramStatusState& a, const ProgramStatusState& b);

struct ProgramStatusSummary {
  bool Present = false;
  bool Ambiguous = false;  // the records name more than one program
  ProgramStatusState State;
  std::string Kind;

  friend bool operator==(const ProgramStatusSummary&, const ProgramStatusSummary&) = default;
};

// The status records of one terminal: one per report id, at most 256. Not
// safe for concurrent use; the owner guards it.
class ProgramStatusRecords {
 public:
  static constexpr size_t kMaxRecords = 256;

  void Apply(const ProgramStatusReport& report, base::Time at);
  // Replaces every record by `reports`; a report equal to the record it
  // replaces keeps that record's sequence and time when `keep` says so for
  // its id.
  void Replace(const std::vector<ProgramStatusReport>& reports, const std::function<bool(std::string_view)>& keep,
               base::Time at);
  // The highest sequence of a record reported at or before `t`; 0 if none.
  uint64_t SeqReportedBefore(base::Time t) const;
  // The summary of the records written after sequence `threshold`.
  ProgramStatusSummary Summary(uint64_t threshold) const;
  // The most urgent state of all records; empty when there are none.
  ProgramStatusState Aggregate() const;
  // Removes the working and blocked records.
  void DropTransient();
  uint64_t Seq() const { return seq; }
  size_t Len() const { return records.size(); }

 private:
  struct programStatusRecord {
    ProgramStatusState state;
    std::string app;
    std::string kind;
    uint64_t seq = 0;
    base::Time at;
  };
  using RecordMap = std::map<std::string, programStatusRecord, std::less<>>;

  static void evictLeastRecentlyUpdated(RecordMap& records);
  std::string_view effectiveApp(std::string_view id, uint64_t threshold) const;

  RecordMap records;  // ordered by id, bytewise
  uint64_t seq = 0;
};

}  // namespace corvanta::termstream
