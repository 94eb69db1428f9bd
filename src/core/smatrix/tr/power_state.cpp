// Saved state of the power residual: counts, flags, the stored blocks, the
// inputs, the ports and the forward data, little-endian, back to back.
#include "core/smatrix/tr/power.hpp"

#include <cmath>

namespace quorix_core::smatrix::tr {
namespace {

Error invalid() { return Error::invalid_input("invalid native derivative state"); }

}  // namespace

// Bytes per unit: 32 per n^2 for the two stored blocks and 48 per n * columns for the incident,
// transmitted and reflected amplitudes. Each mode takes 9 (u64 group and polarisation byte), each
// column 24 (two powers and one flux), and each group 528 (the q pair plus 32 complex port
// fields). 140 fixed bytes complete the total. For n = columns = groups = 1 this is 781.
Result<std::uint64_t> TrResidual::state_size(std::uint64_t n, std::uint64_t columns, std::uint64_t groups) {
  if (n == 0 || columns == 0 || groups == 0 || n >= (std::uint64_t{1} << 59)) return invalid();
  std::uint64_t nn = 0, nc = 0;
  if (__builtin_mul_overflow(n, n, &nn) || __builtin_mul_overflow(n, columns, &nc)) return invalid();
  auto total = quorix_core::saved::StateSize{}
                   .add(nn, 32)
                   .add(nc, 48)
                   .add(n, 9)
                   .add(columns, 24)
                   .add(groups, 528)
                   .add(140)
                   .total();
  // A failed sum is reported with this file's error message.
  if (!total) return invalid();
  return total;
}

Result<quorix_core::saved::Bytes> TrResidual::save_state() const {
  const std::uint64_t n = ports.modes.size(), columns = static_cast<std::uint64_t>(incident.cols()),
                      groups = ports.q.size();
  // save_exact receives the computed size. The write order below is exactly the order from_state
  // reads.
  return quorix_core::saved::save_exact(state_size(n, columns, groups), [&](quorix_core::saved::Writer& w) {
    w.usize(n);
    w.usize(columns);
    w.usize(groups);
    w.usize(ports.axis);
    w.usize(ports.direction);
    w.flag(ports.helicity);
    w.flag(fixed_q);
    saved::write_stored(w, transmission);
    saved::write_stored(w, reflection);
    w.matrix(incident);
    for (const auto& medium : ports.ks)
      for (const cplx& k : medium) w.complex(k);
    for (const cplx& z : ports.zs) w.complex(z);
    for (const auto& q : ports.q) {
      w.f64(q[0]);
      w.f64(q[1]);
    }
    for (const Mode& m : ports.modes) {
      w.usize(m.group);
      w.byte(m.polarization);
    }
    // Powers go column by column, transmittance then reflectance, the same order as PowerMatrix's
    // column-major storage.
    for (Eigen::Index j = 0; j < forward.powers.cols(); ++j) {
      w.f64(forward.powers(0, j));
      w.f64(forward.powers(1, j));
    }
    for (double f : forward.incident_flux) w.f64(f);
    w.matrix(forward.transmitted);
    w.matrix(forward.reflected);
    for (const PortFields& b : forward.boundaries)
      for (const cplx& z : b) w.complex(z);
  });
}

Result<TrResidual> TrResidual::from_state(quorix_core::saved::ByteView bytes) {
  // The three counts, axis, direction and both flags take 42 bytes, which must be present before
  // the header is read.
  if (bytes.size() <= 41) return invalid();
  quorix_core::saved::Reader in(bytes);
  QX_TRY_ASSIGN(const std::uint64_t n, in.usize());
  QX_TRY_ASSIGN(const std::uint64_t columns, in.usize());
  QX_TRY_ASSIGN(const std::uint64_t groups, in.usize());
  TrResidual r;
  QX_TRY_ASSIGN(r.ports.axis, in.usize());
  QX_TRY_ASSIGN(r.ports.direction, in.usize());
  QX_TRY_ASSIGN(const std::uint8_t helicity, in.byte());
  QX_TRY_ASSIGN(const std::uint8_t fixed, in.byte());
  // Header values are range-checked before the size computation and before any bulk read.
  if (r.ports.axis >= 3 || r.ports.direction >= 2 || helicity > 1 || fixed > 1) return invalid();
  r.ports.helicity = helicity == 1;
  r.fixed_q = fixed == 1;
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(n, columns, groups));
  // Requiring the exact length ties every later read to the declared counts.
  if (size != bytes.size()) return invalid();
  QX_TRY_ASSIGN(r.transmission, saved::read_stored(in, n));
  QX_TRY_ASSIGN(r.reflection, saved::read_stored(in, n));
  QX_TRY_ASSIGN(r.incident, quorix_core::saved::read_matrix(in, n, columns));
  for (auto& medium : r.ports.ks)
    for (cplx& k : medium) {
      QX_TRY_ASSIGN(k, quorix_core::saved::read_complex(in));
    }
  for (cplx& z : r.ports.zs) {
    QX_TRY_ASSIGN(z, quorix_core::saved::read_complex(in));
  }
  r.ports.q.resize(groups);
  for (auto& q : r.ports.q) {
    QX_TRY_ASSIGN(q[0], quorix_core::saved::read_f64(in));
    QX_TRY_ASSIGN(q[1], quorix_core::saved::read_f64(in));
  }
  r.ports.modes.resize(n);
  for (Mode& m : r.ports.modes) {
    QX_TRY_ASSIGN(m.group, in.usize());
    QX_TRY_ASSIGN(m.polarization, in.byte());
  }
  // Ports are validated before the forward data is read, so every mode's group indexes an existing
  // boundary record.
  QX_TRY(r.ports.validate());
  TrForward& f = r.forward;
  f.powers.resize(2, static_cast<Eigen::Index>(columns));
  for (Eigen::Index j = 0; j < f.powers.cols(); ++j) {
    QX_TRY_ASSIGN(f.powers(0, j), quorix_core::saved::read_f64(in));
    QX_TRY_ASSIGN(f.powers(1, j), quorix_core::saved::read_f64(in));
  }
  f.incident_flux.resize(columns);
  for (double& x : f.incident_flux) {
    QX_TRY_ASSIGN(x, quorix_core::saved::read_f64(in));
    // pushforward and pullback divide by this flux, so it must be positive; a NaN also fails the
    // test.
    if (!(x > 0.0)) return invalid();
  }
  QX_TRY_ASSIGN(f.transmitted, quorix_core::saved::read_matrix(in, n, columns));
  QX_TRY_ASSIGN(f.reflected, quorix_core::saved::read_matrix(in, n, columns));
  f.boundaries.resize(groups);
  for (PortFields& b : f.boundaries)
    for (cplx& z : b) {
      QX_TRY_ASSIGN(z, quorix_core::saved::read_complex(in));
    }
  QX_TRY(std::move(in).finish());
  return r;
}

}  // namespace quorix_core::smatrix::tr
