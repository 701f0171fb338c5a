#include "dravik2/internal/providerregistry/registry.h"

#include "dravik2/api/v1/pending.h"
#include "dravik2/internal/provider/claude/registration/registration.h"
#include "dravik2/internal/provider/codex/registration/registration.h"
#include "dravik2/internal/provider/cursor/registration/registration.h"
#include "dravik2/internal/provider/dsh/registration/registration.h"
#include "dravik2/internal/provider/grok/registration/registration.h"
#include "dravik2/internal/provider/omp/registration/registration.h"
#include "dravik2/internal/provider/opencode/registration/registration.h"
#include "dravik2/internal/provider/pi/registration/registration.h"

namespace dravik2::providerregistry {

namespace {

// Built on first use and never destroyed, so a task still running at exit
// can read it.
const std::vector<const Provider*>& List() {
  static const auto* list = new std::vector<const Provider*>{
      new provider::claude::registration::Provider(),
      new provider::codex::registration::Provider(),
      new provider::grok::registration::Provider(),
      new provider::opencode::registration::Provider(),
      new provider::pi::registration::Provider(),
      new provider::cursor::registration::Provider(),
      new provider::omp::registration::Provider(),
      new provider::dsh::registration::Provider(),
  };
  return *list;
}

template <class Declarer, class Record>
Record Declared(std::span<const Provider* const> list, std::string_view kind, Record (Declarer::*declare)() const) {
  const Declarer* d = providerapi::Implements<Declarer>(detail::Lookup(list, kind));
  return d == nullptr ? Record{} : (d->*declare)();
}

}  // namespace

namespace detail {

bool Interaction(std::span<const Provider* const> list, std::string_view kind,
                 providerapi::InteractionDeclaration* out) {
  const Provider* p = Lookup(list, kind);
  if (p == nullptr) return false;
  *out = Declared(list, kind, &providerapi::InteractionDeclarer::InteractionDeclaration);
  return true;
}

const Provider* Lookup(std::span<const Provider* const> list, std::string_view kind) {
  for (const Provider* p : list) {
    if (p->Kind() == kind) return p;
  }
  return nullptr;
}

providerapi::ControlDeclaration Control(std::span<const Provider* const> list, std::string_view kind) {
  return Declared(list, kind, &providerapi::ControlDeclarer::ControlDeclaration);
}

providerapi::IdentityDeclaration Identity(std::span<const Provider* const> list, std::string_view kind) {
  return Declared(list, kind, &providerapi::IdentityDeclarer::IdentityDeclaration);
}

providerapi::HookDeclaration Hook(std::span<const Provider* const> list, std::string_view kind) {
  return Declared(list, kind, &providerapi::HookDeclarer::HookDeclaration);
}

providerapi::SetupDeclaration Setup(std::span<const Provider* const> list, std::string_view kind) {
  return Declared(list, kind, &providerapi::SetupDeclarer::SetupDeclaration);
}

providerapi::ReadDeclaration Read(std::span<const Provider* const> list, std::string_view kind) {
  return Declared(list, kind, &providerapi::ReadDeclarer::ReadDeclaration);
}

}  // namespace detail

std::vector<const Provider*> All() { return List(); }
const Provider* Lookup(std::string_view kind) { return detail::Lookup(List(), kind); }
providerapi::ControlDeclaration Control(std::string_view kind) { return detail::Control(List(), kind); }
providerapi::IdentityDeclaration Identity(std::string_view kind) { return detail::Identity(List(), kind); }
providerapi::HookDeclaration Hook(std::string_view kind) { return detail::Hook(List(), kind); }
providerapi::SetupDeclaration Setup(std::string_view kind) { return detail::Setup(List(), kind); }
providerapi::ReadDeclaration Read(std::string_view kind) { return detail::Read(List(), kind); }

void InstallInteractionDeclarations() {
  api::v1::SetInteractionDeclarationLookup([](std::string_view kind, providerapi::InteractionDeclaration* out) {
    return detail::Interaction(List(), kind, out);
  });
}

}  // namespace dravik2::providerregistry
