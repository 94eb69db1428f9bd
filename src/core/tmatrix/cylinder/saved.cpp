// Saved state of a cylinder T-matrix residual:
//
//   K (u64) | b (u64) | N (u64) | N mode records
//
// A mode record: its kz index (u64), the mirrored flag (u8), then its Mie
// residual (coeffs/mie_cyl/saved.hpp, 1304 b + 112 bytes), written once per
// mode even when modes share it. A restored residual holds one Mie residual
// per mode.
#include "core/coeffs/mie_cyl/saved.hpp"
#include "core/tmatrix/cylinder/cylinder.hpp"

namespace quorix_core::tmatrix::cylinder {

namespace {

constexpr std::uint64_t kHeaderBytes = 24;
constexpr std::uint64_t kRecordBytes = 9;  // kz index and mirrored flag

}  // namespace

Result<std::uint64_t> CylinderResidual::state_size(std::uint64_t kz_count, std::uint64_t mmax,
                                                   std::uint64_t boundaries) {
  if (kz_count == 0 || mmax > 128) return saved::invalid();
  std::uint64_t modes = 0;
  if (__builtin_mul_overflow(kz_count, 2 * mmax + 1, &modes)) return saved::invalid();
  QX_TRY_ASSIGN(const std::uint64_t mie, coeffs::mie_cyl::saved::state_size(boundaries));
  std::uint64_t size = 0;
  if (__builtin_mul_overflow(modes, mie + kRecordBytes, &size) || __builtin_add_overflow(size, kHeaderBytes, &size))
    return saved::invalid();
  return size;
}

Result<saved::Bytes> CylinderResidual::save_state() const {
  const std::uint64_t modes = blocks.size();
  if (kz_count == 0 || modes % kz_count != 0 || (modes / kz_count) % 2 == 0) return saved::invalid();
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(kz_count, (modes / kz_count - 1) / 2, boundaries));
  QX_TRY_ASSIGN(saved::Writer w, saved::Writer::with_capacity(size));
  w.usize(kz_count);
  w.usize(boundaries);
  w.usize(modes);
  for (const Block& b : blocks) {
    w.usize(b.kz_index);
    w.flag(b.mirrored);
    residuals[b.residual].write_state(w);
  }
  return std::move(w).finish();
}

Result<CylinderResidual> CylinderResidual::from_state(saved::ByteView bytes) {
  saved::Reader r(bytes);
  if (r.remaining() < kHeaderBytes) return saved::invalid();
  CylinderResidual out;
  QX_TRY_ASSIGN(out.kz_count, r.usize());
  QX_TRY_ASSIGN(out.boundaries, r.usize());
  QX_TRY_ASSIGN(const std::uint64_t modes, r.usize());
  const std::uint64_t k = out.kz_count;
  if (k == 0 || modes == 0 || modes % k != 0 || (modes / k) % 2 == 0) return saved::invalid();
  QX_TRY_ASSIGN(const std::uint64_t size, state_size(k, (modes / k - 1) / 2, out.boundaries));
  if (size != bytes.size()) return saved::invalid();
  out.blocks.reserve(modes);
  out.residuals.reserve(modes);
  for (std::uint64_t j = 0; j < modes; ++j) {
    QX_TRY_ASSIGN(const std::uint64_t kz_index, r.usize());
    QX_TRY_ASSIGN(const std::uint8_t mirrored, r.byte());
    if (kz_index >= k || mirrored > 1) return saved::invalid();
    QX_TRY_ASSIGN(MieCylResidual mie, MieCylResidual::read_state(r));
    if (mie.radii.size() != out.boundaries) return saved::invalid();
    out.residuals.push_back(std::move(mie));
    out.blocks.push_back({kz_index, j, mirrored == 1});
  }
  QX_TRY(std::move(r).finish());
  return out;
}

}  // namespace quorix_core::tmatrix::cylinder
