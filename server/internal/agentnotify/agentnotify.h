// Agent notifications: the errors and records of the service that keeps the
// devices' push targets and the notification preferences, as its callers
// see them. The service itself comes with agent notifications.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"
#include "server/internal/deviceauth/push.h"

namespace corvanta::agentnotify {

inline const base::Error& ErrUnavailable = base::Sentinel("agentnotify: unavailable");
inline const base::Error& ErrInvalidRequest = base::Sentinel("agentnotify: invalid request");
inline const base::Error& ErrDevicePrincipalRequired = base::Sentinel("agentnotify: device principal required");

inline constexpr std::string_view kSettingsSchema = "corvanta.agent-notification-settings.v1";
inline constexpr std::string_view kStatusSchema = "corvanta.agent-notification-status.v1";

// A stored push target of one device.
struct DeviceRegistration {
  std::string SchemaVersion;
  std::string DeviceID;
  std::string Platform;
  base::Time UpdatedAt;
};

// What one agent provider can deliver.
struct ProviderCapability {
  std::string Provider;
  std::string SetupStatus;
  std::string DeliveryStatus;
  bool TrustRequired = false;
  bool Deliverable = false;
  bool TaskCompleteReliable = false;
  std::string DetailCode;
};

struct Status {
  std::string SchemaVersion;
  int64_t RegisteredDevices = 0;
  deviceauth::NotificationPreferences Preferences;
  std::vector<ProviderCapability> Providers;  // by provider name
  bool RelayPushProvidersKnown = false;
  std::vector<std::string> RelayPushProviders;
};

}  // namespace corvanta::agentnotify
