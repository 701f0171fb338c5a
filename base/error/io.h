// Sentinels of byte streams, shared by every stream so that callers compare
// one value: the end of a stream, a stream that ended inside a unit, and a
// read or write on a closed in-process pipe.
#pragma once

#include "base/error/error.h"

namespace base {

inline const Error& ErrEOF = Sentinel("EOF");
inline const Error& ErrUnexpectedEOF = Sentinel("unexpected EOF");
inline const Error& ErrClosedPipe = Sentinel("io: read/write on closed pipe");

}  // namespace base
