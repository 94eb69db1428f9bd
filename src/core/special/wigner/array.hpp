// Wigner D over broadcast arrays of labels and angles, and the residual that
// maps angle tangents forward and output cotangents back.
//
// Broadcasting: every argument array has length 1 (its value serves every
// element) or n; element i reads entry 0 of a length-1 array and entry i
// otherwise. Work runs element by element, serially on the calling thread
// below 1024 elements or with a thread budget below 2, else on the worker
// pool; results are assembled and gradients summed in index order, so they do
// not depend on the thread count.
#pragma once

#include <complex>
#include <cstdint>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace quorix_core::special::wigner {

using cplx = std::complex<double>;

struct WignerLabel {
  std::int32_t l = 0, m = 0, k = 0;
};

inline constexpr std::uint64_t kWignerParallelThreshold = 1024;
inline constexpr const char* kWignerLengths = "Wigner arrays must have equal lengths or scalar inputs";
inline constexpr const char* kWignerTangents = "Wigner tangents must be finite and broadcast to output";
inline constexpr const char* kWignerCotangent = "Wigner cotangent must be finite and match output";

struct WignerDGradients {
  std::vector<cplx> phi, theta, psi;  // each as long as its angle array
};

class WignerDResidual {
 public:
  // Checks the broadcast lengths only; evaluates nothing.
  static Result<WignerDResidual> create(std::vector<WignerLabel> labels, std::vector<cplx> phi,
                                        std::vector<cplx> theta, std::vector<cplx> psi);

  std::uint64_t count() const noexcept { return count_; }
  const std::vector<WignerLabel>& labels() const noexcept { return labels_; }
  const std::vector<cplx>& phi() const noexcept { return phi_; }
  const std::vector<cplx>& theta() const noexcept { return theta_; }
  const std::vector<cplx>& psi() const noexcept { return psi_; }

  // dD = e d'(theta) dtheta - i (m dphi + k dpsi) D per element.
  Result<std::vector<cplx>> pushforward(std::span<const cplx> dphi, std::span<const cplx> dtheta,
                                        std::span<const cplx> dpsi) const;
  // conj(dD/dangle) c per element, summed in index order into length-1 angles.
  Result<WignerDGradients> pullback(std::span<const cplx> cotangent) const;

 private:
  WignerDResidual() = default;

  std::vector<WignerLabel> labels_;
  std::vector<cplx> phi_, theta_, psi_;
  std::uint64_t count_ = 0;
};

struct WignerDArray {
  std::vector<cplx> values;
  WignerDResidual residual;
};

// D^l_mk(phi, theta, psi) for every broadcast element; on failure the error of
// the lowest failing element and no residual.
Result<WignerDArray> wigner_d_array(std::vector<WignerLabel> labels, std::vector<cplx> phi, std::vector<cplx> theta,
                                    std::vector<cplx> psi);

}  // namespace quorix_core::special::wigner
