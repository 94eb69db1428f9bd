// Saved state of a rotation residual (little-endian, no header):
//   u8 kind (1 spherical, 0 cylindrical), u64 D, u64 S, u64 P,
//   D i32 destination orders, S i32 source orders, P (u64 row, u64 column),
//   D x S complex matrix column by column;
//   kind 1 only: D i32 degrees, D destination phases, S source phases,
//   u64 table count, then per table i32 l and (2l + 1)^2 f64 column by column,
//   written in ascending degree (read in any order).
// A restored state must be one a rotation can produce: finite values, distinct
// pairs inside the matrix, orders within their degrees, a table per degree.
#include <algorithm>
#include <cmath>

#include "core/rotation/keys.hpp"
#include "core/rotation/rotation.hpp"

namespace quorix_core::rotation {
namespace {

using saved::invalid;

// The bound on both degrees and |orders|, so the largest table is 257 x 257.
constexpr std::int32_t kMaxDegree = 128;
// 1 kind byte + 3 u64 counts = 25.
constexpr std::uint64_t kHeader = 25;  // kind, D, S, P

using detail::magnitude;

// Skips count elements of size bytes each.
Status skip(saved::Reader& r, std::uint64_t count, std::uint64_t size) {
  std::uint64_t bytes = 0;
  // A count times size that overflows is refused, not wrapped into a small skip.
  if (__builtin_mul_overflow(count, size, &bytes)) return invalid();
  // A skip that runs past the end fails here and refuses the whole state.
  QX_TRY(r.raw(bytes));
  return {};
}

// Walks the whole string once without building anything, so that a malformed
// state is refused before any allocation.
Status check_layout(saved::ByteView bytes) {
  // Testing empty first makes bytes[0] readable. Kind must be 0 or 1, and anything up to 24 bytes
  // cannot hold the 25-byte header.
  if (bytes.empty() || bytes[0] > 1 || bytes.size() <= 24) return invalid();
  saved::Reader r(bytes);
  QX_TRY_ASSIGN(const std::uint8_t kind, r.byte());
  QX_TRY_ASSIGN(const std::uint64_t d, r.usize());
  QX_TRY_ASSIGN(const std::uint64_t s, r.usize());
  QX_TRY_ASSIGN(const std::uint64_t p, r.usize());
  std::uint64_t modes = 0;
  std::uint64_t cells = 0;
  // d + s sizes the orders and phases and d * s the matrix; either overflowing refuses the state.
  if (__builtin_add_overflow(d, s, &modes) || __builtin_mul_overflow(d, s, &cells)) return invalid();
  QX_TRY(skip(r, modes, 4));
  QX_TRY(skip(r, p, 16));
  // Each matrix cell is one complex value of 16 bytes.
  QX_TRY(skip(r, cells, 16));
  if (kind == 1) {
    QX_TRY(skip(r, d, 4));
    // One 16-byte phase per destination mode and per source mode.
    QX_TRY(skip(r, modes, 16));
    // count bounds the table count by the remaining bytes per 4, since each table takes at least
    // its degree.
    QX_TRY_ASSIGN(const std::uint64_t tables, r.count(4));
    for (std::uint64_t t = 0; t < tables; ++t) {
      QX_TRY_ASSIGN(const std::int32_t l, r.i32());
      // A degree outside 1..128 fails here, so n * n is at most 257² and cannot overflow.
      QX_TRY_ASSIGN(const std::uint64_t n, table_dimension(l));
      QX_TRY(skip(r, n * n, 8));
    }
  }
  return std::move(r).finish();
}

Result<Table> read_table(saved::Reader& r, std::uint64_t n) {
  // Eigen's default storage is column-major, so filling data() in order reads the table column by
  // column as saved.
  Table t(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
  for (Eigen::Index k = 0; k < t.size(); ++k) {
    QX_TRY_ASSIGN(t.data()[k], saved::read_f64(r));
  }
  return t;
}

// check_layout has already proved the bytes exist, so reserving count cannot ask for more than the
// input holds.
Result<std::vector<cplx>> read_phases(saved::Reader& r, std::uint64_t count) {
  std::vector<cplx> out;
  out.reserve(count);
  for (std::uint64_t k = 0; k < count; ++k) {
    QX_TRY_ASSIGN(const cplx z, saved::read_complex(r));
    out.push_back(z);
  }
  return out;
}

Result<Spherical> read_spherical(saved::Reader& r, const RotationResidual& rot) {
  const std::uint64_t d = rot.destination_orders.size();
  Spherical sph;
  sph.degrees.reserve(d);
  for (std::uint64_t i = 0; i < d; ++i) {
    QX_TRY_ASSIGN(const std::int32_t l, r.i32());
    sph.degrees.push_back(l);
  }
  QX_TRY_ASSIGN(sph.destination_phases, read_phases(r, d));
  QX_TRY_ASSIGN(sph.source_phases, read_phases(r, rot.source_orders.size()));
  QX_TRY_ASSIGN(const std::uint64_t count, r.count(4));
  for (std::uint64_t k = 0; k < count; ++k) {
    QX_TRY_ASSIGN(const std::int32_t l, r.i32());
    QX_TRY_ASSIGN(const std::uint64_t n, table_dimension(l));
    QX_TRY_ASSIGN(Table t, read_table(r, n));
    // A second table of the same degree is refused.
    if (!sph.tables.emplace(l, std::move(t)).second) return invalid();
  }
  for (std::uint64_t i = 0; i < d; ++i) {
    const std::int32_t l = sph.degrees[i];
    // Only degrees 1..128 can have a table, so contains() also bounds each degree. Because it is
    // tested first, a degree without a table is refused before its order is compared.
    if (!sph.tables.contains(l) || magnitude(rot.destination_orders[i]) > magnitude(l)) return invalid();
  }
  for (const auto& [i, j] : rot.pairs) {
    // Pair indices were range-checked on reading, so both lookups stay inside their vectors. Each
    // source order must fit in its destination degree, as for a coupled pair of one l.
    if (magnitude(rot.source_orders[j]) > magnitude(sph.degrees[i])) return invalid();
  }
  return sph;
}

template <class Mode>
Status check_modes(detail::ModeList<Mode> destination, detail::ModeList<Mode> source, const char* message) {
  for (const auto& list : {destination, source}) {
    for (const auto& [position, mode] : list) {
      // The first invalid mode in either list ends the check with this message.
      if (!is_valid(mode)) return Error::invalid_input(message);
    }
  }
  return {};
}

}  // namespace

Result<std::uint64_t> table_dimension(std::int32_t l) {
  if (l < 1 || l > kMaxDegree) return invalid();
  // For example, l = 3 gives a 7 x 7 table.
  return 2 * static_cast<std::uint64_t>(l) + 1;
}

Result<std::vector<std::int32_t>> read_orders(saved::Reader& reader, std::uint64_t count) {
  // Dividing avoids the overflow that count * 4 could hit, and refuses the count before reserving.
  if (count > reader.remaining() / 4) return invalid();
  std::vector<std::int32_t> orders;
  QX_TRY(numerics::memory::reserve(orders, count));
  for (std::uint64_t k = 0; k < count; ++k) {
    QX_TRY_ASSIGN(const std::int32_t m, reader.i32());
    if (magnitude(m) > static_cast<std::uint64_t>(kMaxDegree)) return invalid();
    orders.push_back(m);
  }
  return orders;
}

Result<std::uint64_t> state_size(std::uint64_t d, std::uint64_t s, std::uint64_t p,
                                 const std::optional<std::set<std::int32_t>>& degrees) {
  saved::StateSize size;
  std::uint64_t modes = 0;
  std::uint64_t cells = 0;
  if (__builtin_add_overflow(d, s, &modes) || __builtin_mul_overflow(d, s, &cells)) return invalid();
  // The order mirrors the layout. For spherical d = s = 1, p = 1 and degrees {1}: 25 + 8 + 16 + 16
  // + 4 + 32 + 8 + 4 + 72 = 185 bytes.
  size.add(kHeader).add(modes, 4).add(p, 16).add(cells, 16);
  if (degrees) {
    // The plain 8 is the u64 table count.
    size.add(d, 4).add(modes, 16).add(8);
    for (const std::int32_t l : *degrees) {
      QX_TRY_ASSIGN(const std::uint64_t n, table_dimension(l));
      size.add(4).add(n * n, 8);
    }
  }
  return size.total();
}

Result<std::uint64_t> RotationResidual::sw_state_size(detail::ModeList<sw::Mode> destination,
                                                      detail::ModeList<sw::Mode> source) {
  QX_TRY(check_modes(destination, source, "invalid spherical mode"));
  std::set<std::int32_t> degrees;
  // One table per distinct destination degree, the set that save_state writes.
  for (const auto& [position, mode] : destination) degrees.insert(static_cast<std::int32_t>(mode.l));
  return state_size(destination.size(), source.size(), detail::count_pairs(destination, source), degrees);
}

Result<std::uint64_t> RotationResidual::cw_state_size(detail::ModeList<cw::Mode> destination,
                                                      detail::ModeList<cw::Mode> source) {
  QX_TRY(check_modes(destination, source, "require finite kz, |m| <= 128 and polarization 0 or 1"));
  // Cylindrical states carry no degrees, phases or tables.
  return state_size(destination.size(), source.size(), detail::count_pairs(destination, source), std::nullopt);
}

Result<saved::Bytes> RotationResidual::save_state() const {
  std::optional<std::set<std::int32_t>> degrees;
  if (spherical) {
    degrees.emplace();
    for (const auto& [l, table] : spherical->tables) degrees->insert(l);
  }
  // The exact size is computed first so the writer is allocated once.
  QX_TRY_ASSIGN(const std::uint64_t size,
                state_size(destination_orders.size(), source_orders.size(), pairs.size(), degrees));
  QX_TRY_ASSIGN(saved::Writer w, saved::Writer::with_capacity(size));
  w.byte(spherical ? 1 : 0);
  w.usize(destination_orders.size());
  w.usize(source_orders.size());
  w.usize(pairs.size());
  for (const std::int32_t m : destination_orders) w.i32(m);
  for (const std::int32_t m : source_orders) w.i32(m);
  for (const auto& [i, j] : pairs) {
    w.usize(i);
    w.usize(j);
  }
  w.matrix(matrix);
  if (spherical) {
    for (const std::int32_t l : spherical->degrees) w.i32(l);
    for (const cplx z : spherical->destination_phases) w.complex(z);
    for (const cplx z : spherical->source_phases) w.complex(z);
    w.usize(spherical->tables.size());
    // The map iterates in ascending degree, the order the layout names.
    for (const auto& [l, table] : spherical->tables) {
      w.i32(l);
      for (Eigen::Index k = 0; k < table.size(); ++k) w.f64(table.data()[k]);
    }
  }
  return std::move(w).finish();
}

Result<RotationResidual> RotationResidual::from_state(saved::ByteView bytes) {
  // check_layout proves every count fits the bytes, so the reserves on this second pass are
  // bounded by the input length.
  QX_TRY(check_layout(bytes));
  try {
    saved::Reader r(bytes);
    QX_TRY_ASSIGN(const std::uint8_t kind, r.byte());
    QX_TRY_ASSIGN(const std::uint64_t d, r.usize());
    QX_TRY_ASSIGN(const std::uint64_t s, r.usize());
    QX_TRY_ASSIGN(const std::uint64_t p, r.usize());
    RotationResidual rot;
    QX_TRY_ASSIGN(rot.destination_orders, read_orders(r, d));
    QX_TRY_ASSIGN(rot.source_orders, read_orders(r, s));
    // check_layout has verified that 16 p bytes follow.
    rot.pairs.reserve(p);
    for (std::uint64_t k = 0; k < p; ++k) {
      QX_TRY_ASSIGN(const std::uint64_t i, r.usize());
      QX_TRY_ASSIGN(const std::uint64_t j, r.usize());
      if (i >= d || j >= s) return invalid();
      rot.pairs.emplace_back(i, j);
    }
    // A repeated pair would count its element twice in every derivative.
    std::vector<Pair> sorted = rot.pairs;
    // A sorted copy is checked so that rot.pairs keeps its saved order.
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return invalid();
    // Finite entries only: no rotation produces anything else.
    QX_TRY_ASSIGN(rot.matrix, saved::read_matrix(r, d, s));
    if (kind == 1) {
      QX_TRY_ASSIGN(Spherical sph, read_spherical(r, rot));
      rot.spherical = std::move(sph);
    }
    QX_TRY(std::move(r).finish());
    return rot;
  } catch (const std::bad_alloc&) {
    // An allocation that fails on this pass becomes an out-of-memory error, not an exception.
    return Error::out_of_memory_message("cannot allocate the rotation state");
  }
}

}  // namespace quorix_core::rotation
