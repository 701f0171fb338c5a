// A bounded, sequence-numbered record of what one terminal printed, followed
// by any number of readers at their own pace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/signal.h"

namespace corvanta::ptyproc {

// What a waiter gets once the writer has finished.
inline const base::Error& ErrOutputHistoryClosed = base::Sentinel("output history closed");

struct Chunk {
  uint64_t Seq = 0;
  std::string Data;
};

enum ReadMode : int {
  ReadModeNone = 0,
  ReadModeIncremental = 1,
  // The reader's position no longer joins up with the history; the chunks
  // start at the oldest kept output.
  ReadModeResync = 2,
};

struct ReadResult {
  ReadMode Mode = ReadModeNone;
  std::vector<Chunk> Chunks;
  uint64_t Latest = 0;
  uint64_t Through = 0;
  bool Closed = false;
};

struct HistoryStats {
  uint64_t OldestSeq = 0;
  uint64_t LatestSeq = 0;
  size_t ChunkCount = 0;
  size_t Bytes = 0;
  size_t MaxBytes = 0;
  bool Closed = false;
};

class OutputHistory {
 public:
  // Aborts when max_bytes < 1.
  explicit OutputHistory(int64_t max_bytes);
  OutputHistory(const OutputHistory&) = delete;
  OutputHistory& operator=(const OutputHistory&) = delete;

  // Appends one chunk (also an empty one). Returns its sequence number and
  // the history's own read-only copy; 0 and null once closed.
  std::pair<uint64_t, std::shared_ptr<const std::string>> Push(std::string_view data);
  // Appends `data` in chunks of at most max_chunk_bytes and wakes readers
  // once; returns the latest sequence (0 once closed).
  uint64_t AppendSplit(std::string_view data, int64_t max_chunk_bytes);
  // Chunks after `after`, up to about budget_bytes (at least one chunk).
  ReadResult ReadAfter(uint64_t after, int64_t budget_bytes);
  // Blocks until output after `after` exists, the history closes
  // (ErrOutputHistoryClosed) or `ctx` ends (its error).
  base::Error WaitAfter(const base::Context& ctx, uint64_t after);
  // A signal that fires when output after `after` exists or the history
  // changes; already fired when there is such output or it is closed.
  base::Signal WaitChan(uint64_t after);
  // The latest sequence and copies of all kept chunks.
  std::pair<uint64_t, std::vector<Chunk>> Snapshot();
  HistoryStats Stats();
  // Drops every chunk; readers positioned before now must resynchronise.
  void Reset();
  // Ends the writer; readers keep draining. Idempotent.
  void Close();

 private:
  struct Stored {
    uint64_t seq;
    std::shared_ptr<const std::string> data;
  };

  // Appends a chunk and trims; returns its sequence.
  uint64_t appendChunkLocked(std::shared_ptr<const std::string> data);
  // Takes the wake-up signal for firing once the lock is released; null when
  // nobody has waited since the last change.
  base::Signal signalLocked();
  // The wake-up signal a waiter holds, made on first demand.
  base::Signal waitSignalLocked();
  uint64_t latestSeqLocked() const { return nextSeq_ - 1; }
  // Picks the chunks for ReadAfter under the lock; bytes are copied later.
  ReadResult readAfterLocked(uint64_t after, size_t budget, std::vector<Stored>* picked) const;
  static std::vector<Chunk> copyChunks(const std::vector<Stored>& picked);

  std::mutex mu_;
  std::deque<Stored> chunks_;
  size_t bytes_ = 0;
  const size_t maxBytes_;
  uint64_t oldestSeq_ = 1;
  uint64_t nextSeq_ = 1;
  uint64_t resyncThrough_ = 0;
  // Null until a reader waits: a writer ahead of its readers fires nothing.
  base::Signal notify_ = nullptr;
  bool closed_ = false;
};

// Ends the process for a misuse by the program itself.
[[noreturn]] void AbortMisuse(const char* message);

}  // namespace corvanta::ptyproc
