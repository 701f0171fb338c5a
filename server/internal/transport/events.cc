#include "server/internal/transport/events.h"

#include <limits>
#include <type_traits>
#include <utility>

#include "base/text/text.h"
#include "server/internal/transport/fields.h"

namespace corvanta::transport {
namespace {

using detail::IsOptional;
using detail::IsVector;
using detail::Omit;
using detail::Record;

// Writes the visited fields of one record as members.
struct MemberWriter {
  base::json::Writer& w;

  template <class T>
  void operator()(std::string_view key, const T& v, Omit omit = Omit::kNever) {
    if constexpr (IsOptional<T>::value) {
      if (!v.has_value()) return;
      w.Key(key);
      Value(*v);
    } else {
      if constexpr (std::is_same_v<T, std::string>) {
        if (omit == Omit::kEmpty && v.empty()) return;
      }
      w.Key(key);
      Value(v);
    }
  }

  template <class T>
  void Value(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      w.Bool(v);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
      w.Uint(v);
    } else if constexpr (std::is_integral_v<T>) {
      w.Int(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      w.String(v);
    } else if constexpr (IsVector<T>::value) {
      w.BeginArray();
      for (const auto& e : v) Value(e);
      w.EndArray();
    } else {
      static_assert(Record<T>, "no JSON form for this field type");
      w.BeginObject();
      detail::VisitFields(v, *this);
      w.EndObject();
    }
  }
};

Message Typed(std::string_view type) {
  Message m;
  m.Type = type;
  return m;
}

}  // namespace

Message PaneStateMessage(std::vector<PaneDTO> panes) {
  Message m = Typed("pane_state");
  m.Panes = std::move(panes);
  return m;
}

Message WindowStateMessage(std::vector<WindowDTO> windows) {
  Message m = Typed("window_state");
  m.Windows = std::move(windows);
  return m;
}

Message SessionsStateMessage(std::vector<SessionDTO> sessions) {
  Message m = Typed("sessions_state");
  m.Sessions = std::move(sessions);
  return m;
}

Message TUIHintMessage(const TUIHintDTO& hint) {
  Message m = Typed("tui_hint");
  m.TUIHint = hint;
  return m;
}

Message TerminalBellMessage(const TerminalBellDTO& bell) {
  Message m = Typed("terminal_bell");
  m.TerminalBell = bell;
  return m;
}

Message TerminalNotificationMessage(const TerminalNotificationDTO& notification) {
  Message m = Typed("terminal_notification");
  m.TerminalNotification = notification;
  return m;
}

Message ErrorMessage(const base::Error& err) {
  Message m = Typed("error");
  m.Error = ErrorText(err);
  return m;
}

std::string ErrorText(const base::Error& err) { return err ? err.Message() : std::string(); }

std::string SessionIDFromSID(uint64_t sid) {
  std::string id = "$";
  id += std::to_string(sid);
  return id;
}

std::optional<uint64_t> SIDFromSessionID(std::string_view session_id) {
  std::string_view rest = base::text::TrimSpace(session_id);
  if (!rest.empty() && rest.front() == '$') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t n = 0;
  for (char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

#define CORVANTA_TRANSPORT_WRITE_JSON(T) \
  void WriteJSON(base::json::Writer& w, const T& v) { MemberWriter{w}.Value(v); }
CORVANTA_TRANSPORT_WRITE_JSON(PaneDTO)
CORVANTA_TRANSPORT_WRITE_JSON(WindowDTO)
CORVANTA_TRANSPORT_WRITE_JSON(SessionCapabilitiesDTO)
CORVANTA_TRANSPORT_WRITE_JSON(SessionDTO)
CORVANTA_TRANSPORT_WRITE_JSON(SessionBackendFailureDTO)
CORVANTA_TRANSPORT_WRITE_JSON(SessionBackendHealthDTO)
CORVANTA_TRANSPORT_WRITE_JSON(SessionBackendDescriptorDTO)
CORVANTA_TRANSPORT_WRITE_JSON(SessionBackendInstallationDTO)
CORVANTA_TRANSPORT_WRITE_JSON(SessionBackendsDTO)
CORVANTA_TRANSPORT_WRITE_JSON(ServerHealthResponse)
CORVANTA_TRANSPORT_WRITE_JSON(ServerVersionResponse)
#undef CORVANTA_TRANSPORT_WRITE_JSON

}  // namespace corvanta::transport
