// The one list of the agent registrations, in the descriptor table's order.
// Everything else reaches a provider through it, by agent kind. The list is
// built once and never changes; the providers carry no state.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "dravik2/providerapi/providerapi.h"

namespace dravik2::providerregistry {

using providerapi::Provider;

// A fresh copy of the list.
std::vector<const Provider*> All();
// The first provider whose kind equals `kind` byte for byte; null when none.
const Provider* Lookup(std::string_view kind);

// The declaration of the provider of `kind`; the zero record when there is
// no such provider or it does not declare one.
providerapi::ControlDeclaration Control(std::string_view kind);
providerapi::IdentityDeclaration Identity(std::string_view kind);
providerapi::HookDeclaration Hook(std::string_view kind);
providerapi::SetupDeclaration Setup(std::string_view kind);
providerapi::ReadDeclaration Read(std::string_view kind);
// Makes the registry the source of the interaction declarations that the
// pending interaction records read (once, at the bridge's start-up).
void InstallInteractionDeclarations();

namespace detail {

// The same lookups over any list.
const Provider* Lookup(std::span<const Provider* const> list, std::string_view kind);
providerapi::ControlDeclaration Control(std::span<const Provider* const> list, std::string_view kind);
providerapi::IdentityDeclaration Identity(std::span<const Provider* const> list, std::string_view kind);
providerapi::HookDeclaration Hook(std::span<const Provider* const> list, std::string_view kind);
providerapi::SetupDeclaration Setup(std::span<const Provider* const> list, std::string_view kind);
providerapi::ReadDeclaration Read(std::span<const Provider* const> list, std::string_view kind);
// False when no provider has the kind; the zero declaration when it declares none.
bool Interaction(std::span<const Provider* const> list, std::string_view kind,
                 providerapi::InteractionDeclaration* out);

}  // namespace detail
}  // namespace dravik2::providerregistry
