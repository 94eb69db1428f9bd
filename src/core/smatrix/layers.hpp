// S-matrices of a planar stack of homogeneous media for many transverse
// channels: medium 0 is the lower port, medium M - 1 the upper one, media
// 1 .. M - 2 are interior layers of the given thicknesses. Per channel the
// stack grows bottom-up: the lowest interface, then per layer the propagation
// through it (phases exp(i kz d)) and the star product with the interface on
// its top. The residual keeps every step for the derivatives.
#pragma once

#include <array>
#include <utility>
#include <vector>

#include "core/smatrix/compose.hpp"
#include "core/smatrix/interface.hpp"

namespace quorix_core::smatrix::layers {

using KPair = std::array<cplx, 2>;
using QPair = std::array<double, 2>;

// The refusal of a stack whose star products lose more than 1e-10 of a value.
inline constexpr const char* kSurfaceMode =
    "layer stack too close to a surface mode of one of its interfaces: composing the interfaces loses more than "
    "1e-10 of the value";

// The refusal of a channel at or near the light line of an interior layer
// (kz -> 0 for one helicity), where composing the layer's faces loses the
// value; and of the derivatives of a channel near it, which lose more.
inline constexpr const char* kLightLine =
    "layer stack channel at the light line of an interior layer: composing its faces loses more than 1e-10 of the "
    "value";
inline constexpr const char* kLightLineDerivative =
    "layer stack derivative near the light line of an interior layer: composing its faces loses more than 1e-6 of "
    "the derivative";

struct Step {
  std::array<cplx, 2> kz{};
  std::array<cplx, 2> phase{};
  std::array<compose::Block2, 3> kept;  // S00, S01, S11 of the stack below, before propagation
  compose::AddRecord2 add;
  interface::InterfaceResidual top;
};

struct Channel {
  interface::InterfaceResidual bottom;
  std::vector<Step> steps;
};

struct LayerStackGradient {
  std::vector<KPair> ks;
  std::vector<cplx> zs;
  std::vector<double> thickness;

  static LayerStackGradient zeros(std::uint64_t media);
  void merge(const LayerStackGradient& other);
  // The cotangents of the interface between media j and j + 1.
  void add_interface(std::uint64_t j, QPair& slot, const interface::InterfaceResidual::Cotangent& c);
};

struct LayerStackCotangent {
  std::vector<KPair> ks;
  std::vector<cplx> zs;
  std::vector<QPair> q;
  std::vector<double> thickness;
};

struct LayerStackResidual {
  std::vector<KPair> ks;
  std::vector<QPair> q;
  std::vector<double> thickness;
  std::vector<Channel> channels;
  bool fixed_q = false;

  Result<std::vector<SMatrix>> pushforward(const std::vector<KPair>& dks, const std::vector<cplx>& dzs,
                                           const std::vector<QPair>& dq, const std::vector<double>& dthickness) const;
  Result<LayerStackCotangent> pullback(std::vector<SMatrix> cotangent) const;

  static Result<std::uint64_t> state_size(std::uint64_t media, std::uint64_t channels);
  Result<quorix_core::saved::Bytes> save_state() const;
  static Result<LayerStackResidual> from_state(quorix_core::saved::ByteView bytes);
};

// Phases diag(phi) on both sides of the stack below: P00 = Φ S00,
// P01 = Φ S01 Φ, P10 = S10, P11 = S11 Φ; also returns S00, S01, S11.
std::pair<SMatrix, std::array<Matrix, 3>> propagate(SMatrix s, const std::array<cplx, 2>& phase);

Result<std::pair<std::vector<SMatrix>, LayerStackResidual>> layer_stack(std::vector<KPair> ks,
                                                                        const std::vector<cplx>& zs,
                                                                        std::vector<QPair> q,
                                                                        const std::vector<double>& thickness,
                                                                        std::uint64_t axis, bool fixed_q);

}  // namespace quorix_core::smatrix::layers
