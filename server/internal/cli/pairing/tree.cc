// The pairing group of the command tree, parsed with CLI11. Kept to this file
// so the library's header stays light.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <iostream>
#include <string>
#include <utility>

#include "base/text/text.h"
#include "server/internal/cli/pairing/pairing.h"
#include "server/internal/deviceauth/identity.h"
#include "server/internal/uilang/uilang.h"

namespace corvanta::cli::pairing {
namespace detail {
namespace {

bool isOpaqueDeviceID(std::string_view arg) { return deviceauth::detail::validOpaque32(arg); }

std::vector<std::string> normalizeOpaqueRenameArgs(const std::vector<std::string>& args, size_t candidate) {
  std::vector<std::string> out(args.begin(), args.begin() + 3), rest;
  for (size_t i = 3; i < args.size(); ++i) {
    if (i == candidate) continue;
    const std::string& a = args[i];
    if (a == "--config" || a == "--ui-lang") {
      out.push_back(a);
      if (i + 1 < args.size()) out.push_back(args[++i]);
    } else if (a.starts_with("-")) {
      out.push_back(a);
    } else {
      rest.push_back(a);
    }
  }
  out.push_back("--");
  out.push_back(args[candidate]);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The first refusal among the conflicting flags of `pairing qrcode`.
base::Error validateQRCodeFlags(const Options& o, bool public_url, bool debug_addr) {
  if (public_url && debug_addr) return uilang::Error("--public-url cannot be combined with --debug-addr");
  if (o.Browser && o.PrintPairingCode) return uilang::Error("--browser cannot be combined with --print-code");
  if (o.PairingText && o.Browser) return uilang::Error("--text cannot be combined with --browser");
  if (o.PairingText && o.PrintPairingCode) return uilang::Error("--text cannot be combined with --print-code");
  if (o.ListAddr && o.PrintPairingCode) return uilang::Error("--select-address cannot be combined with --print-code");
  if (o.ListAddr && !base::text::TrimSpace(o.Addr).empty()) {
    return uilang::Error("--select-address cannot be combined with --public-url");
  }
  return {};
}

std::string T(std::string_view text) { return std::string(uilang::T(text)); }

}  // namespace

std::vector<std::string> normalizeOpaqueDeviceID(const std::vector<std::string>& args) {
  if (args.size() < 4 || args[0] != "pairing" || args[1] != "devices" ||
      (args[2] != "revoke" && args[2] != "rename")) {
    return args;
  }
  size_t candidate = 0;
  int candidates = 0;
  for (size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--") return args;
    if (args[i] == "--config") {
      ++i;
      continue;
    }
    if (args[i].starts_with("-") && isOpaqueDeviceID(args[i])) {
      candidate = i;
      ++candidates;
    }
  }
  if (candidates != 1) return args;
  if (args[2] == "rename") return normalizeOpaqueRenameArgs(args, candidate);
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i != candidate) out.push_back(args[i]);
  }
  out.push_back("--");
  out.push_back(args[candidate]);
  return out;
}

Parsed parseCommandTree(const std::vector<std::string>& given) {
  Parsed parsed;
  Options& o = parsed.options;
  CLI::App root(T("Corvanta Server - Remote terminal service"), "corvanta-server");
  root.fallthrough();
  root.add_option("--ui-lang", o.UILang, T("Prompt and help language for this run: en or zh-Hans (overrides cli_lang)"));

  CLI::App* group = root.add_subcommand("pairing", T("Device pairing and identity management"));
  group->fallthrough();
  auto config_flag = [&o](CLI::App* cmd) { cmd->add_option("--config", o.Config, T("Config file path")); };

  CLI::App* qrcode = group->add_subcommand("qrcode", T("Show short-lived device pairing QR code"));
  config_flag(qrcode);
  CLI::Option* public_url =
      qrcode->add_option("--public-url", o.Addr, T("Public server URL or host:port written into the QR code"));
  CLI::Option* debug_addr = qrcode->add_option("--debug-addr", o.Addr, T("Deprecated alias of --public-url"));
  debug_addr->group("");
  qrcode->add_flag("--select-address", o.ListAddr, T("Interactively select one address to put in the QR code"));
  qrcode->add_flag("--browser", o.Browser, T("Show a pixel QR code on a temporary page in the browser"));
  qrcode->add_flag("--print-code", o.PrintPairingCode, T("Print the raw pairing code"));
  qrcode->add_flag("--text", o.PairingText, T("Print pairing text to paste into the Corvanta app"));

  CLI::App* devices = group->add_subcommand("devices", T("List, revoke, or rename paired devices"));
  devices->fallthrough();
  CLI::App* list = devices->add_subcommand("list", T("List paired devices"));
  config_flag(list);
  list->add_flag("--json", o.PairedDevicesJSON, T("Print the devices as JSON"));
  CLI::App* revoke = devices->add_subcommand("revoke", T("Revoke one paired device"));
  config_flag(revoke);
  revoke->add_option("DEVICE_ID", o.RevokeDevice, "")->required();
  CLI::App* rename = devices->add_subcommand("rename", T("Rename one paired device on this server"));
  config_flag(rename);
  rename->add_option("DEVICE_ID", o.RenameDevice, "")->required();
  rename->add_option("LABEL", o.RenameDeviceLabel, "")->required();

  CLI::App* identity = group->add_subcommand("identity", T("Server E2E identity management"));
  identity->fallthrough();
  CLI::App* rotate = identity->add_subcommand("rotate", T("Rotate E2E identity and clear pairs; server must be stopped"));
  config_flag(rotate);

  std::vector<std::string> args = normalizeOpaqueDeviceID(given);
  std::reverse(args.begin(), args.end());  // CLI11 takes the words last first
  try {
    root.parse(args);
  } catch (const CLI::CallForHelp&) {
    parsed.help = true;
    parsed.help_text = root.help();
    return parsed;
  } catch (const CLI::ParseError& e) {
    parsed.err = base::New(e.what());
    return parsed;
  }
  if (std::string lang(base::text::TrimSpace(o.UILang)); !lang.empty()) {
    base::Result<uilang::Lang> l = uilang::Parse(lang);
    if (!l.ok()) {
      parsed.err = l.error();
      return parsed;
    }
    uilang::SetActive(*l);
  }
  auto parent_without_child = [&parsed](CLI::App* cmd, std::string_view message) {
    parsed.help_text = cmd->help();
    parsed.err = uilang::Error(message);
    return parsed;
  };
  auto refuse = [&parsed](base::Error err) {
    parsed.err = std::move(err);
    return parsed;
  };
  if (*qrcode) {
    if (base::Error err = validateQRCodeFlags(o, public_url->count() > 0, debug_addr->count() > 0)) return refuse(err);
    parsed.command = Command::kQRCode;
  } else if (*list) {
    parsed.command = Command::kList;
  } else if (*revoke) {
    if (base::text::TrimSpace(o.RevokeDevice).empty()) return refuse(uilang::Error("DEVICE_ID must not be empty"));
    parsed.command = Command::kRevoke;
  } else if (*rename) {
    if (base::text::TrimSpace(o.RenameDevice).empty()) return refuse(uilang::Error("DEVICE_ID must not be empty"));
    parsed.command = Command::kRename;
  } else if (*rotate) {
    parsed.command = Command::kRotate;
  } else if (*devices) {
    return parent_without_child(devices, "a devices command is required");
  } else if (*identity) {
    return parent_without_child(identity, "an identity command is required");
  } else {
    return parent_without_child(group, "a pairing command is required");
  }
  return parsed;
}

}  // namespace detail

