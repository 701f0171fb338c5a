// Error values of the end-to-end gateway, compared by identity.
#pragma once

#include "base/error/error.h"

namespace corvanta::relayagent::e2egateway {

// Every refusal of a handshake ("%w: %v" keeps a cause's text beside it).
inline const base::Error& ErrInvalidHandshake = base::Sentinel("invalid_handshake");
// A budget refused buffering or work; the phone sees it as a close with 1013.
inline const base::Error& ErrBackpressure = base::Sentinel("backpressure");
// An inbound frame that does not travel client-to-server.
inline const base::Error& ErrInvalidDirection = base::Sentinel("invalid_direction");
// A logical WebSocket message of an unknown message type: "invalid_logical_container:
// unknown ws message type", which matches the codec's "invalid_logical_container" too.
extern const base::Error& ErrUnknownWSMessageType;

}  // namespace corvanta::relayagent::e2egateway
