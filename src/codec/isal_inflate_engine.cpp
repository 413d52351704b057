// Raw deflate over ISA-L igzip (crc_flag ISAL_DEFLATE: no wrapper, no checksum; 32 KiB
// history), with ISA-L's carry-less-multiply CRC-32 for the gzip member check.
//
// igzip reads input eight bytes at a time into a 64-bit bit buffer and does not give unread
// bytes back when the final block ends: those bytes (the start of the gzip trailer) are
// recovered from the bit buffer by take_overread(). When it finds corrupt data it has usually
// decoded a little ahead, so position() is a few bytes past the first faulty byte.
//
// igzip is laxer than zlib about corrupt data. It judges a dynamic block header only once it
// has all of it (input that ends inside a corrupt header looks to it like input that has not
// ended yet), and does not check that a block's Huffman codes are complete, so some streams
// that zlib rejects decode further here, to the end if the gzip checksum matches. Yet some
// corrupt block headers it rejects sooner than zlib, which, when the input ends there, is still
// reading them. And in its fast path it copies a match whose distance reaches back before the
// start of the output (from its own buffer) before it reports the distance invalid.

#if defined(FANFETCH_HAVE_ISAL) && FANFETCH_HAVE_ISAL

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>
#include <limits>

#include "codec/inflate_engine.hpp"

namespace fanfetch::codec {
namespace {

constexpr std::size_t max_chunk = std::numeric_limits<std::uint32_t>::max();

class isal_inflate_engine final : public inflate_engine {
 public:
  // The state holds igzip's decode tables and a 64 KiB output staging buffer (about 85 KiB in
  // all); it is allocated once per stream of members and never grows. It starts zeroed: a
  // match that reaches back too far is copied from that buffer (see above), which would
  // otherwise put whatever the heap held there into the body.
  isal_inflate_engine() : st_(new inflate_state()) {
    isal_inflate_init(st_.get());
    configure();
  }

  void reset() override {
    isal_inflate_reset(st_.get());
    configure();
    taken_ = 0;
  }

  inflate_step inflate(std::span<const char> in, std::span<char> out) override {
    const std::size_t in_n = std::min(in.size(), max_chunk);
    const std::size_t out_n = std::min(out.size(), max_chunk);
    st_->next_in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(in.data()));
    st_->avail_in = static_cast<std::uint32_t>(in_n);
    st_->next_out = reinterpret_cast<std::uint8_t*>(out.data());
    st_->avail_out = static_cast<std::uint32_t>(out_n);

    const std::uint8_t* const in_start = st_->next_in;
    const std::uint8_t* const out_start = st_->next_out;
    const int rc = isal_inflate(st_.get());
    // Counted from the pointers, not from avail_in: when igzip stops at corrupt data its
    // avail_in can be left wrapped below zero, which would report more input taken than was
    // offered (and send the caller past the end of its buffer).
    inflate_step s{advanced(in_start, st_->next_in, in_n), advanced(out_start, st_->next_out, out_n),
                   inflate_status::ok};
    taken_ += s.consumed;
    if (rc < 0) {
      // ISAL_INVALID_BLOCK, _SYMBOL, _LOOKBACK; the wrapper and dictionary errors cannot occur
      // on raw data.
      s.status = inflate_status::corrupt;
    } else if (st_->block_state == ISAL_BLOCK_FINISH) {
      s.status = inflate_status::stream_end;
    }
    return s;
  }

  std::size_t take_overread(std::span<char, max_overread> dst) override {
    // Bits are consumed from the low end; the low read_in_length % 8 bits are what is left of
    // the last byte of deflate data (padding), whole bytes above it follow in stream order.
    const int len = std::max(st_->read_in_length, 0);
    std::uint64_t bits = st_->read_in >> (len % 8);
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len) / 8, dst.size());
    for (std::size_t i = 0; i < n; ++i) {
      dst[i] = static_cast<char>(bits & 0xff);
      bits >>= 8;
    }
    st_->read_in = 0;
    st_->read_in_length = 0;
    return n;
  }

  std::uint64_t position() const override {
    const auto held = static_cast<std::uint64_t>(std::max(st_->read_in_length, 0) / 8);
    return taken_ > held ? taken_ - held : 0;
  }

  std::uint32_t crc32(std::uint32_t crc, std::span<const char> data) const override {
    return crc32_gzip_refl(crc, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }

 private:
  static std::size_t advanced(const std::uint8_t* from, const std::uint8_t* to, std::size_t limit) {
    return to > from ? std::min(static_cast<std::size_t>(to - from), limit) : 0;
  }

  void configure() {
    st_->crc_flag = ISAL_DEFLATE;
    st_->hist_bits = 15;
  }

  std::unique_ptr<inflate_state> st_;
  std::uint64_t taken_ = 0;  // input bytes of this stream handed to igzip and taken
};

}  // namespace

std::unique_ptr<inflate_engine> make_isal_inflate_engine() {
  return std::make_unique<isal_inflate_engine>();
}

std::unique_ptr<inflate_engine> make_inflate_engine() { return make_isal_inflate_engine(); }

}  // namespace fanfetch::codec

#endif  // FANFETCH_HAVE_ISAL
