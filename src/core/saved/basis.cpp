/*
 * Writes, sizes and reads the saved blocks of mode bases and position lists described in the
 * header. Each writer emits a count, that many fixed-size records and then the position list, and
 * each reader takes them back in the same order, with read_block validating the assembled basis.
 * The size helpers add fields through StateSize so that an overflowing total fails instead of
 * wrapping. check_basis_pair_length is a first pass that skips two blocks by their counts alone
 * and requires the computed total to equal the byte length, so a caller can size a state before
 * decoding it.
 */
#include "core/saved/basis.hpp"

#include <type_traits>

#include "core/numerics/memory.hpp"

namespace quorix_core::saved {

using basis::Basis;
using basis::Position;

// Alternative 0 of the variant is the spherical basis and alternative 1 the cylindrical one, which
// is also the tag order that write_basis and read_basis use.
std::uint64_t record_size(const basis::MultipoleBasis& b) noexcept {
  return b.index() == 0 ? kSphericalRecordSize : kCylindricalRecordSize;
}

// The two 8-byte adds are the mode count and the position count. For example, n = 2 spherical
// modes at p = 1 position give 8 + 2·17 + 8 + 24 = 74 bytes, which matches 16 + 17n + 24p.
Result<std::uint64_t> basis_block_size(std::uint64_t n, std::uint64_t p, std::uint64_t record_size) {
  return StateSize{}.add(8).add(n, record_size).add(8).add(p, kPositionRecordSize).total();
}

Result<std::uint64_t> basis_block_size(const basis::MultipoleBasis& b) {
  return std::visit(
      [&](const auto& basis) {
        // The record size comes from the whole variant b, not from the visited alternative, since
        // record_size takes the tagged basis.
        return basis_block_size(basis.modes.size(), basis.positions.size(), record_size(b));
      },
      b);
}

Result<std::uint64_t> basis_pair_size(std::uint64_t nd, std::uint64_t pd, std::uint64_t ns, std::uint64_t ps,
                                      std::uint64_t record, std::uint64_t tail) {
  // Both blocks use the same record size, so this forwards to the two-kind overload with record
  // given twice.
  return basis_pair_size(nd, pd, record, ns, ps, record, tail);
}

Result<std::uint64_t> basis_pair_size(std::uint64_t nd, std::uint64_t pd, std::uint64_t destination_record,
                                      std::uint64_t ns, std::uint64_t ps, std::uint64_t source_record,
                                      std::uint64_t tail) {
  // Each 16 covers one block's mode count and position count. tail is added last, after both
  // blocks.
  return StateSize{}.add(16).add(nd, destination_record).add(pd, kPositionRecordSize).add(16)
      .add(ns, source_record).add(ps, kPositionRecordSize).add(tail).total();
}

Status check_basis_pair_length(ByteView bytes, std::uint64_t record, std::uint64_t tail) {
  return check_basis_pair_length(bytes, record, record, tail);
}

Status check_basis_pair_length(ByteView bytes, std::uint64_t destination_record, std::uint64_t source_record,
                               std::uint64_t tail) {
  // read_basis_counts skips each block by its counts, so no record is decoded on this pass.
  Reader r(bytes);
  QX_TRY_ASSIGN(const auto d, read_basis_counts(r, destination_record));
  QX_TRY_ASSIGN(const auto s, read_basis_counts(r, source_record));
  QX_TRY_ASSIGN(const std::uint64_t size,
                basis_pair_size(d.first, d.second, destination_record, s.first, s.second, source_record, tail));
  // Any trailing byte or shortfall refuses the state, not only an overrun.
  if (size != bytes.size()) return invalid();
  return {};
}

void write_positions(Writer& w, std::span<const Position> positions) {
  w.usize(positions.size());
  for (const Position& p : positions) {
    w.f64(p[0]);
    w.f64(p[1]);
    w.f64(p[2]);
  }
}

void write_sw_basis(Writer& w, const Basis<sw::Mode>& b) {
  w.usize(b.modes.size());
  // One record is index (8) + l (4) + m (4) + pol (1) = 17 bytes, which is kSphericalRecordSize.
  for (const auto& [index, mode] : b.modes) {
    w.usize(index);
    w.u32(mode.l);
    w.i32(mode.m);
    w.byte(mode.pol);
  }
  write_positions(w, b.positions);
}

void write_cw_basis(Writer& w, const Basis<cw::Mode>& b) {
  w.usize(b.modes.size());
  for (const auto& [index, mode] : b.modes) {
    // One record is index (8) + kz (8) + m (4) + pol (1) = 21 bytes, which is
    // kCylindricalRecordSize.
    w.usize(index);
    w.f64(mode.kz);
    w.i32(mode.m);
    w.byte(mode.pol);
  }
  write_positions(w, b.positions);
}

void write_basis(Writer& w, const basis::MultipoleBasis& b) {
  w.byte(static_cast<std::uint8_t>(b.index()));
  if (const auto* s = std::get_if<0>(&b)) {
    write_sw_basis(w, *s);
  } else {
    write_cw_basis(w, std::get<1>(b));
  }
}

Result<std::vector<Position>> read_positions(Reader& r) {
  // count bounds p by the bytes remaining per 24-byte position, so the reserve below cannot ask
  // for more positions than the input could hold.
  QX_TRY_ASSIGN(const std::uint64_t p, r.count(kPositionRecordSize));
  std::vector<Position> out;
  QX_TRY(numerics::memory::reserve(out, p));
  for (std::uint64_t i = 0; i < p; ++i) {
    Position pos;
    for (double& x : pos) {
      QX_TRY_ASSIGN(x, r.f64());
    }
    out.push_back(pos);
  }
  return out;
}

namespace {

// The pointer argument is never read: it only selects this overload, and read_block passes a null
// pointer of the mode type.
Result<sw::Mode> read_mode(Reader& r, const sw::Mode*) {
  sw::Mode m;
  QX_TRY_ASSIGN(m.l, r.u32());
  QX_TRY_ASSIGN(m.m, r.i32());
  QX_TRY_ASSIGN(m.pol, r.byte());
  return m;
}

Result<cw::Mode> read_mode(Reader& r, const cw::Mode*) {
  cw::Mode m;
  QX_TRY_ASSIGN(m.kz, r.f64());
  QX_TRY_ASSIGN(m.m, r.i32());
  QX_TRY_ASSIGN(m.pol, r.byte());
  return m;
}

// The framing is read unchecked; the assembled basis is then validated with
// its own messages.
template <class Mode>
Result<Basis<Mode>> read_block(Reader& r, std::uint64_t record) {
  // n is bounded by the remaining bytes per record before the mode vector is reserved.
  QX_TRY_ASSIGN(const std::uint64_t n, r.count(record));
  Basis<Mode> b;
  QX_TRY(numerics::memory::reserve(b.modes, n));
  for (std::uint64_t i = 0; i < n; ++i) {
    QX_TRY_ASSIGN(const std::uint64_t index, r.usize());
    QX_TRY_ASSIGN(const Mode mode, read_mode(r, static_cast<const Mode*>(nullptr)));
    b.modes.emplace_back(index, mode);
  }
  QX_TRY_ASSIGN(b.positions, read_positions(r));
  // The framing is accepted as read, and only the finished basis is checked here, so its error
  // messages are the ones a caller-built basis would get.
  QX_TRY(b.validate());
  return b;
}

}  // namespace

Result<Basis<sw::Mode>> read_sw_basis(Reader& r) { return read_block<sw::Mode>(r, kSphericalRecordSize); }

Result<Basis<cw::Mode>> read_cw_basis(Reader& r) { return read_block<cw::Mode>(r, kCylindricalRecordSize); }

// Any tag other than 0 or 1 is refused after its byte has been consumed.
Result<basis::MultipoleBasis> read_basis(Reader& r) {
  QX_TRY_ASSIGN(const std::uint8_t tag, r.byte());
  if (tag == 0) {
    QX_TRY_ASSIGN(auto b, read_sw_basis(r));
    return basis::MultipoleBasis(std::in_place_index<0>, std::move(b));
  }
  if (tag == 1) {
    QX_TRY_ASSIGN(auto b, read_cw_basis(r));
    return basis::MultipoleBasis(std::in_place_index<1>, std::move(b));
  }
  return invalid();
}

// The two raw skips move the reader past the records and positions, so a following block can be
// counted next.
Result<std::pair<std::uint64_t, std::uint64_t>> read_basis_counts(Reader& r, std::uint64_t record) {
  QX_TRY_ASSIGN(const std::uint64_t n, r.count(record));
  QX_TRY(r.raw(n * record));  // n <= remaining / record: no overflow
  QX_TRY_ASSIGN(const std::uint64_t p, r.count(kPositionRecordSize));
  QX_TRY(r.raw(p * kPositionRecordSize));
  return std::pair{n, p};
}

namespace {
// These overloads let write_expansion_head pick the writer by mode type.
void write_block(Writer& w, const Basis<sw::Mode>& b) { write_sw_basis(w, b); }
void write_block(Writer& w, const Basis<cw::Mode>& b) { write_cw_basis(w, b); }
}  // namespace

template <class Mode>
void write_expansion_head(Writer& w, const Basis<Mode>& destination, const Basis<Mode>& source,
                          const std::array<std::complex<double>, 2>& ks, bool singular) {
  write_block(w, destination);
  write_block(w, source);
  w.complex(ks[0]);
  w.complex(ks[1]);
  // The flag is read back through read_radial, not a plain byte read.
  w.flag(singular);
}

template <class Mode>
Result<ExpansionHead<Mode>> read_expansion_head(Reader& r) {
  // The record size is chosen at compile time from the mode type.
  const std::uint64_t record = std::is_same_v<Mode, sw::Mode> ? kSphericalRecordSize : kCylindricalRecordSize;
  ExpansionHead<Mode> head;
  QX_TRY_ASSIGN(head.destination, read_block<Mode>(r, record));
  QX_TRY_ASSIGN(head.source, read_block<Mode>(r, record));
  QX_TRY_ASSIGN(head.ks[0], r.complex());
  QX_TRY_ASSIGN(head.ks[1], r.complex());
  QX_TRY_ASSIGN(head.singular, read_radial(r));
  return head;
}

// Explicit instantiations for both mode kinds let other files use these templates, which are
// defined only here.
template void write_expansion_head(Writer&, const Basis<sw::Mode>&, const Basis<sw::Mode>&,
                                   const std::array<std::complex<double>, 2>&, bool);
template void write_expansion_head(Writer&, const Basis<cw::Mode>&, const Basis<cw::Mode>&,
                                   const std::array<std::complex<double>, 2>&, bool);
template Result<ExpansionHead<sw::Mode>> read_expansion_head(Reader&);
template Result<ExpansionHead<cw::Mode>> read_expansion_head(Reader&);

}  // namespace quorix_core::saved
