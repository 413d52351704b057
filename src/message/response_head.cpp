#include "message/response_head.hpp"

#include "text/ascii.hpp"

namespace fanfetch::message {

bool client_uses(std::string_view name) {
  // The five names differ in length: one comparison at most.
  switch (name.size()) {
    case 8: return iequals(name, "Location");
    case 10: return iequals(name, "Connection");
    case 14: return iequals(name, "Content-Length");
    case 16: return iequals(name, "Content-Encoding");
    case 17: return iequals(name, "Transfer-Encoding");
    default: return false;
  }
}

}  // namespace fanfetch::message
