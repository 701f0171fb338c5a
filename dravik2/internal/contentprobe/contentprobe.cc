#include "dravik2/internal/contentprobe/contentprobe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/format/format.h"
#include "base/fs/rooted.h"
#include "dravik2/internal/sourcefile/linereader.h"
#include "dravik2/internal/sourcefile/sourcefile.h"

namespace dravik2::contentprobe {

namespace {

const base::ContextKey& FreshReadKey() {
  static const auto* key = new base::ContextKey;
  return *key;
}

domain::ContentEvidence Evidence(std::string_view verdict, std::string_view reason, bool present = false) {
  return domain::ContentEvidence{std::string(verdict), std::string(reason), present};
}
domain::ContentEvidence Undetermined(std::string_view reason) {
  return Evidence(domain::kContentUndetermined, reason);
}

bool Blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}

int64_t MtimeNanos(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// Reads [0, size) of `fd` positionally, checking the context before and
// charging the shared budget for each read.
sourcefile::ReadFunc BudgetedReads(const base::Context& ctx, int fd, int64_t size, int64_t* budget) {
  return [&ctx, fd, size, budget, offset = int64_t{0}](char* buf, size_t n) mutable -> base::Result<size_t> {
    if (base::Error err = ctx.Err()) return err;
    if (*budget <= 0) return ErrReadBudgetExhausted;
    const int64_t want = std::min({static_cast<int64_t>(n), *budget, size - offset});
    if (want <= 0) return size_t{0};
    base::Result<size_t> r = base::fs::ReadAt(fd, offset, buf, static_cast<size_t>(want));
    if (!r.ok()) return base::Errorf("read: %w", r.error());
    offset += static_cast<int64_t>(*r);
    *budget -= static_cast<int64_t>(*r);
    return *r;
  };
}

}  // namespace

base::Result<domain::ContentEvidence> ScanJSONL(const base::Context& ctx, const config::RootedDir* root,
                                                const std::string& name, int64_t max_line, int64_t* budget,
                                                const Classifier& classify) {
  if (root == nullptr || budget == nullptr || !classify || max_line <= 0) {
    return base::New("invalid content probe scan");
  }
  base::Result<struct stat> before = root->Lstat(name);
  if (!before.ok()) {
    if (base::Is(before.error(), base::ErrNotExist)) return Evidence(domain::kContentAbsent, "source_missing");
    return Undetermined("source_unreadable");
  }
  if (!S_ISREG(before->st_mode)) return Undetermined("source_not_regular");
  if (*budget < 1) return Undetermined("read_budget_exhausted");

  base::Result<sourcefile::Opened> opened = sourcefile::openRegular(root, name);
  if (!opened.ok()) {
    const base::Error& e = opened.error();
    if (base::Is(e, base::ErrNotExist) || base::Is(e, sourcefile::ErrNotRegular) ||
        base::Is(e, sourcefile::ErrChangedWhileOpening)) {
      return Undetermined("source_changed_during_read");
    }
    return Undetermined("source_unreadable");
  }
  const struct stat& info = opened->Info;
  if (!config::SameFile(info, *before)) return Undetermined("source_changed_during_read");

  const int64_t size = info.st_size;
  sourcefile::LineReader reader(BudgetedReads(ctx, opened->File.get(), size, budget));
  // A line is kept up to the limit plus its newline.
  const int64_t keep = max_line == INT64_MAX ? max_line : max_line + 1;
  domain::ContentEvidence ev = Evidence(domain::kContentAbsent, "source_without_conversation", true);
  int64_t consumed = 0;
  while (consumed < size) {
    if (base::Error err = ctx.Err()) return err;
    sourcefile::Line line = reader.Next(keep);
    consumed += line.Consumed;
    if (line.Err) {
      if (base::Is(line.Err, ErrReadBudgetExhausted)) return Undetermined("read_budget_exhausted");
      if (base::Error err = ctx.Err()) return err;
      return Undetermined("source_unreadable");
    }
    if (!line.Newline) {
      ev = Undetermined("source_partial_tail");
      break;
    }
    if (line.Oversized) {
      ev = Undetermined("source_oversized_record");
      continue;
    }
    std::string_view text = line.Bytes;
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (Blank(text)) continue;
    switch (classify(text)) {
      case RecordConversation:
        return Evidence(domain::kContentPresent, "conversation_present", true);
      case RecordIdentityMismatch:
        return Undetermined("source_identity_mismatch");
      case RecordMalformed:
        ev = Undetermined("source_malformed_record");
        break;
      case RecordIrrelevant:
        break;
    }
  }
  base::Result<struct stat> after = root->Lstat(name);
  if (!after.ok() || !config::SameFile(*after, info) || after->st_size != size ||
      MtimeNanos(*after) != MtimeNanos(info)) {
    ev = Undetermined("source_changed_during_read");
  }
  return ev;
}

std::string FileStamp(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return "";
  base::Result<std::string> id = sourcefile::IdentityFromInfo(&info);
  if (!id.ok()) return "";
  return base::Sprintf("%s:%d:%d", *id, static_cast<int64_t>(info.st_size), MtimeNanos(info));
}

base::Context WithFreshRead(const base::Context& ctx) { return base::WithValue(ctx, FreshReadKey(), true); }

bool FreshRead(const base::Context& ctx) {
  const bool* v = ctx.Value<bool>(FreshReadKey());
  return v != nullptr && *v;
}

namespace {

std::string StampOf(const config::RootedDir& root, const std::string& name) {
  base::Result<struct stat> st = root.Lstat(name);
  return st.ok() ? FileStamp(*st) : "";
}

}  // namespace

std::string Cache::Key(const config::RootedDir& root, const std::string& name) {
  std::string key = root.fd().name();
  key.push_back('\0');
  key += name;
  return key;
}

base::Result<domain::ContentEvidence> Cache::ScanJSONL(const base::Context& ctx, const config::RootedDir* root,
                                                       const std::string& name, int64_t max_line, int64_t* budget,
                                                       const Classifier& classify) {
  if (root == nullptr) return contentprobe::ScanJSONL(ctx, root, name, max_line, budget, classify);
  const std::string stamp = StampOf(*root, name);
  const std::string key = Key(*root, name);
  if (auto [ev, hit] = Lookup(ctx, key, stamp); hit) return ev;
  base::Result<domain::ContentEvidence> ev = contentprobe::ScanJSONL(ctx, root, name, max_line, budget, classify);
  if (ev.ok()) Store(key, stamp, *ev);
  return ev;
}

std::pair<domain::ContentEvidence, bool> Cache::Lookup(const base::Context& ctx, const std::string& key,
                                                       const std::string& stamp) const {
  if (stamp.empty() || FreshRead(ctx)) return {};
  std::lock_guard lock(mu_);
  auto it = evidence_.find(key);
  if (it == evidence_.end() || it->second.first != stamp) return {};
  return {it->second.second, true};
}

void Cache::Store(const std::string& key, const std::string& stamp, const domain::ContentEvidence& ev) {
  if (stamp.empty() || ev.Verdict == domain::kContentUndetermined) return;
  std::lock_guard lock(mu_);
  if (evidence_.size() >= kMaxEntries) evidence_.clear();
  evidence_.insert_or_assign(key, std::pair(stamp, ev));
}

base::Result<std::string> Cache::HeaderID(const base::Context& ctx, const config::RootedDir* root,
                                          const std::string& name,
                                          const std::function<base::Result<std::string>()>& read) {
  std::string stamp, key;
  if (!FreshRead(ctx) && root != nullptr) {
    stamp = StampOf(*root, name);
    key = Key(*root, name);
  }
  if (!stamp.empty()) {
    std::lock_guard lock(mu_);
    auto it = headers_.find(key);
    if (it != headers_.end() && it->second.first == stamp) return it->second.second;
  }
  base::Result<std::string> id = read();
  if (!id.ok() || stamp.empty()) return id;
  std::lock_guard lock(mu_);
  if (headers_.size() >= kMaxEntries) headers_.clear();
  headers_.insert_or_assign(key, std::pair(stamp, *id));
  return id;
}

void SourceRegistry::Register(const std::string& kind, Source source) {
  const bool complete = !source.Flag.empty() && !source.Label.empty() && !source.ScopeNote.empty() &&
                        source.MaxSessions > 0 && source.DefaultLocation && source.Probe;
  sources_.Add(kind, std::move(source), complete, "contentprobe: invalid source registration for provider %q");
}

const Source* SourceRegistry::Lookup(const std::string& kind) const { return sources_.Lookup(kind); }

std::vector<std::string> SourceRegistry::Kinds() const { return sources_.Names(); }

SourceRegistry& Sources() {
  // Never destroyed: a task may still read it while the process exits.
  static auto* registry = new SourceRegistry;
  return *registry;
}

void RegisterSource(const std::string& kind, Source source) { Sources().Register(kind, std::move(source)); }

}  // namespace dravik2::contentprobe
