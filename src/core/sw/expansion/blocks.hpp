// Expansion matrices between spherical bases, block by block. All entries
// that join one destination position to one source position share one
// displacement and one pair of mode lists, hence one translation plan: a
// block is such a (destination group, source group) pair, and a basis of
// identical particles needs a single plan for the whole matrix.
//
// Blocks are evaluated in parallel batches of at most 2^20 entries (a larger
// block forms a batch of its own); every matrix entry belongs to exactly one
// block, so the matrix does not depend on the thread count.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/basis/basis.hpp"
#include "core/numerics/memory.hpp"
#include "core/numerics/parallel/parallel.hpp"
#include "core/result.hpp"
#include "core/sw/plan/plan.hpp"

namespace quorix_core::sw {

// The modes of one position: their basis indices (ascending) and the modes.
struct PositionGroup {
  std::vector<std::uint64_t> rows;
  std::vector<Mode> modes;
};

// The groups of a basis by ascending position index; positions without
// modes have none.
std::map<std::uint64_t, PositionGroup> groups(std::span<const std::pair<std::uint64_t, Mode>> modes);

}  // namespace quorix_core::sw

namespace quorix_core::sw::expansion {

using cplx = std::complex<double>;
using Matrix = numerics::memory::Matrix;
using SwBasis = basis::Basis<Mode>;

struct Block {
  std::vector<std::uint64_t> rows;     // destination basis indices
  std::vector<std::uint64_t> columns;  // source basis indices
  std::vector<std::uint8_t> polarizations;  // of each source column
  std::shared_ptr<const plan::TranslationPlan> plan;  // destination modes from source modes
  std::uint64_t destination_position = 0;
  std::uint64_t source_position = 0;
  Point displacement{};  // destination position - source position

  std::uint64_t entries() const noexcept { return rows.size() * columns.size(); }

  // The block's part of a full-size matrix, R x C entries at column R + row
  // (the plan's pair order). With filter, only the columns of the given
  // polarization; the others are zero.
  Result<std::vector<cplx>> gather(const Matrix& matrix, bool filter, std::uint8_t polarization) const;
};

// One block's entries in the plan's pair order: first with ks[0], second
// with ks[1]; second absent when first serves every column, both absent for
// a block that stays zero.
struct BlockValues {
  std::optional<std::vector<cplx>> first;
  std::optional<std::vector<cplx>> second;
};

// One block per (destination group, source group), destination groups
// outside, each in ascending position order. Plans are built once per
// distinct pair of mode lists; with normalize_harmonics every term of a new
// plan is divided by the normalisation of its spherical harmonic,
// sqrt((2p + 1) / 4 pi) sqrt((p - q)! / (p + q)!).
Result<std::vector<Block>> blocks(const SwBasis& destination, const SwBasis& source, bool helicity,
                                  bool normalize_harmonics);

// The blocks of one batch start at begin and end before the returned index.
std::size_t batch_end(std::span<const Block> blocks, std::size_t begin) noexcept;
inline constexpr std::uint64_t kBatchEntries = std::uint64_t{1} << 20;

// evaluate(block) for every block on the worker pool, results in block
// order; the error of the lowest failing block otherwise.
template <class Evaluate>
auto collect(std::span<const Block> blocks, Evaluate&& evaluate) {
  return numerics::parallel::try_map(blocks.size(), true,
                                     [&](std::uint64_t b) { return evaluate(blocks[b]); });
}

// The rows x columns matrix from evaluate(block, parts) -> Result<BlockValues>,
// batch by batch. parts is a hint for the evaluation's own parallel work.
template <class Evaluate>
Result<Matrix> assemble(std::uint64_t rows, std::uint64_t columns, std::span<const Block> blocks,
                        Evaluate&& evaluate);

namespace detail {
void scatter(Matrix& m, const Block& block, const BlockValues& values) noexcept;
std::uint64_t parts(std::size_t batch_blocks) noexcept;
}  // namespace detail

template <class Evaluate>
Result<Matrix> assemble(std::uint64_t rows, std::uint64_t columns, std::span<const Block> blocks,
                        Evaluate&& evaluate) {
  QX_TRY_ASSIGN(Matrix m, numerics::memory::zeros(rows, columns));
  for (std::size_t begin = 0; begin < blocks.size();) {
    const std::size_t end = batch_end(blocks, begin);
    const std::span<const Block> batch = blocks.subspan(begin, end - begin);
    const std::uint64_t parts = detail::parts(batch.size());
    // Every entry belongs to exactly one block, so each task writes its own
    // block's entries as soon as they are known: the matrix is the same as
    // after an ordered scatter, and no block values outlive their task. A
    // failed batch drops the whole matrix.
    auto write = [&](const Block& b) -> Status {
      QX_TRY_ASSIGN(const BlockValues values, evaluate(b, parts));
      detail::scatter(m, b, values);
      return {};
    };
    QX_TRY(collect(batch, [&](const Block& b) -> Result<bool> {
      QX_TRY(write(b));
      return true;
    }));
    begin = end;
  }
  return m;
}

}  // namespace quorix_core::sw::expansion
