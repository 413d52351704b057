#pragma once
// The header fields of a response head, stored compactly: every name and value back to back in
// one string, and per field only where its name and its value end. A head of a million tiny
// fields then costs its own bytes plus 8 per field, not two strings (64 bytes or more) per field.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fanfetch::message {

struct header_field {
  std::string_view name;   // as received
  std::string_view value;  // as stored by whoever added it (the head parser trims it)
};

class header_list {
  struct entry {
    std::uint32_t name_end;   // offset in bytes_ where the name ends and the value begins
    std::uint32_t value_end;  // where the value ends and the next field's name begins
  };

 public:
  class iterator {
   public:
    using value_type = header_field;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const header_list* list, std::size_t i) : list_(list), i_(i) {}
    header_field operator*() const { return (*list_)[i_]; }
    iterator& operator++() {
      ++i_;
      return *this;
    }
    iterator operator++(int) {
      iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const iterator& o) const { return i_ == o.i_; }

   private:
    const header_list* list_ = nullptr;
    std::size_t i_ = 0;
  };

  header_list() = default;
  header_list(std::initializer_list<header_field> fields);

  /// Appends a field. The list holds at most 4 GiB of names and values (heads are limited far
  /// below that).
  void add(std::string_view name, std::string_view value);
  /// Sets aside room for `fields` more fields with `bytes` more bytes of names and values, so
  /// that a caller who knows the sizes can fill the list without regrowing it.
  void reserve(std::size_t fields, std::size_t bytes);
  /// Removes every field with this name (ASCII letter case ignored).
  void erase(std::string_view name);
  void clear();

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  header_field operator[](std::size_t i) const;
  iterator begin() const { return {this, 0}; }
  iterator end() const { return {this, entries_.size()}; }

  /// The value of the first field with this name (ASCII letter case ignored); nullopt when
  /// there is none. The view is valid until the list changes.
  std::optional<std::string_view> find(std::string_view name) const;

 private:
  std::string bytes_;
  std::vector<entry> entries_;
};

}  // namespace fanfetch::message
