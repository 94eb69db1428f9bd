// The channel arrays of a periodic array of multipoles: for a basis of N
// modes and C plane-wave channels, one complex 4N x C matrix, column-major,
// column c for channel c; row (2a + d) N + i holds mode i for coupling a (0
// expand, 1 radiate) and direction d (0 up, 1 down). The residual records
// keep copies of the inputs and rebuild every coefficient with jets for the
// derivatives; nothing of the forward evaluation is cached.
//
// Columns are independent and run on the worker pool one task per column
// range; the pullback folds fixed chunks of ceil(C / 64) channels in order,
// so no result depends on the thread count.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "core/basis/basis.hpp"
#include "core/channels/validate.hpp"
#include "core/numerics/memory.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::channels {

using numerics::memory::Matrix;

// Cotangents of a channel computation. In the partial gradients of the
// pullback's chunks q stays empty.
struct ChannelGradient {
  std::vector<basis::Position> positions;
  std::vector<Pair> q;
  Wavenumbers ks{};
  double measure = 0.0;

  // Sums row by row over the rows both have, and the scalars.
  void add(ChannelGradient&& other) noexcept;
};

// The inputs both residuals share, after the basis.
struct ChannelList {
  std::vector<Pair> q;  // (qx, qy) for spheres, (kz, kx) for cylinders
  std::vector<std::uint8_t> polarizations;
  Wavenumbers ks{};
  double measure = 0.0;  // unit-cell area or period
};

struct SphericalChannelsResidual {
  basis::Basis<sw::Mode> basis;
  ChannelList channels;
  bool helicity = true;
  bool fixed_q = false;

  // Tangents: one (x, y, z) row per basis position, the two wavenumbers, one
  // q pair per channel, the measure. Holds q fixed for a channel when fixed_q
  // is set or the channel's q tangent is exactly (0, 0).
  Result<Matrix> pushforward(std::span<const basis::Position> positions, const Wavenumbers& ks,
                             std::span<const Pair> q, double measure) const;
  // Holds q fixed only when fixed_q is set.
  Result<ChannelGradient> pullback(const Matrix& cotangent) const;

  static Result<std::uint64_t> state_size(std::uint64_t n, std::uint64_t p, std::uint64_t c);
  Result<saved::Bytes> save_state() const;
  static Result<SphericalChannelsResidual> from_state(saved::ByteView bytes);
};

// The helicity flag of a cylinder chain only selects the achiral-medium check
// and is not kept. kz = q[c][0] is tied to the modes' axial wavenumbers and
// is never a derivative direction: its tangent is ignored, its cotangent 0.
struct CylindricalChannelsResidual {
  basis::Basis<cw::Mode> basis;
  ChannelList channels;
  bool fixed_q = false;

  Result<Matrix> pushforward(std::span<const basis::Position> positions, const Wavenumbers& ks,
                             std::span<const Pair> q, double measure) const;
  Result<ChannelGradient> pullback(const Matrix& cotangent) const;

  static Result<std::uint64_t> state_size(std::uint64_t n, std::uint64_t p, std::uint64_t c);
  Result<saved::Bytes> save_state() const;
  static Result<CylindricalChannelsResidual> from_state(saved::ByteView bytes);
};

template <class Residual>
struct ChannelArrays {
  Matrix values;
  Residual residual;
};

Result<ChannelArrays<SphericalChannelsResidual>> spherical_channels(basis::Basis<sw::Mode> basis,
                                                                    const Wavenumbers& ks, std::vector<Pair> q,
                                                                    std::vector<std::uint8_t> polarizations,
                                                                    bool helicity, double area, bool fixed_q);

Result<ChannelArrays<CylindricalChannelsResidual>> cylindrical_channels(basis::Basis<cw::Mode> basis,
                                                                        const Wavenumbers& ks, std::vector<Pair> q,
                                                                        std::vector<std::uint8_t> polarizations,
                                                                        bool helicity, double period, bool fixed_q);

}  // namespace quorix_core::channels
