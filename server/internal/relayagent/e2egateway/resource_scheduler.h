// The budgets of the end-to-end sessions: work slots and buffered bytes, each
// limited per session and across the process, handed out as leases that
// return exactly what they hold; and the session's registry of HTTP handler
// jobs by logical stream. Refusals never wait. Leases return accounting only:
// the memory a lease pays for belongs to whoever holds the payload.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace corvanta::relayagent::e2egateway {

inline constexpr int64_t kSessionWorkSlots = 32;
inline constexpr int64_t kSessionBufferedBytes = 33'554'432;
inline constexpr int64_t kProcessWorkSlots = 256;
inline constexpr int64_t kProcessBufferedBytes = 268'435'456;
// The largest single reservation, work item and grown byte lease.
inline constexpr int64_t kMaxReservationBytes = 33'554'432;

// The process-wide counts every session shares. Lock-free; one default
// instance, and tests make their own so that they never share counts.
class ProcessBudget {
 public:
  ProcessBudget() = default;
  ProcessBudget(const ProcessBudget&) = delete;
  ProcessBudget& operator=(const ProcessBudget&) = delete;

  // The instance of the running server; never destroyed.
  static ProcessBudget& Default();

  // Takes a work slot unless all of them are held.
  bool TryAcquireSlot();
  void ReleaseSlot();
  // Adds n bytes unless the total would pass the process limit.
  bool TryAddBytes(int64_t n);
  // For response buffers that no session counts: added without a limit check.
  void AddBytes(int64_t n) { globalBufferedBytes.fetch_add(n); }
  void SubBytes(int64_t n) { globalBufferedBytes.fetch_sub(n); }

  int64_t ActiveWork() const { return globalActiveWork.load(); }
  int64_t BufferedBytes() const { return globalBufferedBytes.load(); }

 private:
  std::atomic<int64_t> globalActiveWork{0};
  std::atomic<int64_t> globalBufferedBytes{0};
};

namespace detail {

// One HTTP handler job of a logical stream; what the job does is the
// business of the logical HTTP requests.
struct httpJob {
  uint64_t streamID = 0;
};

// What the scheduler asks the session's security record.
class businessGate {
 public:
  virtual ~businessGate() = default;
  // Whether the session still admits business work.
  virtual bool businessAdmitted() const = 0;
};

class resourceScheduler;

// Buffered bytes held for one owner; changed only through its methods, each
// of which keeps the scheduler's counts equal to what the lease holds.
// Releasing is idempotent, and the last owner's drop releases too.
class byteLease {
 public:
  byteLease() = default;  // a lease without scheduler, which refuses every change
  byteLease(std::shared_ptr<resourceScheduler> scheduler, int64_t bytes)
      : scheduler_(std::move(scheduler)), bytes_(bytes) {}
  // A lease dropped unreleased gives its bytes back.
  ~byteLease() { Release(); }
  byteLease(const byteLease&) = delete;
  byteLease& operator=(const byteLease&) = delete;

  // Reserves n more bytes (true for 0); false when refused or the holding would pass the limit.
  bool Grow(int64_t n);
  // Lowers the holding to n and releases the difference; false when it holds less.
  bool ShrinkTo(int64_t n);
  // Releases up to n bytes; returns how many.
  int64_t ReleaseN(int64_t n);
  // Moves n bytes into a new lease on the same scheduler, whose counts stay as they are.
  std::shared_ptr<byteLease> Transfer(int64_t n);
  // Hands the holding to the caller, who releases it through the scheduler.
  int64_t detach();
  int64_t Bytes() const;
  // Releases everything once; later calls do nothing.
  void Release();

 private:
  const std::shared_ptr<resourceScheduler> scheduler_;
  mutable std::mutex mu_;
  int64_t bytes_ = 0;      // guarded by mu_
  bool released_ = false;  // guarded by mu_
};

// One admitted work item and the bytes it keeps for its life.
class workLease {
 public:
  workLease(std::shared_ptr<resourceScheduler> scheduler, std::shared_ptr<byteLease> bytes)
      : scheduler_(std::move(scheduler)), bytes(std::move(bytes)) {}
  ~workLease() { Release(); }
  workLease(const workLease&) = delete;
  workLease& operator=(const workLease&) = delete;

  // Releases the bytes, then the slot; runs once, whoever calls it.
  void Release();

 private:
  const std::shared_ptr<resourceScheduler> scheduler_;
  std::once_flag once_;

 public:
  const std::shared_ptr<byteLease> bytes;
};

// A session's work slots, buffered bytes and handler jobs. Made with
// std::make_shared: leases keep it alive.
class resourceScheduler : public std::enable_shared_from_this<resourceScheduler> {
 public:
  // `gate` may be null (business work always admitted); both must outlive the scheduler.
  explicit resourceScheduler(const businessGate* gate = nullptr, ProcessBudget* budget = &ProcessBudget::Default())
      : gate_(gate), budget_(budget) {}
  resourceScheduler(const resourceScheduler&) = delete;
  resourceScheduler& operator=(const resourceScheduler&) = delete;

  // A work slot with b bytes, or null when either limit refuses it.
  std::shared_ptr<workLease> acquireWork(int64_t b);
  // Reserves n bytes (0 always succeeds until closing).
  bool reserveBytes(int64_t n);
  void releaseWork();
  void releaseBytes(int64_t n);

  struct addJobResult {
    bool admitted = false;
    // Jobs of the same stream, which the new one supersedes.
    std::vector<std::shared_ptr<httpJob>> superseded;
  };
  addJobResult addJob(std::shared_ptr<httpJob> job);
  std::vector<std::shared_ptr<httpJob>> jobsForStream(uint64_t stream_id) const;
  void removeJob(const std::shared_ptr<httpJob>& job);
  std::vector<std::shared_ptr<httpJob>> snapshotJobs() const;
  // Refuses all further work and bytes; returns the jobs and empties the registry.
  std::vector<std::shared_ptr<httpJob>> closeAndSnapshotJobs();

  struct counts {
    int64_t activeWork = 0;
    int64_t bufferedBytes = 0;
    bool closing = false;
  };
  counts snapshot() const;

  ProcessBudget& budget() const { return *budget_; }

 private:
  bool businessAdmitted() const { return gate_ == nullptr || gate_->businessAdmitted(); }

  const businessGate* const gate_;
  ProcessBudget* const budget_;
  mutable std::mutex mu_;
  bool closing_ = false;                         // guarded by mu_
  int64_t activeWork_ = 0;                       // guarded by mu_
  int64_t bufferedBytes_ = 0;                    // guarded by mu_
  std::vector<std::shared_ptr<httpJob>> jobs_;  // guarded by mu_
};

}  // namespace detail

}  // namespace corvanta::relayagent::e2egateway
