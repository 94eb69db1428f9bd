// The incomplete gamma function and the Kambe integrals over broadcast
// argument arrays, with residuals that map argument tangents forward and
// output cotangents back.
//
// Broadcasting: every input has length 1 (its value serves every element) or
// the output length n (0 when any input is empty, else the longest length).
// Work runs element by element, serially on the calling thread below 1024
// elements or with a thread budget below 2, else on the worker pool; values
// come back and cotangents are summed in index order, so results do not
// depend on the thread count. Degrees and orders are labels: no derivatives.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace quorix_core::special::integrals {

using cplx = std::complex<double>;

inline constexpr std::uint64_t kIntegralParallelThreshold = 1024;
inline constexpr std::int32_t kMaxKambeOrder = 260;
inline constexpr double kMaxGammaDegree = 128.0;

inline constexpr const char* kIntegralLengths = "arrays must have equal lengths or scalar inputs";
inline constexpr const char* kGammaDomain =
    "gamma degree must be an integer or half-integer in [-128, 128], and z finite";
inline constexpr const char* kKambeDomain = "Kambe order must be in [-260, 260] and arguments finite";
inline constexpr const char* kGammaTangent = "gamma tangent must be finite and broadcast to output";
inline constexpr const char* kKambeTangent = "Kambe tangents must be finite and broadcast to output";
inline constexpr const char* kIntegralCotangent = "integral cotangent must be finite and match output";
inline constexpr const char* kGammaDerivative = "gamma derivative is singular or overflowed";
inline constexpr const char* kKambeDerivative = "Kambe derivative is singular or overflowed";

// One checked element: Gamma(l, z) for a finite integer or half-integer
// degree |l| <= 128 and finite z, else kGammaDomain.
Result<cplx> incgamma(double l, cplx z);
// One checked element: I_n(z, eta) for |n| <= 260 and finite z and eta, else
// kKambeDomain.
Result<cplx> intkambe(std::int32_t n, cplx z, cplx eta);

class IncgammaResidual {
 public:
  // Checks the broadcast lengths only; evaluates nothing.
  static Result<IncgammaResidual> create(std::vector<double> degrees, std::vector<cplx> arguments);

  std::uint64_t count() const noexcept { return count_; }
  const std::vector<double>& degrees() const noexcept { return degrees_; }
  const std::vector<cplx>& arguments() const noexcept { return arguments_; }

  // dGamma = -z^(l-1) e^(-z) dz per element.
  Result<std::vector<cplx>> pushforward(std::span<const cplx> tangent) const;
  // conj(dGamma/dz) c per element, summed in index order for a length-1 argument.
  Result<std::vector<cplx>> pullback(std::span<const cplx> cotangent) const;

 private:
  IncgammaResidual() = default;

  std::vector<double> degrees_;
  std::vector<cplx> arguments_;
  std::uint64_t count_ = 0;
};

struct IncgammaArray {
  std::vector<cplx> values;
  IncgammaResidual residual;
};

// Gamma(l, z) for every broadcast element.
Result<IncgammaArray> incgamma_array(std::vector<double> degrees, std::vector<cplx> arguments);

class IntkambeResidual {
 public:
  // Checks the broadcast lengths only; evaluates nothing.
  static Result<IntkambeResidual> create(std::vector<std::int32_t> orders, std::array<std::vector<cplx>, 2> z_eta);

  std::uint64_t count() const noexcept { return count_; }
  const std::vector<std::int32_t>& orders() const noexcept { return orders_; }
  const std::vector<cplx>& z() const noexcept { return z_; }
  const std::vector<cplx>& eta() const noexcept { return eta_; }

  // dI = -z I_(n+2) dz - eta^n Q deta per element.
  Result<std::vector<cplx>> pushforward(std::array<std::span<const cplx>, 2> tangents) const;
  // [cotangent of z, cotangent of eta].
  Result<std::array<std::vector<cplx>, 2>> pullback(std::span<const cplx> cotangent) const;

 private:
  IntkambeResidual() = default;

  std::vector<std::int32_t> orders_;
  std::vector<cplx> z_;
  std::vector<cplx> eta_;
  std::uint64_t count_ = 0;
};

struct IntkambeArray {
  std::vector<cplx> values;
  IntkambeResidual residual;
};

// I_n(z, eta) for every broadcast element.
Result<IntkambeArray> intkambe_array(std::vector<std::int32_t> orders, std::array<std::vector<cplx>, 2> z_eta);

// dI_n/deta = -eta^n exp(1/(2 eta^2) - z^2 eta^2 / 2): minus the integrand at
// the lower limit.
cplx kambe_eta_derivative(std::int32_t n, cplx z, cplx eta) noexcept;

}  // namespace quorix_core::special::integrals
