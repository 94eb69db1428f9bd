// The loops shared by fields, operators and their derivatives: points mapped
// in fixed chunks (one sample cache per chunk, reset per point), the
// operator's row blocks, and the reverse pass folded over at most 64 point
// blocks and merged in block order. Chunk and block boundaries depend on the
// sizes only (the operator's also on the thread count, which no entry
// depends on), so results are identical for every thread count; errors are
// those of the lowest failing point or block.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "core/fields/sampled.hpp"
#include "core/numerics/parallel/parallel.hpp"
#include "core/threads/threads.hpp"

namespace quorix_core::fields::detail {

// Points per task of the point maps.
inline constexpr std::uint64_t kPointChunk = 16;
// The reverse passes fold at most this many blocks.
inline constexpr std::uint64_t kMaxBlocks = 64;

inline std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept { return a / b + (a % b != 0 ? 1 : 0); }

template <class T>
Result<std::vector<T>> reserved(std::uint64_t n) {
  std::vector<T> v;
  try {
    v.reserve(n);
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(n, sizeof(T));
  }
  return v;
}

// point(i, cache) -> Result<Field> for every point, in point order.
template <std::size_t N, class PointFn>
Result<std::vector<Field>> map_points(const WaveSet& waves, std::span<const Point> points, PointFn&& point) {
  const std::uint64_t n = points.size();
  auto chunk = [&](std::uint64_t c) -> Result<std::vector<Field>> {
    QX_TRY_ASSIGN(SampleCache<N> cache, SampleCache<N>::create(waves));
    const std::uint64_t lo = c * kPointChunk, hi = std::min(n, lo + kPointChunk);
    QX_TRY_ASSIGN(std::vector<Field> out, reserved<Field>(hi - lo));
    for (std::uint64_t i = lo; i < hi; ++i) {
      cache.reset();
      QX_TRY_ASSIGN(const Field f, point(i, cache));
      out.push_back(f);
    }
    return out;
  };
  QX_TRY_ASSIGN(auto parts, numerics::parallel::try_map(ceil_div(n, kPointChunk), n >= 2, chunk));
  QX_TRY_ASSIGN(std::vector<Field> out, reserved<Field>(n));
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The 3P x M matrix whose entries (3i + c, j), c = 0..2, are written by
// entry(i, j, sample, out) from the sample of mode j at point i.
template <std::size_t N, class Entry>
Result<Matrix> fill_operator(const WaveSet& waves, std::span<const Point> points, Entry&& entry) {
  const std::uint64_t P = points.size();
  const std::size_t modes = waves.mode_count();
  QX_TRY_ASSIGN(Matrix out, numerics::memory::zeros(3 * P, modes));
  if (P == 0) return out;
  const std::uint64_t threads = threads::current_num_threads();
  const std::uint64_t R = operator_block_size(P, threads);
  const std::uint64_t blocks = ceil_div(P, R);
  cplx* data = out.data();
  const std::uint64_t rows = 3 * P;
  auto block = [&](std::uint64_t b) -> Result<char> {
    QX_TRY_ASSIGN(SampleCache<N> cache, SampleCache<N>::create(waves));
    const std::uint64_t hi = std::min(P, (b + 1) * R);
    cplx sample[18];
    for (std::uint64_t i = b * R; i < hi; ++i) {
      cache.reset();
      for (std::size_t j = 0; j < modes; ++j) {
        cplx* target = data + j * rows + 3 * i;
        if constexpr (N == 0) {
          QX_TRY(waves.sample<0>(j, points[i], cache, target));
        } else {
          QX_TRY(waves.sample<N>(j, points[i], cache, sample));
          entry(i, j, sample, target);
        }
      }
    }
    return char{0};
  };
  QX_TRY(numerics::parallel::try_map(blocks, blocks >= 2 && threads >= 2, block));
  return out;
}

// The reverse pass: for every point i and mode n, the cotangent g = cot(i, n, c)
// of component c meets the sample W of mode n at i with weight w(n). Point
// cotangents go to point_rows; the rest is summed per block and merged.
template <std::size_t N, class Cot, class Weight>
Result<Accumulator> reverse(const WaveSet& waves, std::span<const Point> points, bool with_coefficients, Cot&& cot,
                            Weight&& weight, std::vector<Point>& point_rows) {
  const std::uint64_t P = points.size();
  const std::size_t M = waves.mode_count();
  const std::size_t Q = waves.position_count();
  auto zero = [&]() -> Accumulator {
    Accumulator a;
    a.gradient.coefficients.assign(with_coefficients ? M : 0, cplx{});
    a.gradient.positions.assign(Q, basis::Position{});
    if constexpr (N == 5) a.axial.assign(M, 0.0);
    return a;
  };
  const std::uint64_t per = std::max<std::uint64_t>(1, ceil_div(P, kMaxBlocks));
  const std::uint64_t blocks = P == 0 ? 0 : ceil_div(P, per);
  std::vector<std::uint64_t> items(blocks);
  for (std::uint64_t b = 0; b < blocks; ++b) items[b] = b;
  auto fold = [&](Accumulator acc, std::uint64_t b) -> Result<Accumulator> {
    QX_TRY_ASSIGN(SampleCache<N> cache, SampleCache<N>::create(waves));
    cplx W[18];
    const std::uint64_t hi = std::min(P, (b + 1) * per);
    for (std::uint64_t i = b * per; i < hi; ++i) {
      cache.reset();
      Point& row = point_rows[i];
      for (std::size_t n = 0; n < M; ++n) {
        QX_TRY(waves.sample<N>(n, points[i], cache, W));
        const std::size_t s = waves.polarization(n);
        const std::uint64_t q = waves.position_index(n);
        const cplx w = weight(n);
        for (int c = 0; c < 3; ++c) {
          const cplx g = cot(i, n, c);
          if (with_coefficients) {
            acc.gradient.coefficients[n] += cplx{W[c].real() * g.real() + W[c].imag() * g.imag(),
                                                 W[c].real() * g.imag() - W[c].imag() * g.real()};
          }
          const cplx wk = numerics::mul(w, W[12 + c]);
          acc.gradient.wavenumbers[s] += cplx{wk.real() * g.real() + wk.imag() * g.imag(),
                                              wk.real() * g.imag() - wk.imag() * g.real()};
          const cplx h{w.real() * g.real() + w.imag() * g.imag(), w.imag() * g.real() - w.real() * g.imag()};
          if constexpr (N == 5) acc.axial[n] += W[15 + c].real() * h.real() - W[15 + c].imag() * h.imag();
          for (int d = 0; d < 3; ++d) {
            const cplx e = W[3 + 3 * c + d];
            const double v = e.real() * h.real() - e.imag() * h.imag();
            row[d] += v;
            acc.gradient.positions[q][d] -= v;
          }
        }
      }
    }
    return acc;
  };
  auto merge = [](Accumulator left, Accumulator right) -> Result<Accumulator> {
    return Accumulator::merge(std::move(left), right);
  };
  try {
    return numerics::parallel::try_fold_ordered(std::move(items), true, zero, fold, merge);
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory(M + 3 * Q, 16);
  }
}

}  // namespace quorix_core::fields::detail
