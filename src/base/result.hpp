#pragma once
// A value or an error, never both: the return type of every fallible operation. An operation
// that gives no value returns result<void>, a success or an error.

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "base/error.hpp"

namespace fanfetch {

template <class T>
class [[nodiscard]] result {
 public:
  /// An empty error; exists only because coroutine plumbing default-constructs results.
  result() : v_(std::in_place_index<1>) {}
  result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  result(error err) : v_(std::in_place_index<1>, std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  error& err() & {
    assert(!ok());
    return std::get<1>(v_);
  }
  error&& err() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }
  const error& err() const& {
    assert(!ok());
    return std::get<1>(v_);
  }

 private:
  std::variant<T, error> v_;
};

/// The outcome of an operation that gives no value: success, or the error it failed with.
/// A default-constructed result is a success, so `return {};` (in a coroutine,
/// `co_return result<void>{};`) reports that the operation went through.
template <>
class [[nodiscard]] result<void> {
 public:
  result() = default;
  result(error err) : err_(std::move(err)) {}

  bool ok() const { return !err_; }
  explicit operator bool() const { return ok(); }

  error& err() & {
    assert(!ok());
    return *err_;
  }
  error&& err() && {
    assert(!ok());
    return *std::move(err_);
  }
  const error& err() const& {
    assert(!ok());
    return *err_;
  }

 private:
  std::optional<error> err_;
};

}  // namespace fanfetch
