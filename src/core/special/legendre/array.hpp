// One angular function over three broadcast arrays (degrees, orders, complex
// arguments), with the residual that maps argument tangents forward and value
// cotangents back. Degrees and orders are labels: no derivatives.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "core/special/legendre/angular.hpp"

namespace quorix_core::special::legendre {

inline constexpr const char* kAngularLengths = "angular arrays must have equal lengths or scalar inputs";
inline constexpr const char* kAngularTangent = "angular tangent must be finite and broadcast to output";
inline constexpr const char* kAngularCotangent = "angular cotangent must be finite and match output";
// Arrays of at least this many elements are evaluated on the worker pool.
inline constexpr std::uint64_t kAngularParallelThreshold = 1024;

class AngularResidual {
 public:
  // Checks the broadcast lengths only: n = 0 when any array is empty, else the
  // longest length, and every array has length 1 or n.
  static Result<AngularResidual> create(std::vector<double> degrees, std::vector<double> orders,
                                        std::vector<cplx> arguments, AngularFunction function);

  std::uint64_t length() const noexcept { return length_; }
  AngularFunction function() const noexcept { return function_; }
  const std::vector<double>& degrees() const noexcept { return degrees_; }
  const std::vector<double>& orders() const noexcept { return orders_; }
  const std::vector<cplx>& arguments() const noexcept { return arguments_; }

  // The value of element i (angular_value of its broadcast entries).
  Result<cplx> value(std::uint64_t i) const;
  // df/dx of element i, validated as the value is.
  Result<cplx> argument_derivative(std::uint64_t i) const;
  // f'(x_i) t_i for a tangent of length 1 or n.
  Result<std::vector<cplx>> pushforward(std::span<const cplx> tangent) const;
  // conj(f'(x_i)) g_i for a cotangent of length n; summed in index order into
  // one value when the arguments are one shared entry.
  Result<std::vector<cplx>> pullback(std::span<const cplx> cotangent) const;

 private:
  AngularResidual(std::vector<double> degrees, std::vector<double> orders, std::vector<cplx> arguments,
                  std::uint64_t length, AngularFunction function)
      : degrees_(std::move(degrees)),
        orders_(std::move(orders)),
        arguments_(std::move(arguments)),
        length_(length),
        function_(function) {}

  std::vector<double> degrees_;
  std::vector<double> orders_;
  std::vector<cplx> arguments_;
  std::uint64_t length_;
  AngularFunction function_;
};

struct AngularArray {
  std::vector<cplx> values;
  AngularResidual residual;
};

// Values of every element, serially below 1024 elements or with fewer than
// two threads, otherwise on the worker pool; identical either way.
Result<AngularArray> angular_array(std::vector<double> degrees, std::vector<double> orders,
                                   std::vector<cplx> arguments, AngularFunction function);

}  // namespace quorix_core::special::legendre
