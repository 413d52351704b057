#pragma once
// The settings of the client's HTTP/2 connections: windows, limits, waits and retries.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "h2/window_tuner.hpp"
#include "message/limits.hpp"

namespace fanfetch::h2 {

struct settings {
  // Per-stream receive window, sent as SETTINGS_INITIAL_WINDOW_SIZE: the most a stream buffers
  // while its task neither waits for the answer nor reads it. Once its request is out and its
  // task waits or reads, its window follows the connection's.
  std::uint32_t stream_window = 1u << 20;
  // Connection receive window at the start.
  std::uint32_t connection_window = 16u << 20;
  // Ceilings of the windows (see h2/window_tuner.hpp): a stream whose task reads follows the
  // connection window up to max_stream_window, the connection grows on a long link up to
  // max_connection_window; these bound what a connection ever buffers. Set equal to the start
  // values, the windows stay fixed.
  std::uint32_t max_stream_window = 128u << 20;
  std::uint32_t max_connection_window = 128u << 20;
  // The fastest link the windows are sized for, in bytes per second (1 GB/s): a window grows to
  // at most twice this rate times the round trip, so on loopback the windows never grow.
  double max_link_rate = 1e9;
  // Shared by every connection made with (copies of) these settings: their windows' growth
  // beyond connection_window, all together. None: each connection up to its ceiling.
  std::shared_ptr<window_budget> budget = std::make_shared<window_budget>(256u << 20);
  // Limit on one response head (names + values + 32 per field, as HPACK counts them), also
  // sent as SETTINGS_MAX_HEADER_LIST_SIZE.
  std::size_t max_head_bytes = message::max_head_bytes;
  // Received DATA the connection holds for its tasks before it stops reading the socket, as
  // long as none of them waits for bytes: tasks that lag behind a fast link then leave the
  // rest in TCP's buffers, not in ours, however large the windows have grown. The reader
  // resumes at half of it; as fast as a larger one, with a lower peak (bench/README.md, "Why
  // these constants").
  std::size_t read_ahead = 1u << 20;
  // Requests a new connection sends before the server's first SETTINGS tell its concurrency
  // limit: they go out with our preface, saving a round trip per new connection. 100 is the
  // least that servers commonly announce; a server that announces less refuses the excess
  // (REFUSED_STREAM), and those requests are sent again under its limit. The rest wait in the
  // connection for the server's SETTINGS.
  std::uint32_t early_streams = 100;
  // How long connection::open() waits for the server's first SETTINGS before it lets requests
  // out anyway: as long as the TLS handshake before it may take. (connection::start() does not
  // wait.)
  std::chrono::milliseconds settings_wait{10000};
  // A request the server provably did not process is sent again; these many tries at most
  // that the server refused (a connection rotated after serving others costs no try), with a
  // pause before each try after the third that starts at retry_pause and doubles.
  int max_tries = 10;
  std::chrono::milliseconds retry_pause{10};
};

}  // namespace fanfetch::h2
