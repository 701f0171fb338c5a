// The terminal backend router: one provider per backend name, and per
// terminal channel a routed lease that holds at most one backend lease and
// replaces it when the channel moves to a target of another backend.
#include <algorithm>
#include <map>
#include <utility>

#include "server/internal/wirepb/values.h"
#include "server/internal/wsapi/backend.h"

namespace corvanta::wsapi {
namespace detail {

std::vector<std::string> terminalTargetCaps(const TerminalBackend* backend, const std::vector<std::string>& caps,
                                            const TerminalTargetV3& target) {
  if (auto* f = dynamic_cast<const terminalTargetCapabilityFilter*>(backend)) {
    return f->FilterTargetCapabilities(target, caps);
  }
  if (auto* f = dynamic_cast<const TerminalCapabilityFilter*>(backend)) return f->FilterTerminalCapabilities(caps);
  return caps;
}

namespace {

// Whether the provider implements the support question and answers true.
template <class Iface>
bool answers(bool (Iface::*q)() const, const TerminalTargetProvider* provider) {
  auto* i = dynamic_cast<const Iface*>(provider);
  return i && (i->*q)();
}

// The per-provider filter: the provider's own narrowing, then the names
// whose support question it does not answer true are left out.
std::vector<std::string> providerCaps(const TerminalTargetProvider* provider, const std::vector<std::string>& caps,
                                      const TerminalTargetV3& target) {
  if (!provider) return {};
  std::vector<std::string> narrowed;
  if (auto* f = dynamic_cast<const terminalTargetCapabilityFilter*>(provider)) {
    narrowed = f->FilterTargetCapabilities(target, caps);
  } else if (auto* f = dynamic_cast<const TerminalCapabilityFilter*>(provider)) {
    narrowed = f->FilterTerminalCapabilities(caps);
  } else {
    narrowed = caps;
  }
  const bool bg = answers(&TerminalBackgroundBackend::SupportsTerminalBackground, provider);
  const bool stream = answers(&TerminalStreamBackend::SupportsTerminalStreamAttach, provider);
  const bool size = answers(&TerminalSizeReportBackend::SupportsTerminalSizeReport, provider);
  const bool history = answers(&TerminalHistorySnapshotBackend::SupportsTerminalHistorySnapshot, provider);
  const bool colors = answers(&TerminalHostColorRepliesBackend::SupportsTerminalHostColorReplies, provider);
  std::vector<std::string> out;
  out.reserve(narrowed.size());
  for (const auto& name : narrowed) {
    if ((name == wirepb::kCapBgSyncV1 && !bg) || (name == wirepb::kCapStreamAttachV1 && !stream) ||
        (name == wirepb::kCapResizeAckV1 && !size) || (name == wirepb::kCapHistorySnapshotV1 && !history) ||
        (name == wirepb::kCapHostColorRepliesV1 && !colors)) {
      continue;
    }
    out.push_back(name);
  }
  return out;
}

base::Error code(std::string_view c) { return NewTerminalTargetError(c); }

class terminalBackendRouter;

class routedTerminalLease final : public TerminalLease,
                                  public TerminalBackgroundLease,
                                  public TerminalStreamLease,
                                  public TerminalContinuousSwitchLease,
                                  public TerminalFollowLease,
                                  public TerminalHistorySnapshotLease,
                                  public TerminalHostAppearanceLease,
                                  public TerminalLayoutClaimLease,
                                  public TerminalRepaintLease,
                                  public TerminalSizeReportLease {
 public:
  routedTerminalLease(std::shared_ptr<const terminalBackendRouter> router, std::string id)
      : router_(std::move(router)), id_(std::move(id)) {}

  base::Error Close(const base::Context& ctx) override;
  base::Error Input(const base::Context& ctx, const TerminalTargetV3& target,
                    const TerminalInputDataV3& input) override {
    if (!holdsOwned(target)) return code(kCodeTargetNotOwned);
    return resource_->Input(ctx, target, input);
  }
  base::Error Resize(const base::Context& ctx, const TerminalTargetV3& target, uint16_t cols, uint16_t rows,
                     bool lock) override;
  base::Result<TerminalTargetV3> ResolveOpenTarget(const base::Context& ctx,
                                                   const TerminalOpenRequestV3& open) override;
  base::Result<TerminalScreen> SelectTarget(const base::Context& ctx, const TerminalTargetV3& target, uint16_t cols,
                                            uint16_t rows, bool lock) override {
    return selectTarget(ctx, target, cols, rows, lock, "", false);
  }
  base::Error ValidateTarget(const base::Context& ctx, const TerminalTargetV3& target) override;
  base::Error Visibility(const base::Context& ctx, const TerminalTargetV3& target, bool visible) override {
    if (!holdsOwned(target)) return code(kCodeTargetNotOwned);
    return resource_->Visibility(ctx, target, visible);
  }

  base::Result<TerminalScreen> SelectTargetWithBackground(const base::Context& ctx, const TerminalTargetV3& target,
                                                          uint16_t cols, uint16_t rows, bool lock,
                                                          const std::string& background) override {
    return selectTarget(ctx, target, cols, rows, lock, background, false);
  }
  base::Error SetBackground(const base::Context& ctx, const TerminalTargetV3& target,
                            const std::string& background) override;
  base::Result<TerminalScreen> SelectTargetStream(const base::Context& ctx, const TerminalTargetV3& target,
                                                  uint16_t cols, uint16_t rows, bool lock,
                                                  const std::string& background) override {
    return selectTarget(ctx, target, cols, rows, lock, background, true);
  }
  base::Error WriteQueryReply(const base::Context& ctx, const std::string& data) override {
    auto* s = readyAs<TerminalStreamLease>();
    if (!s) return code(kCodeBackendUnavailable);
    return s->WriteQueryReply(ctx, data);
  }
  base::Error ForceResizeOnTabEnter(const base::Context& ctx, const TerminalTargetV3& target, uint16_t cols,
                                    uint16_t rows, bool lock) override {
    auto* t = liveAs<TerminalTabEntryLease>(target);
    if (!t) return code(kCodeTerminalSwitchUnsupported);
    return t->ForceResizeOnTabEnter(ctx, target, cols, rows, lock);
  }
  base::Error FocusTarget(const base::Context& ctx, const TerminalTargetV3& target) override;
  base::Result<bool> ProbeContinuousSwitch(const base::Context& ctx, const TerminalTargetV3& target) override {
    if (auto err = ValidateTarget(ctx, target)) return err;
    auto* c = liveAs<TerminalContinuousSwitchLease>(target);
    if (!c) return false;
    return c->ProbeContinuousSwitch(ctx, target);
  }
  FollowedTarget SyncFollowedTarget(const base::Context& ctx) override;
  base::Result<std::string> HistorySnapshot(const base::Context& ctx, const TerminalTargetV3& target) override {
    if (closed_ || !resource_ || target != selected_) return code(kCodeTargetNotOwned);
    auto* h = dynamic_cast<TerminalHistorySnapshotLease*>(resource_.get());
    if (!h) return ErrTerminalHistorySnapshotUnsupported;
    return h->HistorySnapshot(ctx, target);
  }
  base::Error UpdateHostAppearance(const base::Context& ctx, const TerminalHostAppearanceDataV3& a) override {
    auto* h = readyAs<TerminalHostAppearanceLease>();
    if (!h) return {};
    return h->UpdateHostAppearance(ctx, a);
  }
  base::Error ClaimLayout(const base::Context& ctx, const TerminalTargetV3& target) override {
    if (!holdsOwned(target)) return code(kCodeTargetNotOwned);
    auto* l = dynamic_cast<TerminalLayoutClaimLease*>(resource_.get());
    if (!l) return {};
    return l->ClaimLayout(ctx, target);
  }
  base::Result<TerminalScreen> RepaintTarget(const base::Context& ctx, const TerminalTargetV3& target) override;
  base::Result<TerminalEffectiveSize> EffectiveTerminalSize(const base::Context& ctx,
                                                            const TerminalTargetV3& target) override {
    if (!holdsOwned(target)) return code(kCodeTargetNotOwned);
    return queryEffectiveSize(ctx, resource_, target);
  }

 private:
  base::Result<TerminalScreen> selectTarget(const base::Context& ctx, const TerminalTargetV3& target, uint16_t cols,
                                            uint16_t rows, bool lock, std::string background, bool stream);

  // Not closed, a lease held and ready, and of the target's backend.
  bool liveFor(const TerminalTargetV3& target) const {
    return !closed_ && resource_ && resourceReady_ && backend_ == target.Backend;
  }
  template <class I>
  I* liveAs(const TerminalTargetV3& target) const {
    return liveFor(target) ? dynamic_cast<I*>(resource_.get()) : nullptr;
  }
  template <class I>
  I* readyAs() const {
    return !closed_ && resource_ && resourceReady_ ? dynamic_cast<I*>(resource_.get()) : nullptr;
  }
  // The target is the selected one, or a followed backend reports the same
  // terminal under a changed label.
  bool owned(const TerminalTargetV3& target) const {
    if (target == selected_) return true;
    return target.Backend == backend_ && dynamic_cast<TerminalFollowLease*>(resource_.get()) != nullptr;
  }
  bool holdsOwned(const TerminalTargetV3& target) const { return !closed_ && resource_ && owned(target); }

  std::shared_ptr<const terminalBackendRouter> router_;
  std::string id_;
  std::string backend_;
  std::shared_ptr<TerminalLease> resource_;
  bool resourceReady_ = false;
  TerminalTargetV3 selected_;
  bool closed_ = false;
};

class terminalBackendRouter final : public TerminalBackend,
                                    public TerminalBackgroundBackend,
                                    public TerminalFollowBackend,
                                    public TerminalHistorySnapshotBackend,
                                    public TerminalHostColorRepliesBackend,
                                    public TerminalStreamBackend,
                                    public TerminalSizePollBackend,
                                    public terminalTargetCapabilityFilter,
                                    public std::enable_shared_from_this<terminalBackendRouter> {
 public:
  terminalBackendRouter(std::string serverID, std::map<std::string, std::shared_ptr<TerminalTargetProvider>> providers,
                        ActiveSessionPicker picker)
      : serverID(std::move(serverID)), providers(std::move(providers)), activeSession(std::move(picker)) {}

  TerminalLeaseResult OpenTerminal(const base::Context& ctx, const std::string& id) override {
    if (auto err = ctx.Err()) return {nullptr, err};
    return {std::make_shared<routedTerminalLease>(shared_from_this(), id), {}};
  }

  bool SupportsTerminalBackground() const override { return any(&TerminalBackgroundBackend::SupportsTerminalBackground); }
  bool SupportsTerminalFollow() const override { return any(&TerminalFollowBackend::SupportsTerminalFollow); }
  bool SupportsTerminalHistorySnapshot() const override {
    return any(&TerminalHistorySnapshotBackend::SupportsTerminalHistorySnapshot);
  }
  bool SupportsTerminalHostColorReplies() const override {
    return any(&TerminalHostColorRepliesBackend::SupportsTerminalHostColorReplies);
  }
  bool SupportsTerminalStreamAttach() const override { return any(&TerminalStreamBackend::SupportsTerminalStreamAttach); }

  base::Duration TerminalSizePollInterval(const TerminalTargetV3& target) const override {
    auto* p = dynamic_cast<const SizePollProvider*>(provider(target.Backend));
    return p ? p->SizePollInterval() : base::Duration();
  }

  std::vector<std::string> FilterTargetCapabilities(const TerminalTargetV3& target,
                                                    const std::vector<std::string>& caps) const override {
    if (!target.Backend.empty()) return providerCaps(provider(target.Backend), caps, target);
    std::vector<std::string> out = caps;
    for (const auto& [name, p] : providers) out = providerCaps(p.get(), out, target);
    return out;
  }

  TerminalTargetProvider* provider(const std::string& backend) const {
    auto it = providers.find(backend);
    return it == providers.end() ? nullptr : it->second.get();
  }

  const std::string serverID;
  const std::map<std::string, std::shared_ptr<TerminalTargetProvider>> providers;
  const ActiveSessionPicker activeSession;

 private:
  template <class Iface>
  bool any(bool (Iface::*q)() const) const {
    return std::any_of(providers.begin(), providers.end(),
                       [q](const auto& e) { return answers(q, e.second.get()); });
  }
};

base::Error routedTerminalLease::Close(const base::Context& ctx) {
  closed_ = true;
  if (!resource_) return {};
  if (auto err = resource_->Close(ctx)) return err;
  resource_.reset();
  resourceReady_ = false;
  backend_.clear();
  selected_ = {};
  return {};
}

base::Error routedTerminalLease::Resize(const base::Context& ctx, const TerminalTargetV3& target, uint16_t cols,
                                        uint16_t rows, bool lock) {
  if (!holdsOwned(target)) return code(kCodeTargetNotOwned);
  if (lock && router_->FilterTargetCapabilities(target, {std::string(wirepb::kCapResizeLockV1)}).empty()) lock = false;
  return resource_->Resize(ctx, target, cols, rows, lock);
}

base::Result<TerminalTargetV3> routedTerminalLease::ResolveOpenTarget(const base::Context& ctx,
                                                                      const TerminalOpenRequestV3& open) {
  if (closed_ || router_->serverID.empty()) return code(kCodeBackendUnavailable);
  sessionmux::StringTarget session;
  if (open.Target) {
    if (open.Target->ServerID != router_->serverID) return code(kCodeTargetNotOwned);
    session = stringSessionTarget(*open.Target);
  } else if (!open.SID.empty()) {
    session = {open.Backend, open.BackendInstanceID, open.SID};
  } else {
    std::pair<sessionmux::StringTarget, bool> picked{{}, false};
    if (router_->activeSession) picked = router_->activeSession();
    if (!picked.second) return code(kCodeTargetNotFound);
    session = picked.first;
  }
  TerminalTargetProvider* p = router_->provider(session.Backend);
  if (!p) return code(kCodeTerminalSwitchUnsupported);
  auto resolved = p->ResolveOpenTargetInSession(ctx, session, open.Target);
  if (!resolved.ok()) return resolved.error();
  if (resolved->ServerID != router_->serverID) return code(kCodeTargetNotOwned);
  return resolved;
}

base::Error routedTerminalLease::ValidateTarget(const base::Context& ctx, const TerminalTargetV3& target) {
  if (closed_) return code(kCodeBackendUnavailable);
  if (router_->serverID.empty() || router_->serverID != target.ServerID) return code(kCodeTargetNotOwned);
  TerminalTargetProvider* p = router_->provider(target.Backend);
  if (!p) return code(kCodeTerminalSwitchUnsupported);
  return p->ValidateTarget(ctx, target);
}

base::Result<TerminalScreen> routedTerminalLease::selectTarget(const base::Context& ctx,
                                                               const TerminalTargetV3& target, uint16_t cols,
                                                               uint16_t rows, bool lock, std::string background,
                                                               bool stream) {
  if (auto err = ValidateTarget(ctx, target)) return err;
  if (resource_ && (backend_ != target.Backend || !resourceReady_)) {
    resourceReady_ = false;
    if (auto err = resource_->Close(ctx)) return err;
    resource_.reset();
    backend_.clear();
    selected_ = {};
  }
  if (auto err = ctx.Err()) return err;
  if (!resource_) {
    auto opened = router_->provider(target.Backend)->OpenTerminal(ctx, id_);
    resource_ = opened.lease;
    resourceReady_ = !opened.err && opened.lease;
    backend_ = target.Backend;
    if (opened.err) return opened.err;
    if (!opened.lease) return base::New("terminal provider returned nil resource");
  }
  selected_ = {};
  const auto kept = router_->FilterTargetCapabilities(
      target, {std::string(wirepb::kCapResizeLockV1), std::string(wirepb::kCapBgSyncV1),
               std::string(wirepb::kCapStreamAttachV1)});
  auto keeps = [&kept](std::string_view name) { return std::find(kept.begin(), kept.end(), name) != kept.end(); };
  if (!keeps(wirepb::kCapResizeLockV1)) lock = false;
  if (!keeps(wirepb::kCapBgSyncV1)) background.clear();

  base::Result<TerminalScreen> screen = base::New("unreachable");
  auto* streamLease = dynamic_cast<TerminalStreamLease*>(resource_.get());
  if (stream && streamLease && keeps(wirepb::kCapStreamAttachV1)) {
    screen = streamLease->SelectTargetStream(ctx, target, cols, rows, lock, background);
  } else if (!background.empty()) {
    auto* bg = dynamic_cast<TerminalBackgroundLease*>(resource_.get());
    if (!bg) return code(kCodeTerminalSwitchUnsupported);
    screen = bg->SelectTargetWithBackground(ctx, target, cols, rows, lock, background);
  } else {
    screen = resource_->SelectTarget(ctx, target, cols, rows, lock);
  }
  if (!screen.ok()) return screen.error();
  if (auto err = ctx.Err()) return err;
  if (screen->Target != target) return code(kCodeTargetNotOwned);
  selected_ = target;
  return screen;
}

base::Error routedTerminalLease::SetBackground(const base::Context& ctx, const TerminalTargetV3& target,
                                               const std::string& background) {
  if (!holdsOwned(target)) return code(kCodeTargetNotOwned);
  auto* bg = dynamic_cast<TerminalBackgroundLease*>(resource_.get());
  if (router_->FilterTargetCapabilities(target, {std::string(wirepb::kCapBgSyncV1)}).empty() || !bg) {
    return code(kCodeTerminalSwitchUnsupported);
  }
  return bg->SetBackground(ctx, target, background);
}

base::Error routedTerminalLease::FocusTarget(const base::Context& ctx, const TerminalTargetV3& target) {
  if (auto err = ValidateTarget(ctx, target)) return err;
  auto* c = liveAs<TerminalContinuousSwitchLease>(target);
  if (!c) return code(kCodeTerminalSwitchUnsupported);
  if (auto err = c->FocusTarget(ctx, target)) return err;
  if (auto err = ctx.Err()) return base::Error(std::make_shared<terminalFocusUncertainError>(err));
  selected_ = target;
  return {};
}

FollowedTarget routedTerminalLease::SyncFollowedTarget(const base::Context& ctx) {
  auto* f = readyAs<TerminalFollowLease>();
  if (!f) return {};
  FollowedTarget got = f->SyncFollowedTarget(ctx);
  if (got.Err || !got.Changed) return {got.Target, false, got.Err};
  if (got.Target.Backend != backend_) return {{}, false, code(kCodeTargetNotOwned)};
  selected_ = got.Target;
  return {got.Target, true, {}};
}

base::Result<TerminalScreen> routedTerminalLease::RepaintTarget(const base::Context& ctx,
                                                                const TerminalTargetV3& target) {
  if (auto err = ValidateTarget(ctx, target)) return err;
  auto* r = liveAs<TerminalRepaintLease>(target);
  if (!r) return code(kCodeTerminalSwitchUnsupported);
  auto screen = r->RepaintTarget(ctx, target);
  if (!screen.ok()) return screen.error();
  if (screen->Target != target) return code(kCodeTargetNotOwned);
  return screen;
}

}  // namespace
}  // namespace detail

std::shared_ptr<TerminalBackend> NewTerminalBackendRouter(
    std::string serverID, std::map<std::string, std::shared_ptr<TerminalTargetProvider>> providers,
    ActiveSessionPicker picker) {
  return std::make_shared<detail::terminalBackendRouter>(std::move(serverID), std::move(providers),
                                                         std::move(picker));
}

}  // namespace corvanta::wsapi
