// Saved blocks of mode bases and position lists.
//
//   positions:        p (u64), then x, y, z (f64) per position: 8 + 24 p bytes
//   spherical basis:  n (u64), n records {index u64, l u32, m i32, pol u8}
//                     (17 bytes), then the positions: 16 + 17 n + 24 p bytes
//   cylindrical basis: n (u64), n records {index u64, kz f64, m i32, pol u8}
//                     (21 bytes), then the positions: 16 + 21 n + 24 p bytes
//   tagged basis:     a tag byte (0 spherical, 1 cylindrical), then its block
//
// A basis read back is validated exactly like one passed in by a caller.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/basis/basis.hpp"
#include "core/result.hpp"
#include "core/saved/reader.hpp"
#include "core/saved/writer.hpp"

namespace quorix_core::saved {

inline constexpr std::uint64_t kSphericalRecordSize = 17;
inline constexpr std::uint64_t kCylindricalRecordSize = 21;
inline constexpr std::uint64_t kPositionRecordSize = 24;

// The record size of a tagged basis (17 for tag 0, 21 for tag 1).
std::uint64_t record_size(const basis::MultipoleBasis& b) noexcept;

// Size of a basis block with n modes of record_size bytes at p positions, with
// overflow checking (the invalid-state error on overflow).
Result<std::uint64_t> basis_block_size(std::uint64_t n, std::uint64_t p, std::uint64_t record_size);
// The block size of this basis, without the tag byte.
Result<std::uint64_t> basis_block_size(const basis::MultipoleBasis& b);
// A destination and a source basis block (nd, pd and ns, ps) followed by
// tail bytes of other fields, with overflow checking.
Result<std::uint64_t> basis_pair_size(std::uint64_t nd, std::uint64_t pd, std::uint64_t ns, std::uint64_t ps,
                                      std::uint64_t record_size, std::uint64_t tail);
// The same for blocks of two kinds: destination records of destination_record
// bytes, source records of source_record bytes.
Result<std::uint64_t> basis_pair_size(std::uint64_t nd, std::uint64_t pd, std::uint64_t destination_record,
                                      std::uint64_t ns, std::uint64_t ps, std::uint64_t source_record,
                                      std::uint64_t tail);
// First pass over a state that starts with two basis blocks and ends with
// tail bytes: the counts read must account for exactly every byte.
Status check_basis_pair_length(ByteView bytes, std::uint64_t record_size, std::uint64_t tail);
Status check_basis_pair_length(ByteView bytes, std::uint64_t destination_record, std::uint64_t source_record,
                               std::uint64_t tail);

void write_positions(Writer& w, std::span<const basis::Position> positions);
void write_sw_basis(Writer& w, const basis::Basis<sw::Mode>& b);
void write_cw_basis(Writer& w, const basis::Basis<cw::Mode>& b);
// The tag byte, then the block of that kind.
void write_basis(Writer& w, const basis::MultipoleBasis& b);

// Positions are not checked here: a basis checks its own, other callers theirs.
Result<std::vector<basis::Position>> read_positions(Reader& r);
Result<basis::Basis<sw::Mode>> read_sw_basis(Reader& r);
Result<basis::Basis<cw::Mode>> read_cw_basis(Reader& r);
Result<basis::MultipoleBasis> read_basis(Reader& r);

// The head of the states of expansions between two bases: the destination
// and the source block, ks[0] and ks[1] (read unchecked) and the radial byte.
template <class Mode>
struct ExpansionHead {
  basis::Basis<Mode> destination;
  basis::Basis<Mode> source;
  std::array<std::complex<double>, 2> ks{};
  bool singular = false;
};

template <class Mode>
void write_expansion_head(Writer& w, const basis::Basis<Mode>& destination, const basis::Basis<Mode>& source,
                          const std::array<std::complex<double>, 2>& ks, bool singular);
template <class Mode>
Result<ExpansionHead<Mode>> read_expansion_head(Reader& r);

// Skips a basis block and returns its (n, p) without reading the records: the
// first pass of a reader that sizes the state before decoding it.
Result<std::pair<std::uint64_t, std::uint64_t>> read_basis_counts(Reader& r, std::uint64_t record_size);

}  // namespace quorix_core::saved
