// The one error type of the core: a one-byte tag with a payload. Its display
// text is what Python users finally read.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace quorix_core {

enum class ErrorTag : std::uint8_t {
  InvalidInput = 0,
  NotDifferentiable = 1,
  SpecialFunction = 2,
  NonFinite = 3,
  NotConverged = 4,
  Singular = 5,
  OutOfMemory = 6,
};

enum class NotDifferentiableKind : std::uint8_t {
  ChiralityAtZeroContrast = 0,
  InvalidSingularValueCotangent = 1,
  UnresolvedSingularValueWeight = 2,
  RepeatedSingularValues = 3,
};

class Error {
 public:
  static Error invalid_input(std::string message) { return {ErrorTag::InvalidInput, std::move(message)}; }
  static Error special_function(std::string message) { return {ErrorTag::SpecialFunction, std::move(message)}; }
  static Error non_finite(std::string message) { return {ErrorTag::NonFinite, std::move(message)}; }
  static Error not_converged(std::string message) { return {ErrorTag::NotConverged, std::move(message)}; }
  static Error out_of_memory_message(std::string message) { return {ErrorTag::OutOfMemory, std::move(message)}; }
  static Error singular() { return {ErrorTag::Singular, {}}; }
  static Error not_differentiable(NotDifferentiableKind kind) {
    Error e{ErrorTag::NotDifferentiable, {}};
    e.kind_ = kind;
    return e;
  }
  // OutOfMemory for a request of count elements of element_size bytes:
  // "cannot allocate N bytes", or "cannot allocate more than 2^64-1 bytes"
  // when the byte count does not fit in 64 bits.
  static Error out_of_memory(std::uint64_t count, std::uint64_t element_size);

  ErrorTag tag() const noexcept { return tag_; }
  NotDifferentiableKind kind() const noexcept { return kind_; }
  // The stored message (empty for Singular and NotDifferentiable).
  const std::string& message() const noexcept { return message_; }
  // The user-facing text: the message, with the special-function prefix or
  // the fixed sentences of the payload-free variants.
  std::string display() const;

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  // Errors move from producer to consumer; an explicit copy exists for the
  // few places (tests, cached failures) that need one.
  Error clone() const { return *this; }

 private:
  Error(ErrorTag tag, std::string message) : tag_(tag), message_(std::move(message)) {}
  Error(const Error&) = default;
  Error& operator=(const Error&) = default;

  ErrorTag tag_;
  NotDifferentiableKind kind_ = NotDifferentiableKind::ChiralityAtZeroContrast;
  std::string message_;
};

inline constexpr const char* kSpecialFunctionPrefix = "special-function evaluation failed: ";
inline constexpr const char* kInvalidState = "invalid native derivative state";

// A broken internal invariant (what would otherwise be a crash). Never crosses
// an extern "C" boundary: entry points catch it and report an error.
class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void internal_error(const char* what);

}  // namespace quorix_core
