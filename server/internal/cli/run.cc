#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "server/internal/app/boot.h"
#include "server/internal/app/server_version.h"
#include "server/internal/applog/applog.h"
#include "server/internal/cli/cli.h"
#include "server/internal/cli/pairing/pairing.h"

namespace corvanta::cli {
namespace {

const base::Error& ErrHelp = base::Sentinel("flag: help requested");

constexpr char kUsage[] =
    "Usage:\n"
    "  corvanta-server serve [flags]   run the server\n"
    "  corvanta-server version         print the version\n"
    "\n"
    "Flags of serve:\n"
    "  --config PATH              settings file (default ~/.config/corvanta-server-v2/config.toml)\n"
    "  --debug-addr HOST:PORT     listen address\n"
    "  --term TERM                TERM of terminal sessions\n"
    "  --lang LANG                locale of terminal sessions\n"
    "  --tmux-socket PATH         tmux socket\n"
    "  --log-level LEVEL          info, debug or verbose\n"
    "  --debug-categories LIST    categories of debug output\n";

// The flag's value, when `arg` is --name=value or --name followed by a value.
base::Result<bool> takeFlag(const std::vector<std::string>& args, size_t& i, std::string_view name,
                            std::string* value) {
  const std::string& arg = args[i];
  std::string_view rest = arg;
  if (rest.starts_with("--")) {
    rest.remove_prefix(2);
  } else if (rest.starts_with("-")) {
    rest.remove_prefix(1);
  } else {
    return false;
  }
  if (!rest.starts_with(name)) return false;
  rest.remove_prefix(name.size());
  if (rest.starts_with("=")) {
    *value = std::string(rest.substr(1));
    return true;
  }
  if (!rest.empty()) return false;
  if (i + 1 >= args.size()) return base::Errorf("flag needs an argument: %s", arg);
  *value = args[++i];
  return true;
}

}  // namespace

base::Result<Options> parseArgs(const std::vector<std::string>& args) {
  Options opts;
  if (args.empty()) return base::New("a command is required");
  const std::string& command = args[0];
  if (command == "-h" || command == "--help" || command == "help") return ErrHelp;
  if (command != "serve" && command != "version") {
    return base::Errorf("unknown command %q for %q", command, "corvanta-server");
  }
  opts.command = command;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") return ErrHelp;
    if (command != "serve") return base::Errorf("unknown argument %q for %q", args[i], command);
    struct {
      std::string_view name;
      std::string* value;
    } const flags[] = {
        {"config", &opts.Config},           {"debug-addr", &opts.flags.Addr},
        {"term", &opts.flags.Term},         {"lang", &opts.flags.Lang},
        {"tmux-socket", &opts.flags.TmuxSocket}, {"log-level", &opts.flags.LogLevel},
        {"debug-categories", &opts.flags.DebugCategories},
    };
    bool matched = false;
    for (const auto& f : flags) {
      base::Result<bool> took = takeFlag(args, i, f.name, f.value);
      if (!took) return took.error();
      if (!*took) continue;
      matched = true;
      if (f.value == &opts.flags.DebugCategories) opts.flags.DebugCategoriesSet = true;
      break;
    }
    if (!matched) return base::Errorf("unknown flag: %s", args[i]);
  }
  return opts;
}

namespace {

// Whether the first word after the global --ui-lang flag names the pairing group.
bool pairingCommand(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--ui-lang") {
      ++i;
    } else if (!args[i].starts_with("--ui-lang=")) {
      return args[i] == "pairing";
    }
  }
  return false;
}

}  // namespace

void Run(std::string_view version, const std::vector<std::string>& args) {
  app::setServerVersion(std::string(version));
  if (pairingCommand(args)) {
    pairing::Funcs funcs = pairing::SystemFuncs();
    funcs.configPath = [](const std::string& flag) {
      Options opts;
      opts.Config = flag;
      return runtimeConfigPath(opts);
    };
    if (base::Error err = pairing::Run(args, {std::cout, std::cerr, STDIN_FILENO}, funcs)) {
      applog::Default().Fatal("SERVER", "%v", err);
    }
    std::cout.flush();
    applog::FlushAsync();
    return;
  }
  base::Result<Options> opts = parseArgs(args);
  if (!opts) {
    if (base::Is(opts.error(), ErrHelp)) {
      std::fputs(kUsage, stderr);
      return;
    }
    if (args.empty()) std::fputs(kUsage, stderr);
    applog::Default().Fatal("SERVER", "%v", opts.error());
  }
  if (opts->command == "version") {
    std::printf("corvanta %s\n", std::string(version).c_str());
    std::fflush(stdout);
    applog::FlushAsync();
    return;
  }
  base::Result<app::RuntimeConfig> cfg = runtimeConfigForServe(*opts);
  if (!cfg) applog::Default().Fatal("SERVER", "%v", cfg.error());
  app::BootServer(std::move(*cfg));
}

}  // namespace corvanta::cli
