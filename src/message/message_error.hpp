#pragma once
// The texts of a response that breaks the client's limits, the same on HTTP/1.1 and HTTP/2
// (and for a proxy's answer to CONNECT), built in one place.

#include <cstddef>

#include "base/error.hpp"

namespace fanfetch::message {

/// The head (or, on HTTP/2, the decoded header list) is larger than `limit` bytes.
error head_too_large(std::size_t limit);

/// More 1xx responses came before the final one than the client accepts.
error too_many_interim_responses();

}  // namespace fanfetch::message
