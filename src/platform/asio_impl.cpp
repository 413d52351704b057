// The one translation unit that compiles Asio's non-inline parts (separate compilation),
// so that the rest of the code base only parses its headers.
#include <asio/impl/src.hpp>
