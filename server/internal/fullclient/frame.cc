#include "base/format/format.h"
#include "base/sync/select.h"
#include "server/internal/fullclient/fullclient.h"

namespace corvanta::fullclient {

namespace {

// Advances a matcher of `seq` by one byte; true when it completed.
bool Match(std::string_view seq, size_t& matched, uint8_t b) {
  if (b == static_cast<uint8_t>(seq[matched])) {
    if (++matched == seq.size()) {
      matched = 0;
      return true;
    }
    return false;
  }
  matched = b == static_cast<uint8_t>(seq[0]) ? 1 : 0;
  return false;
}

}  // namespace

bool frameScanner::feed(uint8_t b) {
  if (Match(SyncBegin, beginMatch, b)) frameOpen = true;
  if (Match(SyncEnd, endMatch, b) && frameOpen) {
    frameOpen = false;
    return true;
  }
  return false;
}

StartupAppend Startup::Append(std::string_view input, int64_t limit) {
  StartupAppend out;
  for (size_t i = 0; i < input.size(); ++i) {
    if (static_cast<int64_t>(data.size()) >= limit) {
      out.Err = base::Errorf("%w (%d bytes)", ErrStartupExceedsLimit, limit);
      return out;
    }
    data.push_back(input[i]);
    if (scanner.feed(static_cast<uint8_t>(input[i]))) {
      out.Staged = std::move(data);
      data.clear();
      out.Rest.assign(input.substr(i + 1));
      out.Complete = true;
      return out;
    }
  }
  return out;
}

base::Error WaitForSynchronizedFrame(const base::Context& ctx, ptyproc::OutputHistory& history, uint64_t seq) {
  const auto budget = static_cast<int64_t>(history.Stats().MaxBytes);
  frameScanner scanner;
  uint64_t after = seq;
  for (;;) {
    ptyproc::ReadResult r = history.ReadAfter(after, budget);
    if (r.Mode == ptyproc::ReadModeResync) return base::New("synchronized frame history gap");
    for (const ptyproc::Chunk& c : r.Chunks) {
      for (char b : c.Data) {
        if (scanner.feed(static_cast<uint8_t>(b))) return {};
      }
    }
    if (r.Closed) return ErrClientExited;
    after = r.Through;
    base::Select({base::SignalCase(history.WaitChan(after)), base::SignalCase(ctx.Done())});
    if (base::Error err = ctx.Err()) return err;
  }
}

}  // namespace corvanta::fullclient
