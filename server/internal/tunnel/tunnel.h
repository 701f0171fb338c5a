// The loopback TCP port tunnel on "/v3/tunnel": what the composition root
// sees of each open tunnel.
#pragma once

namespace corvanta::tunnel {

// An open tunnel connection, registered with the server while it runs.
class ShutdownCloser {
 public:
  virtual ~ShutdownCloser() = default;
  // Ends the tunnel because the server is shutting down.
  virtual void CloseForShutdown() = 0;
};

}  // namespace corvanta::tunnel
