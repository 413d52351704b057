/*
 * Decodes gzip input that may be cut anywhere, as a state machine that goes from header to deflate
 * data to trailer and back to header for a further member. decode() runs the states; header and
 * trailer bytes are gathered in member buffers across calls, while the engine inflates and
 * computes the CRCs. Bytes the engine took past the end of the deflate data wait in over_ and are
 * used before new input. The first error is kept in failure_ and ends decoding for good. finish(),
 * called after the last input, tells a clean end from a cut one.
 */
#include "codec/gzip_reader.hpp"

#include <algorithm>
#include <string>

#include "base/eof.hpp"

namespace fanfetch::codec {
namespace {

constexpr unsigned char id1 = 0x1f, id2 = 0x8b, method_deflate = 8;
// Bits of the header's fourth byte; each announces one optional part, and other bits are ignored.
constexpr std::uint8_t flag_hcrc = 1 << 1, flag_extra = 1 << 2, flag_name = 1 << 3,
                       flag_comment = 1 << 4;

// The texts of a faulty gzip stream, built here only.
error invalid_header() { return error("gzip: invalid header"); }
error invalid_checksum() { return error("gzip: invalid checksum"); }
error corrupt_input(std::uint64_t offset) {
  return error("flate: corrupt input before offset " + std::to_string(offset));
}
error out_of_memory() { return error("gzip: out of memory"); }

// Least significant byte first on any host: 01 02 00 00 gives 513. Widening before the shift keeps
// a high top byte out of a signed int's sign bit.
std::uint32_t load_le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

}  // namespace

gzip_reader::gzip_reader(std::unique_ptr<inflate_engine> engine) : engine_(std::move(engine)) {}

// Leaves over_begin_ and over_end_ alone, because bytes still held there may begin the next
// member.
void gzip_reader::start_member() {
  state_ = state::header;
  part_ = header_part::fixed;
  have_ = 0;
  extra_left_ = 0;
  flags_ = 0;
  header_crc_ = 0;
  trailer_have_ = 0;
}

result<void> gzip_reader::header_byte(unsigned char b) {
  // The header CRC covers every header byte before it, but not itself.
  if (part_ != header_part::hcrc) {
    const char c = static_cast<char>(b);
    header_crc_ = engine_->crc32(header_crc_, std::span<const char>(&c, 1));
  }
  header_part next = part_;
  switch (part_) {
    case header_part::fixed:
      fixed_[have_++] = b;
      if (have_ < fixed_.size()) return {};
      if (fixed_[0] != id1 || fixed_[1] != id2 || fixed_[2] != method_deflate) {
        return invalid_header();
      }
      flags_ = fixed_[3];
      next = header_part::extra_len;
      break;
    case header_part::extra_len:
      scratch_[have_++] = b;
      if (have_ < 2) return {};
      extra_left_ = std::uint32_t(scratch_[0]) | std::uint32_t(scratch_[1]) << 8;
      next = header_part::extra;
      break;
    case header_part::extra:
      // Cannot wrap: the loop below skips this part when the length is 0.
      --extra_left_;
      break;
    case header_part::name:
      if (b == 0) next = header_part::comment;
      break;
    case header_part::comment:
      if (b == 0) next = header_part::hcrc;
      break;
    case header_part::hcrc:
      scratch_[have_++] = b;
      if (have_ < 2) return {};
      if ((std::uint32_t(scratch_[0]) | std::uint32_t(scratch_[1]) << 8) !=
          (header_crc_ & 0xffff)) {
        return invalid_header();
      }
      next = header_part::done;
      break;
    case header_part::done:
      break;
  }
  // Skip the optional parts this header does not have.
  for (bool moved = true; moved;) {
    // With no flags set, one pass falls from extra_len through to done, so the last fixed byte
    // completes the header without waiting for another.
    moved = true;
    if (next == header_part::extra_len && !(flags_ & flag_extra)) {
      next = header_part::name;
    } else if (next == header_part::extra && extra_left_ == 0) {
      next = header_part::name;
    } else if (next == header_part::name && !(flags_ & flag_name)) {
      next = header_part::comment;
    } else if (next == header_part::comment && !(flags_ & flag_comment)) {
      next = header_part::hcrc;
    } else if (next == header_part::hcrc && !(flags_ & flag_hcrc)) {
      next = header_part::done;
    } else {
      moved = false;
    }
  }
  // have_ indexes both fixed_ and scratch_, so each part must start again from 0.
  if (next != part_) have_ = 0;
  part_ = next;
  return {};
}

// Returns only what was taken from `in`; bytes from over_ come earlier in the stream, go first and
// are not counted.
std::size_t gzip_reader::take_header_bytes(std::span<const char> in, std::optional<error>& err) {
  std::size_t used = 0;
  while (part_ != header_part::done) {
    unsigned char b;
    if (over_begin_ < over_end_) {
      b = static_cast<unsigned char>(over_[over_begin_++]);
    } else if (used < in.size()) {
      b = static_cast<unsigned char>(in[used++]);
    } else {
      return used;
    }
    if (auto took = header_byte(b); !took) {
      err = std::move(took).err();
      return used;
    }
  }
  return used;
}

std::size_t gzip_reader::take_trailer_bytes(std::span<const char> in, std::optional<error>& err) {
  std::size_t used = 0;
  // May span several calls: trailer_have_ keeps the progress, and the check runs only once the
  // trailer is full.
  while (trailer_have_ < trailer_.size()) {
    if (over_begin_ < over_end_) {
      trailer_[trailer_have_++] = static_cast<unsigned char>(over_[over_begin_++]);
    } else if (used < in.size()) {
      const std::size_t n = std::min(trailer_.size() - trailer_have_, in.size() - used);
      std::copy_n(reinterpret_cast<const unsigned char*>(in.data() + used), n,
                  trailer_.data() + trailer_have_);
      trailer_have_ += n;
      used += n;
    } else {
      return used;
    }
  }
  if (auto checked = check_trailer(); !checked) err = std::move(checked).err();
  return used;
}

result<void> gzip_reader::check_trailer() {
  if (load_le32(trailer_.data()) != crc_ || load_le32(trailer_.data() + 4) != size_) {
    return invalid_checksum();
  }
  return {};
}

result<gzip_reader::step> gzip_reader::decode(std::span<const char> in, std::span<char> out) {
  if (failure_) return *failure_;
  step s;
  std::optional<error> err;
  for (;;) {
    switch (state_) {
      case state::failed:
        return *failure_;

      case state::header: {
        if (over_begin_ == over_end_ && s.consumed == in.size()) return s;
        s.consumed += take_header_bytes(in.subspan(s.consumed), err);
        // A break leaves the switch for the failure code below it; paths without an error return
        // or continue.
        if (err) break;
        if (part_ != header_part::done) return s;  // the header continues in later input
        engine_->reset();
        crc_ = 0;
        size_ = 0;
        state_ = state::data;
        continue;
      }

      case state::data: {
        // With no room left, even a finished member's trailer waits until a later call brings
        // output space.
        if (s.produced == out.size()) return s;
        const auto r = engine_->inflate(in.subspan(s.consumed), out.subspan(s.produced));
        if (r.produced > 0) {
          crc_ = engine_->crc32(crc_, out.subspan(s.produced, r.produced));
          // The trailer stores the length modulo 2^32, so 32 bits are enough.
          size_ += static_cast<std::uint32_t>(r.produced);
        }
        s.consumed += r.consumed;
        s.produced += r.produced;
        if (r.status == inflate_status::corrupt) {
          err = corrupt_input(engine_->position());
          break;
        }
        if (r.status == inflate_status::no_memory) {
          err = out_of_memory();
          break;
        }
        if (r.status == inflate_status::stream_end) {
          over_begin_ = 0;
          // The trailer, and perhaps the next header, may already be partly inside the engine;
          // they are fetched here before `in` is read further.
          over_end_ = engine_->take_overread(over_);
          trailer_have_ = 0;
          state_ = state::trailer;
          continue;
        }
        if (r.consumed == 0 && r.produced == 0) return s;  // needs more input or more room
        continue;
      }

      case state::trailer: {
        s.consumed += take_trailer_bytes(in.subspan(s.consumed), err);
        if (err) break;
        if (trailer_have_ < trailer_.size()) return s;
        start_member();
        continue;
      }
    }
    // An error: it is reported at once unless decoded bytes go out first, in which case the
    // next call reports it.
    state_ = state::failed;
    failure_ = std::move(err);
    if (s.produced > 0) return s;
    return *failure_;
  }
}

result<void> gzip_reader::finish() const {
  if (failure_) return *failure_;
  // A single byte of a further header makes have_ 1, so stray bytes after a trailer are not a
  // clean end.
  if (state_ == state::header && part_ == header_part::fixed && have_ == 0 &&
      over_begin_ == over_end_) {
    return {};  // between members, or an empty stream
  }
  return unexpected_eof();
}

}  // namespace fanfetch::codec
