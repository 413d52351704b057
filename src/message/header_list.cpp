/*
 * Keeps fields in the order added. add appends the text and records where it ends; operator[]
 * turns those offsets back into views, and iteration, find and erase all read through it.
 */
#include "message/header_list.hpp"

#include "text/ascii.hpp"

namespace fanfetch::message {

header_list::header_list(std::initializer_list<header_field> fields) {
  for (const auto& f : fields) add(f.name, f.value);
}

void header_list::add(std::string_view name, std::string_view value) {
  bytes_.append(name);
  const auto name_end = static_cast<std::uint32_t>(bytes_.size());
  bytes_.append(value);
  entries_.push_back(entry{name_end, static_cast<std::uint32_t>(bytes_.size())});
}

void header_list::reserve(std::size_t fields, std::size_t bytes) {
  entries_.reserve(entries_.size() + fields);
  bytes_.reserve(bytes_.size() + bytes);
}

void header_list::erase(std::string_view name) {
  // Offsets are cumulative, so the kept fields are added afresh instead of cutting bytes out and
  // shifting every later entry.
  header_list kept;
  for (const auto f : *this) {
    if (!iequals(f.name, name)) kept.add(f.name, f.value);
  }
  *this = std::move(kept);
}

void header_list::clear() {
  bytes_.clear();
  entries_.clear();
}

header_field header_list::operator[](std::size_t i) const {
  // After Location "/a" and Connection "close" the entries are {8, 10} and {20, 25}: field 1
  // begins at 10.
  const std::size_t begin = i == 0 ? 0 : entries_[i - 1].value_end;
  const entry& e = entries_[i];
  const std::string_view all(bytes_);
  return {all.substr(begin, e.name_end - begin), all.substr(e.name_end, e.value_end - e.name_end)};
}

std::optional<std::string_view> header_list::find(std::string_view name) const {
  for (const auto f : *this) {
    if (iequals(f.name, name)) return f.value;
  }
  return std::nullopt;
}

}  // namespace fanfetch::message
