// Saved state of the Q-matrix residual, little-endian, 122 + 9 (D + S) + 32 N bytes:
//   N, D, S (u64); singular, radial area factor (one byte each, 0 or 1);
//   D then S modes {l u32, m i32, pol u8}; the theta, weight, radius and
//   slope columns (N f64 each); ks (0,0), (0,1), (1,0), (1,1); zs0, zs1.
// A state read back is validated like a caller's input.
#include "core/ebcm/qmat.hpp"

#include <array>

namespace quorix_core::ebcm {

namespace {

// Each mode record holds l as u32, m as i32 and pol as u8: 9 bytes.
constexpr std::uint64_t kModeSize = 9;

// This works for both const and mutable surfaces, and it fixes the saved column order as theta,
// weight, radius, slope.
template <class S>
auto columns(S& s) {
  return std::array{&s.theta, &s.weight, &s.radius, &s.slope};
}

}  // namespace

Result<std::uint64_t> QmatResidual::state_size(std::uint64_t samples, std::uint64_t destinations,
                                               std::uint64_t sources) {
  // Zero counts are rejected, matching validate's nonempty requirement. The 122 fixed bytes are 24
  // for the counts, 2 for the flags, 64 for four ks and 32 for two zs. For example, N = D = S = 1
  // gives 122 + 18 + 32 = 172.
  if (samples == 0 || destinations == 0 || sources == 0) return saved::invalid();
  return saved::StateSize()
      .add(122)
      .add(destinations, kModeSize)
      .add(sources, kModeSize)
      .add(samples, 32)
      .total();
}

Result<saved::Bytes> QmatResidual::save_state() const {
  return saved::save_exact(state_size(surface.theta.size(), destination.size(), source.size()),
                           [&](saved::Writer& w) {
                             w.usize(surface.theta.size());
                             w.usize(destination.size());
                             w.usize(source.size());
                             w.flag(singular);
                             w.flag(radial_area_factor);
                             for (const auto* list : {&destination, &source}) {
                               for (const Mode& m : *list) {
                                 w.u32(m.l);
                                 w.i32(m.m);
                                 w.byte(m.pol);
                               }
                             }
                             for (const auto* c : columns(surface)) {
                               for (double x : *c) w.f64(x);
                             }
                             for (const auto& row : ks) {
                               for (const cplx& z : row) w.complex(z);
                             }
                             for (const cplx& z : zs) w.complex(z);
                           });
}

Result<QmatResidual> QmatResidual::from_state(saved::ByteView bytes) {
  saved::Reader r(bytes);
  // The three u64 counts need 24 bytes before the size can be computed.
  if (bytes.size() < 24) return saved::invalid();
  QX_TRY_ASSIGN(const std::uint64_t n, r.usize());
  QX_TRY_ASSIGN(const std::uint64_t nd, r.usize());
  QX_TRY_ASSIGN(const std::uint64_t ns, r.usize());
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(n, nd, ns));
  // The exact length is checked before any allocation, so the counts cannot request more than the
  // bytes hold.
  if (size != bytes.size()) return saved::invalid();
  QmatResidual out;
  for (bool* flag : {&out.singular, &out.radial_area_factor}) {
    QX_TRY_ASSIGN(const std::uint8_t b, r.byte());
    // Flags must be exactly 0 or 1.
    if (b > 1) return saved::invalid();
    *flag = b == 1;
  }
  for (auto [list, count] : {std::pair{&out.destination, nd}, std::pair{&out.source, ns}}) {
    QX_TRY_ASSIGN(*list, numerics::memory::allocate<Mode>(count));
    for (Mode& m : *list) {
      QX_TRY_ASSIGN(m.l, r.u32());
      QX_TRY_ASSIGN(m.m, r.i32());
      // Mode fields are read as they are; their validity is checked by validate at the end.
      QX_TRY_ASSIGN(m.pol, r.byte());
    }
  }
  for (auto* c : columns(out.surface)) {
    // The column lengths all come from the single stored N, so the four columns always match in
    // length.
    QX_TRY_ASSIGN(*c, numerics::memory::allocate<double>(n));
    for (double& x : *c) {
      QX_TRY_ASSIGN(x, r.f64());
    }
  }
  for (auto& row : out.ks) {
    for (cplx& z : row) {
      QX_TRY_ASSIGN(z, r.complex());
    }
  }
  for (cplx& z : out.zs) {
    QX_TRY_ASSIGN(z, r.complex());
  }
  QX_TRY(std::move(r).finish());
  // A restored state passes the same checks as the inputs to qmat.
  QX_TRY(out.validate());
  return out;
}

}  // namespace quorix_core::ebcm
