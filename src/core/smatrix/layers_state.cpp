// Saved layer stack:
//   M u64 | C u64 | fixed_q u8 | ks (M pairs) | q (C pairs of f64) | thickness (M - 2 f64)
//   | per channel: bottom interface (634) | per step: kz0, kz1, phi0, phi1 | S00, S01, S11 (2 x 2 each)
//                                          | stacking residual (649) | interface (634)
#include "core/saved/state.hpp"
#include "core/smatrix/layers.hpp"

namespace quorix_core::smatrix::layers {
namespace {

using quorix_core::saved::invalid;
using quorix_core::saved::Reader;
using quorix_core::saved::StateSize;
using quorix_core::saved::Writer;

// The interface size comes from InterfaceResidual itself; the header comment above gives it as 634
// bytes.
constexpr std::uint64_t kInterface = interface::InterfaceResidual::kStateSize;
constexpr std::uint64_t kAdd = 649;  // stacking residual of order 2
// Per step: four complex values at 16 bytes each (64), then three 2 x 2 complex blocks at 64 bytes
// each, then the stacking residual and the top interface. from_state slices these same sizes.
constexpr std::uint64_t kStep = 64 + 3 * 64 + kAdd + kInterface;

}  // namespace

// The header is two u64 counts and the flag byte (17 bytes), then 32 per medium, 16 per q pair and
// 8 per thickness. Each channel holds the bottom interface plus media - 2 steps. Two media and one
// channel give 17 + 64 + 16 + 0 + 634 = 731.
Result<std::uint64_t> LayerStackResidual::state_size(std::uint64_t media, std::uint64_t channels) {
  // Fewer than two media would wrap media - 2 around.
  if (media < 2 || channels == 0) return invalid();
  std::uint64_t per_channel = 0, steps = 0;
  if (__builtin_mul_overflow(media - 2, kStep, &steps) || __builtin_add_overflow(steps, kInterface, &per_channel))
    return invalid();
  return StateSize{}.add(17).add(media, 32).add(channels, 16).add(media - 2, 8).add(channels, per_channel).total();
}

Result<quorix_core::saved::Bytes> LayerStackResidual::save_state() const {
  // The saved channel count is q.size(), and each entry of channels writes its own steps, so
  // channels and steps must match the counts for the bytes to fill the computed size.
  return quorix_core::saved::save_exact(state_size(ks.size(), q.size()), [&](Writer& w) {
    w.usize(ks.size());
    w.usize(q.size());
    w.flag(fixed_q);
    for (const KPair& k : ks) {
      w.complex(k[0]);
      w.complex(k[1]);
    }
    for (const QPair& p : q) {
      w.f64(p[0]);
      w.f64(p[1]);
    }
    for (double d : thickness) w.f64(d);
    for (const Channel& ch : channels) {
      ch.bottom.write_state(w);
      for (const Step& st : ch.steps) {
        for (const cplx& z : {st.kz[0], st.kz[1], st.phase[0], st.phase[1]}) w.complex(z);
        for (const compose::Block2& b : st.kept) w.matrix(Matrix(b));
        // Only the residual of the stacking record is stored; from_state rebuilds the record from
        // it.
        st.add.residual().write_state(w);
        st.top.write_state(w);
      }
    }
  });
}

Result<LayerStackResidual> LayerStackResidual::from_state(quorix_core::saved::ByteView bytes) {
  if (bytes.size() < 16) return invalid();
  Reader in(bytes);
  QX_TRY_ASSIGN(const std::uint64_t media, in.usize());
  QX_TRY_ASSIGN(const std::uint64_t count, in.usize());
  auto size = state_size(media, count);
  // Both counts come from the input, so the exact total is matched before any resize. This refuses
  // truncated or padded bytes and keeps every allocation bounded by the byte count.
  if (!size || *size != bytes.size()) return invalid();
  QX_TRY_ASSIGN(const std::uint8_t flag, in.byte());
  if (flag > 1) return invalid();
  LayerStackResidual r;
  r.fixed_q = flag == 1;
  r.ks.resize(media);
  for (KPair& k : r.ks)
    for (cplx& z : k) {
      QX_TRY_ASSIGN(z, quorix_core::saved::read_complex(in));
    }
  r.q.resize(count);
  for (QPair& p : r.q)
    for (double& v : p) {
      QX_TRY_ASSIGN(v, quorix_core::saved::read_f64(in));
    }
  r.thickness.resize(media - 2);
  for (double& d : r.thickness) {
    QX_TRY_ASSIGN(d, quorix_core::saved::read_f64(in));
    if (d < 0.0) return invalid();
  }
  r.channels.resize(count);
  for (Channel& ch : r.channels) {
    // Each nested state is cut to its fixed size and parsed by its own from_state, so a nested
    // reader never sees bytes beyond its part.
    QX_TRY_ASSIGN(auto bottom, in.raw(kInterface));
    QX_TRY_ASSIGN(ch.bottom, interface::InterfaceResidual::from_state(bottom));
    ch.steps.resize(media - 2);
    for (Step& st : ch.steps) {
      for (cplx* z : {&st.kz[0], &st.kz[1], &st.phase[0], &st.phase[1]}) {
        QX_TRY_ASSIGN(*z, quorix_core::saved::read_complex(in));
      }
      for (compose::Block2& b : st.kept) {
        QX_TRY_ASSIGN(const Matrix m, quorix_core::saved::read_matrix(in, 2, 2));
        b = m;
      }
      QX_TRY_ASSIGN(auto add, in.raw(kAdd));
      QX_TRY_ASSIGN(const compose::AddResidual residual, compose::AddResidual::from_state(add));
      QX_TRY_ASSIGN(st.add, compose::AddRecord2::from_residual(residual));
      QX_TRY_ASSIGN(auto top, in.raw(kInterface));
      QX_TRY_ASSIGN(st.top, interface::InterfaceResidual::from_state(top));
    }
  }
  QX_TRY(std::move(in).finish());
  return r;
}

}  // namespace quorix_core::smatrix::layers
