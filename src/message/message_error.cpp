/*
 * Returns each error as a value; the limit is only printed here, not compared with any size.
 */
#include "message/message_error.hpp"

#include <string>

namespace fanfetch::message {

error head_too_large(std::size_t limit) {
  return error("http: server response headers exceeded " + std::to_string(limit) +
               " bytes; aborted");
}

error too_many_interim_responses() { return error("http: too many 1xx informational responses"); }

}  // namespace fanfetch::message
