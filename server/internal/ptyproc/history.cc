#include "server/internal/ptyproc/history.h"

#include <cstdio>
#include <cstdlib>

#include "base/sync/select.h"

namespace corvanta::ptyproc {

void AbortMisuse(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

namespace {
size_t CheckedLimit(int64_t max_bytes) {
  if (max_bytes < 1) AbortMisuse("NewOutputHistory: maxBytes must be positive");
  return static_cast<size_t>(max_bytes);
}
}  // namespace

OutputHistory::OutputHistory(int64_t max_bytes) : maxBytes_(CheckedLimit(max_bytes)) {}

base::Signal OutputHistory::signalLocked() { return std::exchange(notify_, nullptr); }

base::Signal OutputHistory::waitSignalLocked() {
  if (!notify_) notify_ = base::Signal();
  return notify_;
}

uint64_t OutputHistory::appendChunkLocked(std::shared_ptr<const std::string> data) {
  const uint64_t seq = nextSeq_++;
  if (chunks_.empty()) oldestSeq_ = seq;
  bytes_ += data->size();
  chunks_.push_back(Stored{seq, std::move(data)});
  // The newest chunk always stays, even when it alone exceeds the limit.
  while (bytes_ > maxBytes_ && chunks_.size() > 1) {
    bytes_ -= chunks_.front().data->size();
    chunks_.pop_front();
    oldestSeq_ = chunks_.front().seq;
  }
  return seq;
}

std::pair<uint64_t, std::shared_ptr<const std::string>> OutputHistory::Push(std::string_view data) {
  // The copy is made before the lock, so readers never wait for it.
  auto stored = std::make_shared<const std::string>(data);
  base::Signal wake = nullptr;
  uint64_t seq;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {0, nullptr};
    seq = appendChunkLocked(stored);
    wake = signalLocked();
  }
  // Woken outside the lock: the reader's first step is to take it.
  wake.Fire();
  return {seq, std::move(stored)};
}

uint64_t OutputHistory::AppendSplit(std::string_view data, int64_t max_chunk_bytes) {
  if (max_chunk_bytes <= 0) AbortMisuse("OutputHistory.AppendSplit: maxChunkBytes must be positive");
  const auto piece = static_cast<size_t>(max_chunk_bytes);
  std::vector<std::shared_ptr<const std::string>> pieces;
  pieces.reserve((data.size() + piece - 1) / piece);
  for (size_t at = 0; at < data.size(); at += piece) {
    pieces.push_back(std::make_shared<const std::string>(data.substr(at, piece)));
  }
  base::Signal wake = nullptr;
  uint64_t latest;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    if (data.empty()) return latestSeqLocked();
    for (auto& p : pieces) appendChunkLocked(std::move(p));
    wake = signalLocked();
    latest = latestSeqLocked();
  }
  wake.Fire();
  return latest;
}

ReadResult OutputHistory::readAfterLocked(uint64_t after, size_t budget, std::vector<Stored>* picked) const {
  ReadResult r;
  r.Closed = closed_;
  r.Through = after;
  if (nextSeq_ == 1) return r;
  const uint64_t latest = latestSeqLocked();
  r.Latest = latest;
  if (chunks_.empty()) return r;

  uint64_t from;
  if (after > latest || (resyncThrough_ != 0 && after < resyncThrough_)) {
    r.Mode = ReadModeResync;
    from = oldestSeq_;
  } else if (after >= latest) {
    return r;
  } else if (after + 1 < oldestSeq_) {
    r.Mode = ReadModeResync;
    from = oldestSeq_;
  } else {
    r.Mode = ReadModeIncremental;
    from = after + 1;
  }
  size_t sum = 0;
  for (size_t i = from - oldestSeq_; i < chunks_.size(); ++i) {
    picked->push_back(chunks_[i]);
    sum += chunks_[i].data->size();
    if (sum >= budget) break;
  }
  r.Through = picked->back().seq;
  return r;
}

std::vector<Chunk> OutputHistory::copyChunks(const std::vector<Stored>& picked) {
  std::vector<Chunk> out;
  out.reserve(picked.size());
  for (const Stored& s : picked) out.push_back(Chunk{s.seq, *s.data});
  return out;
}

ReadResult OutputHistory::ReadAfter(uint64_t after, int64_t budget_bytes) {
  if (budget_bytes < 1) AbortMisuse("OutputHistory.ReadAfter: budgetBytes must be positive");
  std::vector<Stored> picked;
  ReadResult r;
  {
    std::lock_guard lock(mu_);
    r = readAfterLocked(after, static_cast<size_t>(budget_bytes), &picked);
  }
  r.Chunks = copyChunks(picked);
  return r;
}

base::Error OutputHistory::WaitAfter(const base::Context& ctx, uint64_t after) {
  for (;;) {
    base::Signal wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrOutputHistoryClosed;
      if (latestSeqLocked() > after) return {};
      wake = waitSignalLocked();
    }
    if (base::Error err = ctx.Err()) return err;
    base::Select({base::SignalCase(wake), base::SignalCase(ctx.Done())});
    if (base::Error err = ctx.Err()) return err;
  }
}

base::Signal OutputHistory::WaitChan(uint64_t after) {
  std::lock_guard lock(mu_);
  if (closed_ || latestSeqLocked() > after) return base::FiredSignal();
  return waitSignalLocked();
}

std::pair<uint64_t, std::vector<Chunk>> OutputHistory::Snapshot() {
  std::vector<Stored> picked;
  uint64_t latest;
  {
    std::lock_guard lock(mu_);
    latest = latestSeqLocked();
    picked.assign(chunks_.begin(), chunks_.end());
  }
  return {latest, copyChunks(picked)};
}

HistoryStats OutputHistory::Stats() {
  std::lock_guard lock(mu_);
  return HistoryStats{oldestSeq_, latestSeqLocked(), chunks_.size(), bytes_, maxBytes_, closed_};
}

void OutputHistory::Reset() {
  base::Signal wake = nullptr;
  std::deque<Stored> dropped;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    dropped.swap(chunks_);
    bytes_ = 0;
    oldestSeq_ = nextSeq_;
    resyncThrough_ = nextSeq_;
    wake = signalLocked();
  }
  wake.Fire();
}

void OutputHistory::Close() {
  base::Signal wake = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    wake = signalLocked();
  }
  wake.Fire();
}

}  // namespace corvanta::ptyproc
