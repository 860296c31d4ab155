// Result<T>: a value, or an Error: one complete English sentence saying what failed and why,
// with the kind of failure for the few callers that recover from some kinds in their own way.
// Shaped after std::expected (which clang 14 with libstdc++ 12 lacks) so that a later
// switch is mechanical: has_value(), value(), error(), operator*, operator->.
#pragma once

#include <cassert>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace velmora {

// What a caller may do about a failure beyond showing its text. Most failures are `other`,
// and their text alone says what happened (the text may quote a peer's words, so it is never
// searched for the kind). A kind some caller acts on is declared by the part of the system
// that produces it, as one constant there:
//   inline constexpr ErrorKind::Name kRejected{"rejected"};
// A kind is that constant's identity, so kinds declared in different places never clash and
// this kit knows none of them.
class ErrorKind {
 public:
  struct Name {
    const char* text;
  };
  static const ErrorKind other;

  constexpr ErrorKind() = default;
  // Implicit: a kind's constant stands wherever the kind is asked for.
  constexpr ErrorKind(const Name& name) : name_(&name) {}

  const char* name() const { return name_ ? name_->text : "other"; }
  friend constexpr bool operator==(ErrorKind, ErrorKind) = default;

 private:
  const Name* name_ = nullptr;
};

inline constexpr ErrorKind ErrorKind::other{};

// The error side of a Result: built with fail("...") or fail(kind, "...") and convertible
// to any Result<T>.
struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string text;
};

inline Error fail(std::string text) { return Error{ErrorKind::other, std::move(text)}; }
inline Error fail(ErrorKind kind, std::string text) { return Error{kind, std::move(text)}; }

template <class T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error failure) : state_(std::in_place_index<1>, std::move(failure)) {}
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
           !std::is_same_v<std::decay_t<U>, Error>) Result(U&& value)
      : state_(std::in_place_index<0>, T(std::forward<U>(value))) {}

  bool has_value() const { return state_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The failure's text.
  const std::string& error() const& { return failure().text; }
  std::string&& error() && { return std::move(std::move(*this).failure().text); }
  ErrorKind error_kind() const { return failure().kind; }
  // The whole failure, kind and text: what a caller passes on unchanged.
  const Error& failure() const& {
    assert(!has_value());
    return std::get<1>(state_);
  }
  Error&& failure() && {
    assert(!has_value());
    return std::get<1>(std::move(state_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error failure) : error_(std::move(failure)), failed_(true) {}

  bool has_value() const { return !failed_; }
  explicit operator bool() const { return has_value(); }
  const std::string& error() const& { return failure().text; }
  std::string&& error() && { return std::move(std::move(*this).failure().text); }
  ErrorKind error_kind() const { return failure().kind; }
  const Error& failure() const& {
    assert(failed_);
    return error_;
  }
  Error&& failure() && {
    assert(failed_);
    return std::move(error_);
  }

 private:
  Error error_;
  bool failed_ = false;
};

using Status = Result<void>;

}  // namespace velmora
