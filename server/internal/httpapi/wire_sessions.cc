#include "server/internal/httpapi/wire_sessions.h"

#include <google/protobuf/descriptor.h>

#include <array>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "base/text/text.h"
#include "server/internal/sessionwire/sessionwire.h"
#include "server/internal/wirepb/http_sessions.pb.h"

namespace corvanta::httpapi {

wire::SessionBackends WireSessionBackends(const transport::SessionBackendsDTO& backends) {
  wire::SessionBackends out;
  out.set_default_create_backend(backends.DefaultCreateBackend);
  for (const auto& b : backends.Backends) {
    auto* d = out.add_backends();
    d->set_name(b.Name);
    auto* health = d->mutable_health();
    health->set_healthy(b.Health.Healthy);
    health->set_using_lkg(b.Health.UsingLKG);
    if (auto failure = sessionwire::BackendFailure(b.Health.LastError)) *health->mutable_last_error() = *failure;
    if (auto caps = sessionwire::Capabilities(b.Capabilities)) *d->mutable_capabilities() = *caps;
  }
  if (backends.Installation) {
    const auto& in = *backends.Installation;
    auto* inst = out.mutable_installation();
    inst->set_platform(in.Platform);
    inst->set_arch(in.Arch);
    for (const auto& name : in.InstallableBackends) inst->add_installable_backends(name);
    if (!in.RecommendedBackend.empty()) inst->set_recommended_backend(in.RecommendedBackend);
    if (!in.ActiveTaskID.empty()) inst->set_active_task_id(in.ActiveTaskID);
    if (!in.LatestTaskID.empty()) inst->set_latest_task_id(in.LatestTaskID);
  }
  return out;
}

namespace {

// The pieces of the Protocol Buffers encoding the session list needs,
// written through a pointer into room sized beforehand.
enum wireType : uint32_t { kVarint = 0, kLengthDelimited = 2 };

size_t varintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

char* putVarint(char* p, uint64_t v) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>(v | 0x80);
  *p++ = static_cast<char>(v);
  return p;
}

uint64_t tagOf(int field, wireType type) { return (static_cast<uint64_t>(field) << 3) | type; }

size_t bytesSize(int field, size_t n) { return varintSize(tagOf(field, kLengthDelimited)) + varintSize(n) + n; }

// Copies `n` bytes and ORs them into `seen` (a byte with its high bit set
// leaves it there), word by word with the last word overlapping: the texts
// of a session are short, mostly ASCII, and checked this way as they are
// copied.
inline char* putText(char* p, const char* from, size_t n, uint64_t& seen) {
  if (n >= 8) {
    uint64_t w;
    for (size_t at = 0; at + 8 < n; at += 8) {
      std::memcpy(&w, from + at, 8);
      std::memcpy(p + at, &w, 8);
      seen |= w;
    }
    std::memcpy(&w, from + n - 8, 8);
    std::memcpy(p + n - 8, &w, 8);
    seen |= w;
  } else if (n >= 4) {
    uint32_t head, tail;
    std::memcpy(&head, from, 4);
    std::memcpy(&tail, from + n - 4, 4);
    std::memcpy(p, &head, 4);
    std::memcpy(p + n - 4, &tail, 4);
    seen |= head | tail;
  } else {
    for (size_t i = 0; i < n; ++i) {
      p[i] = from[i];
      seen |= static_cast<unsigned char>(from[i]);
    }
  }
  return p + n;
}
// The high bit of every byte of a word: what `seen` holds when some byte was
// not ASCII.
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

inline char* putBytes(char* p, int field, std::string_view bytes, uint64_t& seen) {
  p = putVarint(p, tagOf(field, kLengthDelimited));
  p = putVarint(p, bytes.size());
  return putText(p, bytes.data(), bytes.size(), seen);
}

char* putBool(char* p, int field, bool v) {
  p = putVarint(p, tagOf(field, kVarint));
  *p++ = v ? 1 : 0;
  return p;
}

// A SessionCapabilities message; at most 23 two-byte fields.
struct encodedCapabilities {
  char bytes[64];
  size_t size = 0;
};

// The flags of SessionCapabilities in number order, as
// sessionwire::Capabilities fills them: plain ones are sent when set,
// optional ones whenever known.
using capabilities = transport::SessionCapabilitiesDTO;
using caps = wire::SessionCapabilities;
constexpr std::pair<int, bool capabilities::*> kPlainFlags[] = {
    {caps::kWindowsFieldNumber, &capabilities::Windows},
    {caps::kPanesFieldNumber, &capabilities::Panes},
    {caps::kPaneCwdFieldNumber, &capabilities::PaneCWD},
    {caps::kAgentWindowsFieldNumber, &capabilities::AgentWindows},
    {caps::kTmuxCommandsFieldNumber, &capabilities::TmuxCommands},
    {caps::kCopyModeFieldNumber, &capabilities::CopyMode},
    {caps::kAgentModelArgumentsFieldNumber, &capabilities::AgentModelArguments},
    {caps::kWorkspaceManagementFieldNumber, &capabilities::WorkspaceManagement},
    {caps::kLayoutEditingFieldNumber, &capabilities::LayoutEditing},
    {caps::kTerminalScrollFieldNumber, &capabilities::TerminalScroll},
};
constexpr std::pair<int, std::optional<bool> capabilities::*> kKnownFlags[] = {
    {caps::kTargetSwitchFieldNumber, &capabilities::TargetSwitch},
    {caps::kCreateWorkspaceFieldNumber, &capabilities::CreateWorkspace},
    {caps::kRenameWorkspaceFieldNumber, &capabilities::RenameWorkspace},
    {caps::kCloseWorkspaceFieldNumber, &capabilities::CloseWorkspace},
    {caps::kChangeWorkspaceCwdFieldNumber, &capabilities::ChangeWorkspaceCWD},
    {caps::kDefaultCwdStoredFieldNumber, &capabilities::DefaultCWDStored},
    {caps::kCreateWindowFieldNumber, &capabilities::CreateWindow},
    {caps::kRenameWindowFieldNumber, &capabilities::RenameWindow},
    {caps::kCloseWindowFieldNumber, &capabilities::CloseWindow},
    {caps::kCreateAgentWindowFieldNumber, &capabilities::CreateAgentWindow},
    {caps::kZoomPaneFieldNumber, &capabilities::ZoomPane},
    {caps::kClosePaneFieldNumber, &capabilities::ClosePane},
    {caps::kScreenSelectFieldNumber, &capabilities::ScreenSelect},
};

// One flag after the other, each with its field and member known when
// compiled: through the tables at run time, the flags cost as much as all
// the texts of a session.
template <size_t... Plain, size_t... Known>
char* putFlags(char* p, const capabilities& c, std::index_sequence<Plain...>, std::index_sequence<Known...>) {
  ((p = c.*kPlainFlags[Plain].second ? putBool(p, kPlainFlags[Plain].first, true) : p), ...);
  ((p = (c.*kKnownFlags[Known].second).has_value()
            ? putBool(p, kKnownFlags[Known].first, *(c.*kKnownFlags[Known].second))
            : p),
   ...);
  return p;
}

encodedCapabilities capabilitiesOf(const capabilities& c) {
  encodedCapabilities out;
  char* p = putFlags(out.bytes, c, std::make_index_sequence<std::size(kPlainFlags)>(),
                     std::make_index_sequence<std::size(kKnownFlags)>());
  out.size = static_cast<size_t>(p - out.bytes);
  return out;
}

// The text fields of SessionSummary in number order, as
// sessionwire::SessionSummary fills them; looked up once.
struct textField {
  const google::protobuf::FieldDescriptor* field;
  int number;
  std::string transport::SessionDTO::*value;
  bool identifier;
};
constexpr size_t kTextFields = 8;
constexpr size_t kDefaultCWDText = 3;

const std::array<textField, kTextFields>& summaryTextFields() {
  static const std::array<textField, kTextFields> fields = [] {
    const auto* d = wire::SessionSummary::descriptor();
    auto at = [d](const char* name, std::string transport::SessionDTO::*value) {
      const auto* f = d->FindFieldByName(name);
      return textField{f, f->number(), value, sessionwire::IsIdentifierField(f)};
    };
    using S = transport::SessionDTO;
    return std::array<textField, kTextFields>{
        at("sid", &S::SID),         at("name", &S::Name),       at("cwd", &S::CWD),
        at("default_cwd", &S::DefaultCWD), at("created", &S::Created), at("backend", &S::Backend),
        at("server_id", &S::ServerID), at("backend_instance_id", &S::BackendInstanceID)};
  }();
  return fields;
}

// One SessionSummary ready to be written: its texts (repaired ones kept in
// `repaired`) and its size.
struct summaryParts {
  std::array<std::string_view, kTextFields> text;
  std::array<std::string, kTextFields> repaired;
  encodedCapabilities caps;
  size_t size = 0;
};

// Takes the session's texts as they are and sizes the summary.
void viewSummary(const transport::SessionDTO& s, DefaultCWDField default_cwd, summaryParts& out) {
  using M = wire::SessionSummary;
  const auto& fields = summaryTextFields();
  out.size = 0;
  for (size_t i = 0; i < kTextFields; ++i) {
    std::string_view v = s.*fields[i].value;
    if (i == kDefaultCWDText && default_cwd == DefaultCWDField::kOmit) v = {};
    out.text[i] = v;
    if (!v.empty()) out.size += bytesSize(fields[i].number, v.size());
  }
  if (s.Windows != 0) out.size += varintSize(tagOf(M::kWindowsFieldNumber, kVarint)) + varintSize(s.Windows);
  if (s.Attached) out.size += varintSize(tagOf(M::kAttachedFieldNumber, kVarint)) + 1;
  if (s.Capabilities) {
    out.caps = capabilitiesOf(*s.Capabilities);
    out.size += bytesSize(M::kCapabilitiesFieldNumber, out.caps.size);
  }
}

// Text is made valid UTF-8 as the repair walk makes it, and the size
// follows; an identifier that is not valid fails as marshalWire fails.
base::Error repairSummary(summaryParts& parts) {
  const auto& fields = summaryTextFields();
  for (size_t i = 0; i < kTextFields; ++i) {
    const std::string_view v = parts.text[i];
    if (base::text::ValidUTF8(v)) continue;
    if (fields[i].identifier) {
      return base::Errorf("string field %s contains invalid UTF-8", fields[i].field->full_name());
    }
    parts.repaired[i] = sessionwire::Text(v);
    const int number = fields[i].number;
    parts.size = parts.size - bytesSize(number, v.size()) + bytesSize(number, parts.repaired[i].size());
    parts.text[i] = parts.repaired[i];
  }
  return {};
}

// Appends the session as one entry of the list, fields in number order as
// the protobuf library writes them; the OR of its text bytes.
uint64_t putListed(std::string& out, const transport::SessionDTO& s, const summaryParts& parts) {
  using M = wire::SessionSummary;
  constexpr int kSessions = wire::SessionSummaryList::kSessionsFieldNumber;
  const auto& fields = summaryTextFields();
  const size_t at = out.size();
  out.resize(at + bytesSize(kSessions, parts.size));
  char* p = out.data() + at;
  p = putVarint(p, tagOf(kSessions, kLengthDelimited));
  p = putVarint(p, parts.size);
  uint64_t seen = 0;
  auto text = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      if (!parts.text[i].empty()) p = putBytes(p, fields[i].number, parts.text[i], seen);
    }
  };
  text(0, 4);  // sid, name, cwd, default_cwd
  if (s.Windows != 0) {
    p = putVarint(p, tagOf(M::kWindowsFieldNumber, kVarint));
    p = putVarint(p, s.Windows);
  }
  text(4, 5);  // created
  if (s.Attached) p = putBool(p, M::kAttachedFieldNumber, true);
  text(5, kTextFields);  // backend, server_id, backend_instance_id
  if (s.Capabilities) {
    p = putVarint(p, tagOf(M::kCapabilitiesFieldNumber, kLengthDelimited));
    p = putVarint(p, parts.caps.size);
    std::memcpy(p, parts.caps.bytes, parts.caps.size);
  }
  return seen;
}

}  // namespace

base::Result<std::string> EncodeSessionSummaryList(const std::vector<transport::SessionDTO>& sessions,
                                                   DefaultCWDField default_cwd) {
  // Room for the list as it most often is (every text valid), so that it
  // is allocated once.
  size_t room = 0;
  for (const auto& s : sessions) {
    room += 96 + s.SID.size() + s.Name.size() + s.CWD.size() + s.DefaultCWD.size() + s.Created.size() +
            s.Backend.size() + s.ServerID.size() + s.BackendInstanceID.size();
  }
  std::string out;
  out.reserve(room);
  summaryParts parts;
  for (const auto& s : sessions) {
    viewSummary(s, default_cwd, parts);
    const size_t at = out.size();
    if ((putListed(out, s, parts) & kHighBits) == 0) continue;
    // Some text is not ASCII: checked, and written again as repaired.
    out.resize(at);
    if (base::Error err = repairSummary(parts)) return err;
    (void)putListed(out, s, parts);
  }
  return out;
}

}  // namespace corvanta::httpapi
