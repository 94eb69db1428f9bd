// One Bessel or Hankel function over broadcast arrays of orders and
// arguments, with a residual that maps argument tangents forward and value
// cotangents back. Orders are labels: no derivatives.
//
// Broadcasting: each array has length 1 (its value serves every element) or
// the output length n (0 when either array is empty, else the longer length).
// Elements are independent calls of bessel(); they run serially on the
// calling thread below 64 elements or with a thread budget below 2, else on
// the worker pool, and come back (and cotangents are summed) in index order,
// so results do not depend on the thread count.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"
#include "core/special/bessel/kind.hpp"

namespace quorix_core::special::bessel {

inline constexpr std::uint64_t kBesselParallelThreshold = 64;

inline constexpr const char* kBesselLengths =
    "Bessel arrays must have equal lengths or scalar inputs, and derivative 0 or 1";
inline constexpr const char* kBesselTangent = "Bessel tangent must be finite and broadcast to output";
inline constexpr const char* kBesselCotangent = "Bessel cotangent must be finite and match output";

class BesselResidual {
 public:
  // Checks the derivative order and the broadcast lengths only; evaluates nothing.
  static Result<BesselResidual> create(std::vector<double> orders, std::vector<cplx> arguments,
                                       BesselKind kind, bool spherical, std::uint8_t derivative);

  std::uint64_t length() const noexcept { return length_; }
  const std::vector<double>& orders() const noexcept { return orders_; }
  const std::vector<cplx>& arguments() const noexcept { return arguments_; }
  BesselKind kind() const noexcept { return kind_; }
  bool spherical() const noexcept { return spherical_; }
  std::uint8_t derivative() const noexcept { return derivative_; }

  // f^(d+1)(z_i) t_i per element (t of length 1 or n).
  Result<std::vector<cplx>> pushforward(std::span<const cplx> tangent) const;
  // conj(f^(d+1)(z_i)) g_i per element, summed in index order when the
  // argument array has length 1.
  Result<std::vector<cplx>> pullback(std::span<const cplx> cotangent) const;

  // bessel(kind, spherical, d, order_i, argument_i).
  Result<cplx> element(std::uint64_t i, std::uint8_t d) const;

 private:
  BesselResidual() = default;

  std::vector<double> orders_;
  std::vector<cplx> arguments_;
  std::uint64_t length_ = 0;
  bool spherical_ = false;
  BesselKind kind_ = BesselKind::J;
  std::uint8_t derivative_ = 0;
};

struct BesselArray {
  std::vector<cplx> values;
  BesselResidual residual;
};

// The value (derivative 0) or first derivative (1) for every broadcast element.
Result<BesselArray> bessel_array(std::vector<double> orders, std::vector<cplx> arguments,
                                 BesselKind kind, bool spherical, std::uint8_t derivative);

}  // namespace quorix_core::special::bessel
