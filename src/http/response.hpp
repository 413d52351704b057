/*
 * Couples a status and head with the body stream, which the response alone owns.
 */
#pragma once

#include <memory>

#include "message/body.hpp"
#include "http1/head_parser.hpp"
#include "url/url.hpp"

namespace fanfetch::http {

struct response {
  int status = 0;
  message::response_head head;
  std::unique_ptr<::fanfetch::message::body> body;
};

}  // namespace fanfetch::http
