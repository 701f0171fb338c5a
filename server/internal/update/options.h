// What the self-updater is built from: its HTTP client port, the stores of
// the chosen region and channel, and the version rules its callers share.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "server/internal/update/update.h"

namespace corvanta::update {

struct HTTPRequest {
  std::string Method;
  std::string URL;
  // One value per name; names are sent in their canonical form.
  std::map<std::string, std::string> Header;
};

struct HTTPResponse {
  int StatusCode = 0;
  int64_t ContentLength = -1;  // -1 when the response gives none
  // The whole body: the client reads it before returning.
  std::string Body;
};

// The updater's way out to release manifests and downloads.
class HTTPClient {
 public:
  virtual ~HTTPClient() = default;
  virtual base::Result<HTTPResponse> Do(const base::Context& ctx, const HTTPRequest& req) = 0;
};

// A stored text setting (the release region or channel).
class TextSettingStore {
 public:
  virtual ~TextSettingStore() = default;
  virtual base::Result<std::string> Load() const = 0;
  virtual base::Error Save(std::string_view value) const = 0;
};

// Unset members take the updater's defaults.
struct Options {
  std::string Version;
  std::shared_ptr<update::HTTPClient> HTTPClient;
  std::function<std::string(std::string_view)> Getenv;
  std::shared_ptr<const TextSettingStore> RegionStore;
  std::shared_ptr<const TextSettingStore> ChannelStore;
  bool PackageManaged = false;
};

// The self-updater for these options. Until downloading and installing
// releases is built, it is the unavailable service with the given version.
std::shared_ptr<Service> New(Options options);

// `version` without surrounding white space and without one leading "v".
std::string NormalizeVersion(std::string_view version);

namespace detail {
// Whether updates may be fetched from `address`: https with a host, or plain
// http to the loopback host only ("localhost", "127.0.0.1", "::1", any port).
bool downloadURLAllowed(std::string_view address);
}  // namespace detail

}  // namespace corvanta::update
