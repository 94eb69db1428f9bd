// Saved state of the channel residuals:
//   basis block (spherical 17-byte or cylindrical 21-byte mode records),
//   ks[0], ks[1] (real, imaginary f64 each), C (u64), C records {q0 f64,
//   q1 f64, polarisation u8}, measure (f64), flags byte (spheres: bit 0
//   helicity, bit 1 fixed_q; cylinders: fixed_q).
// Length 16 + 17 N (21 N) + 24 P + 17 C + 49.
#include <utility>

#include "core/channels/arrays.hpp"
#include "core/numerics/reserve.hpp"
#include "core/saved/basis.hpp"

namespace quorix_core::channels {

namespace {

constexpr std::uint64_t kChannelRecordSize = 17;
// Wavenumbers, channel count, measure, flags.
constexpr std::uint64_t kFixedTail = 32 + 8 + 8 + 1;

Result<std::uint64_t> state_length(std::uint64_t n, std::uint64_t p, std::uint64_t c, std::uint64_t record) {
  return saved::StateSize{}.add(16).add(n, record).add(p, saved::kPositionRecordSize).add(c, kChannelRecordSize)
      .add(kFixedTail)
      .total();
}

void write_channel_state(saved::Writer& w, const ChannelList& list) {
  for (const auto& k : list.ks) w.complex(k);
  w.usize(list.q.size());
  const std::size_t c = std::min(list.q.size(), list.polarizations.size());
  for (std::size_t j = 0; j < c; ++j) {
    w.f64(list.q[j][0]);
    w.f64(list.q[j][1]);
    w.byte(list.polarizations[j]);
  }
  w.f64(list.measure);
}

// Reads the channel part, which with one flags byte must end the state;
// values are raw bits, checked by the caller.
Result<ChannelList> read_channel_state(saved::Reader& r) {
  const std::uint64_t before = r.remaining();
  ChannelList list;
  for (auto& k : list.ks) {
    QX_TRY_ASSIGN(k, r.complex());
  }
  QX_TRY_ASSIGN(const std::uint64_t c, r.count(kChannelRecordSize));
  if (before != kChannelRecordSize * c + kFixedTail) return saved::invalid();
  QX_TRY(numerics::memory::reserve(list.q, c));
  QX_TRY(numerics::memory::reserve(list.polarizations, c));
  for (std::uint64_t j = 0; j < c; ++j) {
    Pair q;
    QX_TRY_ASSIGN(q[0], r.f64());
    QX_TRY_ASSIGN(q[1], r.f64());
    QX_TRY_ASSIGN(const std::uint8_t pol, r.byte());
    list.q.push_back(q);
    list.polarizations.push_back(pol);
  }
  QX_TRY_ASSIGN(list.measure, r.f64());
  return list;
}

template <class Residual, class WriteBasis>
Result<saved::Bytes> save(const Residual& res, std::uint64_t record, std::uint8_t flags, WriteBasis&& write_basis) {
  QX_TRY_ASSIGN(const std::uint64_t size,
                state_length(res.basis.modes.size(), res.basis.positions.size(), res.channels.q.size(), record));
  QX_TRY_ASSIGN(saved::Writer w, saved::Writer::with_capacity(size));
  write_basis(w, res.basis);
  write_channel_state(w, res.channels);
  w.byte(flags);
  return std::move(w).finish();
}

// The basis, the channel part and the flags byte, which must be the last byte.
template <class Residual, class ReadBasis>
Result<std::pair<Residual, std::uint8_t>> read_state(saved::ByteView bytes, ReadBasis&& read_basis) {
  saved::Reader r(bytes);
  Residual out;
  QX_TRY_ASSIGN(out.basis, read_basis(r));
  QX_TRY_ASSIGN(out.channels, read_channel_state(r));
  QX_TRY_ASSIGN(const std::uint8_t flags, r.byte());
  QX_TRY(std::move(r).finish());
  return std::pair{std::move(out), flags};
}

}  // namespace

Result<std::uint64_t> SphericalChannelsResidual::state_size(std::uint64_t n, std::uint64_t p, std::uint64_t c) {
  return state_length(n, p, c, saved::kSphericalRecordSize);
}

Result<std::uint64_t> CylindricalChannelsResidual::state_size(std::uint64_t n, std::uint64_t p, std::uint64_t c) {
  return state_length(n, p, c, saved::kCylindricalRecordSize);
}

Result<saved::Bytes> SphericalChannelsResidual::save_state() const {
  const auto flags = static_cast<std::uint8_t>((fixed_q ? 2 : 0) + (helicity ? 1 : 0));
  return save(*this, saved::kSphericalRecordSize, flags, saved::write_sw_basis);
}

Result<saved::Bytes> CylindricalChannelsResidual::save_state() const {
  return save(*this, saved::kCylindricalRecordSize, fixed_q ? 1 : 0, saved::write_cw_basis);
}

Result<SphericalChannelsResidual> SphericalChannelsResidual::from_state(saved::ByteView bytes) {
  QX_TRY_ASSIGN(auto read, read_state<SphericalChannelsResidual>(bytes, saved::read_sw_basis));
  auto& [out, flags] = read;
  if (flags > 3) return saved::invalid();
  out.helicity = (flags & 1) != 0;
  out.fixed_q = flags >= 2;
  const ChannelList& list = out.channels;
  QX_TRY(validate_channels(list.ks, list.q, list.polarizations, list.measure, out.helicity));
  return std::move(out);
}

Result<CylindricalChannelsResidual> CylindricalChannelsResidual::from_state(saved::ByteView bytes) {
  QX_TRY_ASSIGN(auto read, read_state<CylindricalChannelsResidual>(bytes, saved::read_cw_basis));
  auto& [out, flags] = read;
  if (flags > 1) return saved::invalid();
  out.fixed_q = flags == 1;
  const ChannelList& list = out.channels;
  QX_TRY(validate_channel_list(list.ks, list.q, list.polarizations, list.measure));
  return std::move(out);
}

}  // namespace quorix_core::channels
