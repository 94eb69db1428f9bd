/*
 * Builds out-of-memory errors from a requested element count and element size, turns any Error
 * into the text users read, and throws InternalError for broken invariants.
 */
#include "core/error.hpp"

namespace quorix_core {

Error Error::out_of_memory(std::uint64_t count, std::uint64_t element_size) {
  std::uint64_t bytes = 0;
  // The byte count is multiplied with overflow detection: 4 elements of 16 bytes give "cannot
  // allocate 64 bytes", while a product that does not fit in 64 bits gets the fixed upper-bound
  // message instead.
  if (__builtin_mul_overflow(count, element_size, &bytes)) {
    return out_of_memory_message("cannot allocate more than 18446744073709551615 bytes");
  }
  return out_of_memory_message("cannot allocate " + std::to_string(bytes) + " bytes");
}

std::string Error::display() const {
  switch (tag_) {
    case ErrorTag::SpecialFunction:
      return kSpecialFunctionPrefix + message_;
    case ErrorTag::Singular:
      return "singular linear system";
    case ErrorTag::NotDifferentiable:
      switch (kind_) {
        case NotDifferentiableKind::ChiralityAtZeroContrast:
          return "chirality is not differentiable at zero contrast";
        case NotDifferentiableKind::InvalidSingularValueCotangent:
          return "invalid singular-value cotangent";
        case NotDifferentiableKind::UnresolvedSingularValueWeight:
          return "nonzero singular-value weight at zero or below numerical resolution is not supported";
        case NotDifferentiableKind::RepeatedSingularValues:
          return "repeated singular values require equal cotangent weights";
      }
      // A kind outside the four listed yields empty text.
      return {};
    default:
      // InvalidInput, NonFinite, NotConverged and OutOfMemory show their stored message unchanged.
      return message_;
  }
}

void internal_error(const char* what) { throw InternalError(what); }

}  // namespace quorix_core
