// The agent launch registry, where each agent's executable was found, and
// the local ports the tunnel can reach.
#include "dravik2/reads.h"
#include "server/internal/agentwizard/agentwizard.h"
#include "server/internal/exefinder/exefinder.h"
#include "server/internal/httpapi/v2/routes.h"
#include "server/internal/sessionwire/sessionwire.h"
#include "server/internal/tunnel/tunnel.h"
#include "server/internal/wirepb/http_agent_wizard.pb.h"
#include "server/internal/wirepb/http_tunnel.pb.h"

namespace corvanta::httpapi::v2::detail {

std::function<base::Result<std::vector<tunnel::Target>>()> tunnelTargetScan = tunnel::ListLocalListenPorts;

agentwizard::RegistryProjection declareAgentControls(agentwizard::RegistryProjection projection) {
  for (agentwizard::AgentProjection& a : projection.Agents) {
    const auto* provider = dravik2::LookupProvider(a.ID);
    const auto* declarer = dynamic_cast<const dravik2::providerapi::ControlDeclarer*>(provider);
    // Without a declaration both flags are false, never absent.
    const dravik2::providerapi::ControlDeclaration decl =
        declarer ? declarer->ControlDeclaration() : dravik2::providerapi::ControlDeclaration{};
    a.ChatLaunchable = decl.ChatLaunchable;
    a.ForceTerminalPaste = decl.ForceTerminalPaste;
  }
  return projection;
}

namespace {

wire::AgentWizardRegistry wireAgentWizardRegistry(const agentwizard::RegistryProjection& p) {
  wire::AgentWizardRegistry out;
  out.set_schema_version(static_cast<int32_t>(p.SchemaVersion));
  out.set_version(static_cast<int32_t>(p.Version));
  for (const agentwizard::AgentProjection& a : p.Agents) {
    auto* o = out.add_agents();
    o->set_id(a.ID);
    o->set_display_name(a.DisplayName);
    o->set_supports_effort(a.SupportsEffort);
    for (const auto& m : a.Modes) {
      auto* wm = o->add_modes();
      wm->set_id(m.ID);
      wm->set_display_name(m.DisplayName);
    }
    for (const auto& m : a.Models) {
      auto* wm = o->add_models();
      wm->set_id(m.ID);
      for (const auto& e : m.Efforts) wm->add_efforts(e);
    }
    if (a.ChatLaunchable) o->set_chat_launchable(*a.ChatLaunchable);
    if (a.ForceTerminalPaste) o->set_force_terminal_paste(*a.ForceTerminalPaste);
  }
  return out;
}

}  // namespace

void handleAgentWizardRegistry(ResponseWriter& w, Request&, const Deps& d) {
  auto msg = wireAgentWizardRegistry(declareAgentControls(agentwizard::Projection()));
  WriteProtoResponse(d.Log, w, 200, msg);
}

void handleAgentExePaths(ResponseWriter& w, Request& r, const Deps& d) {
  const std::shared_ptr<const agentwizard::Snapshot> snap = agentwizard::Current();
  const std::shared_ptr<agentwizard::BinaryResolver> resolver =
      d.AgentBinaryResolver ? d.AgentBinaryResolver : agentwizard::DefaultBinaryResolver();
  wire::AgentExePaths out;
  for (const agentwizard::AgentDef& def : snap->Agents) {
    exefinder::Resolution res;
    const base::Error err = resolver->Resolve(r.ctx, *snap, def, &res);
    wire::AgentExePath& entry = (*out.mutable_paths())[def.ID];
    if (!err) entry.set_path(sessionwire::Text(res.Path));
  }
  if (snap->Version != 0) out.set_version(static_cast<int32_t>(snap->Version));
  WriteProtoResponse(d.Log, w, 200, out);
}

void handleTunnelTargets(ResponseWriter& w, Request&, const Deps& d) {
  auto targets = tunnelTargetScan();
  if (!targets.ok()) {
    WriteErrorResponse(d.Log, w, 500, "scan failed: " + targets.error().Message(), "");
    return;
  }
  wire::TunnelTargetList out;
  for (const tunnel::Target& t : *targets) {
    auto* o = out.add_targets();
    o->set_port(static_cast<int32_t>(t.Port));
    o->set_addr(t.Addr);
    o->set_process(sessionwire::Text(t.Process));
    o->set_pid(static_cast<int32_t>(t.Pid));
  }
  WriteProtoResponse(d.Log, w, 200, out);
}

}  // namespace corvanta::httpapi::v2::detail
