#pragma once

#include <memory>

#include "http/body.hpp"
#include "http1/head_parser.hpp"
#include "url/url.hpp"

namespace fanfetch::http {

struct response {
  int status = 0;
  http1::response_head head;
  std::unique_ptr<::fanfetch::http::body> body;
};

}  // namespace fanfetch::http
