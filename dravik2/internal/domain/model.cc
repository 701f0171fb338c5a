#include "dravik2/internal/domain/model.h"

#include "base/format/format.h"

namespace dravik2::domain {

std::string CompactionText(std::string_view trigger, int64_t tokens_before, int64_t tokens_after) {
  // A count after without a count before says nothing useful and is left out.
  std::string counts;
  if (tokens_before > 0 && tokens_after > 0) {
    counts = base::Sprintf("%d → %d tokens", tokens_before, tokens_after);
  } else if (tokens_before > 0) {
    counts = base::Sprintf("%d tokens before", tokens_before);
  }
  std::string inner(trigger);
  if (!inner.empty() && !counts.empty()) inner += ", ";
  inner += counts;
  if (inner.empty()) return "Context compacted";
  return "Context compacted (" + inner + ")";
}

}  // namespace dravik2::domain
