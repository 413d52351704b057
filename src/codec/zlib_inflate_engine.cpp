// Raw deflate over zlib: inflateInit2 with -15 window bits (no wrapper, 32 KiB window).
// zlib pulls input one byte at a time as its bit buffer needs it and gives back whole unused
// bytes at the end of a stream, so `consumed` at stream_end is exact and nothing is overread.

#include <zlib.h>

#include <algorithm>
#include <limits>

#include "codec/inflate_engine.hpp"

namespace fanfetch::codec {
namespace {

// zlib counts in uInt; longer spans are handled over several calls.
constexpr std::size_t max_chunk = std::numeric_limits<uInt>::max();

class zlib_inflate_engine final : public inflate_engine {
 public:
  zlib_inflate_engine() { init_ok_ = inflateInit2(&z_, -MAX_WBITS) == Z_OK; }
  ~zlib_inflate_engine() override {
    if (init_ok_) inflateEnd(&z_);
  }
  zlib_inflate_engine(const zlib_inflate_engine&) = delete;
  zlib_inflate_engine& operator=(const zlib_inflate_engine&) = delete;

  void reset() override {
    if (init_ok_) inflateReset(&z_);
  }

  inflate_step inflate(std::span<const char> in, std::span<char> out) override {
    if (!init_ok_) return {0, 0, inflate_status::no_memory};
    // zlib refuses a null output pointer even when there is no room.
    static unsigned char no_room;
    const std::size_t in_n = std::min(in.size(), max_chunk);
    const std::size_t out_n = std::min(out.size(), max_chunk);
    z_.next_in = in_n ? reinterpret_cast<Bytef*>(const_cast<char*>(in.data())) : nullptr;
    z_.avail_in = static_cast<uInt>(in_n);
    z_.next_out = out_n ? reinterpret_cast<Bytef*>(out.data()) : &no_room;
    z_.avail_out = static_cast<uInt>(out_n);

    const int rc = ::inflate(&z_, Z_NO_FLUSH);
    inflate_step s{in_n - z_.avail_in, out_n - z_.avail_out, inflate_status::ok};
    switch (rc) {
      case Z_OK:
      case Z_BUF_ERROR:  // no progress possible: not an error in a stream
        break;
      case Z_STREAM_END:
        s.status = inflate_status::stream_end;
        break;
      case Z_MEM_ERROR:
        s.status = inflate_status::no_memory;
        break;
      default:  // Z_DATA_ERROR; Z_NEED_DICT and Z_STREAM_ERROR cannot occur on raw data
        s.status = inflate_status::corrupt;
        break;
    }
    return s;
  }

  std::size_t take_overread(std::span<char, max_overread>) override { return 0; }

  std::uint64_t position() const override { return z_.total_in; }

  std::uint32_t crc32(std::uint32_t crc, std::span<const char> data) const override {
    const auto* p = reinterpret_cast<const Bytef*>(data.data());
    std::size_t n = data.size();
    uLong c = crc;
    while (n > 0) {
      const std::size_t k = std::min(n, max_chunk);
      c = ::crc32(c, p, static_cast<uInt>(k));
      p += k;
      n -= k;
    }
    return static_cast<std::uint32_t>(c);
  }

 private:
  z_stream z_{};
  bool init_ok_ = false;
};

}  // namespace

std::unique_ptr<inflate_engine> make_zlib_inflate_engine() {
  return std::make_unique<zlib_inflate_engine>();
}

#if !(defined(FANFETCH_HAVE_ISAL) && FANFETCH_HAVE_ISAL)
std::unique_ptr<inflate_engine> make_inflate_engine() { return make_zlib_inflate_engine(); }
#endif

}  // namespace fanfetch::codec
