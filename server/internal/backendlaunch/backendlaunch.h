// Launching of the session backends: the error of a backend that could not
// be made live.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "server/internal/transport/events.h"

namespace corvanta::backendlaunch {

inline const base::Error& ErrUnavailable = base::Sentinel("session backend unavailable");

// The launch failures of the session backends; reads and matches
// ErrUnavailable.
class UnavailableError : public base::ErrorNode {
 public:
  explicit UnavailableError(std::vector<transport::SessionBackendFailureDTO> failures)
      : Failures(std::move(failures)) {}
  std::string Message() const override { return ErrUnavailable.Message(); }
  std::vector<base::Error> Causes() const override { return {ErrUnavailable}; }

  std::vector<transport::SessionBackendFailureDTO> Failures;
};

}  // namespace corvanta::backendlaunch
