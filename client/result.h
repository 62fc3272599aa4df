// Errors as values: every operation that can fail returns Result<T> or Status.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace nv {

struct Error {
  std::string text;
};

inline Error makeError(std::string text) { return Error{std::move(text)}; }

// Adds context the way the system words it: prefix + inner text
// ("ws dial: " + "connection refused").
inline Error wrapError(std::string_view prefix, const Error& inner) {
  // No separator is added, so the prefix brings its own ": ".
  return Error{std::string(prefix) + inner.text};
}

// Holds exactly one of a value (index 0) or an Error (index 1). Both constructors are implicit, so
// a function can return a T or an Error directly.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // On an error, value(), operator* and operator-> make std::get throw std::bad_variant_access,
  // and so does error() on a value.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // The rvalue overload moves the value out, as in std::move(r).value().
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Keeps only an optional Error; a default-constructed Result, or a `return {}`, means success.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  // Only valid when ok() is false, since it dereferences the optional.
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace nv
