// TLS inside another stream (the tunnel through a proxy reached over TLS) when that stream
// breaks during the handshake: the failure is told in the inner stream's own words, and a
// failed write reads as a write, not as a read.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>
#include <chrono>

#include "net/tcp_stream.hpp"
#include "platform_texts.hpp"
#include "test_stream.hpp"
#include "tls/handshake.hpp"

namespace fanfetch::tls {
namespace {

struct inner_case {
  const char* name;
  bool fail_writes;  // otherwise the reads fail
  const char* op;  // the call the text names
  std::string (*cause)();
};

class tls_inside_a_breaking_stream : public ::testing::TestWithParam<inner_case> {};

TEST_P(tls_inside_a_breaking_stream, names_the_failed_operation) {
  const auto& c = GetParam();
  asio::io_context ioc;
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ioc);
  client.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket peer = acceptor.accept();  // takes what is written, answers nothing

  auto inner =
      std::make_unique<testing::test_stream>(std::make_unique<net::tcp_stream>(std::move(client)));
  auto fail = inner->controls();
  (c.fail_writes ? fail->fail_writes : fail->fail_reads) = asio::error::connection_reset;
  context ctx({"http/1.1"});
  auto done =
      asio::co_spawn(ioc, handshake(ctx, std::move(inner), "origin.test", std::chrono::seconds(10)),
                     asio::use_future);
  ioc.run();
  auto got = done.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(fanfetch::test::is_loopback_failure(got.err().text, c.op, c.cause()))
      << got.err().text;
}

INSTANTIATE_TEST_SUITE_P(
    table, tls_inside_a_breaking_stream,
    ::testing::Values(
        inner_case{"write", true, "write", fanfetch::test::write_reset_cause},
        inner_case{"read", false, "read", fanfetch::test::reset_cause}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fanfetch::tls
