#pragma once
// The two texts of a peer that closed its connection, shared by every protocol layer: "EOF"
// where an answer could have begun, "unexpected EOF" inside something whose end had been
// announced (a body, a head, a frame, a proxy's reply).

#include "base/error.hpp"

namespace fanfetch {

inline error eof(error_kind kind = error_kind::other) { return error("EOF", kind); }

inline error unexpected_eof() { return error("unexpected EOF", error_kind::unexpected_eof); }

}  // namespace fanfetch
