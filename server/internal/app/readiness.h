// Readiness for a systemd service that waits for it: one "READY=1" datagram
// to the socket named by NOTIFY_SOCKET, sent once the listener answers.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"

namespace corvanta::app {

// Start-up ended (a shutdown signal) before readiness; a normal stop.
extern const base::Error& ErrStartupAborted;

// Nothing when either context has ended (then ErrStartupAborted); else the
// notify operation's result (success when absent).
base::Error signalHTTPReady(const base::Context& signalCtx, const base::Context& shutdownCtx,
                            const std::function<base::Error()>& notify);
// "READY=1" to $NOTIFY_SOCKET, which is removed from the environment first.
base::Error notifySystemdReady();
// Success for an empty socket. Otherwise `unset` (when present) removes
// NOTIFY_SOCKET before anything is sent, whatever the outcome.
base::Error notifySystemdState(std::string_view socket, std::string_view state,
                               const std::function<void(const std::string& name)>& unset);
// One datagram, with a 1 s send limit.
base::Error writeSystemdNotify(std::string_view socket, std::string_view state);

struct unixDatagramAddr {
  sockaddr_un addr{};
  socklen_t len = 0;
};
// A leading "@" names the abstract namespace: it becomes one zero byte, and
// the length covers the name only.
base::Result<unixDatagramAddr> systemdNotifyUnixAddr(std::string_view socket);

}  // namespace corvanta::app