base::Error Run(const std::vector<std::string>& args, const Streams& streams, const Funcs& funcs) {
  const detail::Parsed parsed = detail::parseCommandTree(args);
  if (!parsed.help_text.empty()) {
    streams.out << parsed.help_text;
    streams.out.flush();
  }
  if (parsed.err || parsed.help) return parsed.err;
  const Options& o = parsed.options;
  if (!funcs.configPath) return base::New("pairing: no settings path resolver");
  base::Result<std::string> path = funcs.configPath(o.Config);
  if (!path.ok()) return path.error();
  switch (parsed.command) {
    case detail::Command::kQRCode:
      return detail::runPairQRCode(streams, *path, o, funcs);
    case detail::Command::kList:
      return detail::runListPairedDevices(streams.out, *path, o.PairedDevicesJSON);
    case detail::Command::kRevoke:
      return detail::runRevokeDevice(streams.out, *path, o.RevokeDevice);
    case detail::Command::kRename:
      return detail::runRenameDevice(streams.out, *path, o.RenameDevice, o.RenameDeviceLabel);
    case detail::Command::kRotate:
      return detail::runRotateServerIdentity(streams.out, *path, funcs);
    case detail::Command::kNone:
      break;
  }
  return {};
}

}  // namespace corvanta::cli::pairing
