// Answers to the colour queries of programs in the PTY, from the phone's
// palette, and the cooldowns of one-off hints.
#include <algorithm>

#include "base/sync/select.h"
#include "base/sync/task.h"
#include "server/internal/applog/applog.h"
#include "server/internal/ptysession/session.h"

namespace corvanta::ptysession {

namespace {

constexpr size_t kMaxHeldQueries = 16;
constexpr size_t kReplyQueue = 32;
constexpr base::Duration kReplyWriteTimeout = 3 * base::Second;
constexpr base::Duration kTUIHintCooldown = 60 * base::Second;
constexpr size_t kMaxTUIHintCooldowns = 1024;

std::string replyHostColorQueries(const hostcolors::Palette* palette, const std::vector<hostcolors::Query>& queries) {
  std::string out;
  for (const hostcolors::Query& q : queries) out += q.Reply(palette);
  return out;
}

}  // namespace

void Session::answerHostColorQueries(std::string_view chunk) {
  std::vector<hostcolors::Query> queries = hostColors_.scanner.Feed(chunk);
  if (queries.empty()) return;
  std::shared_ptr<const hostcolors::Palette> palette;
  {
    std::lock_guard lock(hostColors_.mu);
    if (!hostColors_.settled) {
      for (hostcolors::Query& q : queries) {
        if (hostColors_.held.size() >= kMaxHeldQueries) break;
        hostColors_.held.push_back(std::move(q));
      }
      return;
    }
    palette = hostColors_.palette;
  }
  queueHostColorReply(replyHostColorQueries(palette.get(), queries));
}

void Session::SetHostPalette(std::shared_ptr<const hostcolors::Palette> palette) {
  std::vector<hostcolors::Query> held;
  {
    std::lock_guard lock(hostColors_.mu);
    hostColors_.palette = palette;
    held.swap(hostColors_.held);
    hostColors_.settled = true;
  }
  queueHostColorReply(replyHostColorQueries(palette.get(), held));
}

std::shared_ptr<const hostcolors::Palette> Session::HostPalette() const {
  std::lock_guard lock(hostColors_.mu);
  return hostColors_.palette;
}

void Session::queueHostColorReply(std::string reply) {
  if (reply.empty() || !ptyCore_) return;
  std::call_once(hostColors_.writerOnce, [this] {
    hostColors_.replies = base::Chan<std::string>(kReplyQueue);
    std::shared_ptr<Session> self = shared_from_this();
    base::Chan<std::string> replies = hostColors_.replies;
    base::Signal exit = ptyCore_->ExitCh;
    (void)base::Go(Tasks(), "pty-colors", [self, replies, exit] { self->writeHostColorReplies(replies, exit); });
  });
  if (!hostColors_.replies.TrySend(std::move(reply))) {
    applog::Default().Warn("PTY", "host color reply dropped session=%s: reply queue full", ID());
  }
}

void Session::writeHostColorReplies(base::Chan<std::string> replies, base::Signal exit) {
  for (;;) {
    std::optional<std::string> reply;
    if (base::Select({replies.RecvCase(&reply), base::SignalCase(exit)}) != 0 || !reply) return;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kReplyWriteTimeout);
    base::Error err = WriteInputContext(ctx, *reply);
    cancel();
    if (err) applog::Default().Warn("PTY", "host color reply write failed session=%s: %v", ID(), err);
  }
}

bool Session::ShouldSendTUIHint(const std::string& key) {
  return shouldSendTUIHintCooldownAt(key, kTUIHintCooldown, clock_.Now());
}

bool Session::shouldSendTUIHintCooldownAt(const std::string& key, base::Duration cooldown, base::Time now) {
  if (key.empty()) return false;
  if (cooldown <= base::Duration(0)) return true;
  std::lock_guard lock(tuiHintMu_);
  if (auto it = tuiHintCooldowns_.find(key); it != tuiHintCooldowns_.end() && now.Before(it->second)) return false;
  std::erase_if(tuiHintCooldowns_, [&](const auto& e) { return !e.second.After(now); });
  if (tuiHintCooldowns_.size() >= kMaxTUIHintCooldowns) {
    auto earliest = std::min_element(tuiHintCooldowns_.begin(), tuiHintCooldowns_.end(),
                                     [](const auto& a, const auto& b) { return a.second.Before(b.second); });
    tuiHintCooldowns_.erase(earliest);
  }
  tuiHintCooldowns_[key] = now.Add(cooldown);
  return true;
}

}  // namespace corvanta::ptysession
