#include <memory>

#include "base/process/process.h"
#include "server/internal/app/runtime_config.h"

namespace corvanta::app {
namespace {

std::string joined(const std::optional<std::vector<std::string>>& list) {
  std::string out;
  if (!list) return out;
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    out += (*list)[i];
  }
  return out;
}

}  // namespace

std::function<std::string(std::string_view)> runtimeGetenvFromRuntimeConfig(const RuntimeConfig& cfg) {
  auto copy = std::make_shared<const RuntimeConfig>(cfg);
  return [copy](std::string_view name) -> std::string {
    const RuntimeConfig& c = *copy;
    if (name == "CORVANTA_ADDR") return c.Addr;
    if (name == "CORVANTA_LANG") return c.LangEnv;
    if (name == "CORVANTA_TERM") return c.TermEnv;
    if (name == "CORVANTA_HC_BIN") return c.HcBin;
    if (name == "CORVANTA_RELEASES") return c.UpdateReleasesBase;
    if (name == "CORVANTA_TMUX_BIN") return c.TmuxBin;
    if (name == "CORVANTA_HC_SOCKET") return c.HcSocket;
    if (name == "CORVANTA_HERDR_BIN") return c.HerdrBin;
    if (name == "CORVANTA_LUVUS_BIN") return c.LuvusBin;
    if (name == "CORVANTA_HC_SESSION") return c.HcSession;
    if (name == "CORVANTA_TMUX_SOCKET") return c.TmuxSocket;
    if (name == "CORVANTA_SESSION_BACKEND") return c.SessionBackend;
    if (name == "CORVANTA_SESSION_BACKENDS") return joined(c.SessionBackends);
    if (name == "CORVANTA_UPDATE_MANIFEST_URL") return c.UpdateManifestURL;
    return "";
  };
}

std::function<std::string(const std::string&)> processLookup(const RuntimeConfig& cfg) {
  if (cfg.ProcessGetenv) return [get = cfg.ProcessGetenv](const std::string& name) { return get(name); };
  return [](const std::string& name) { return base::process::Env::Current().Get(name).value_or(""); };
}

}  // namespace corvanta::app
