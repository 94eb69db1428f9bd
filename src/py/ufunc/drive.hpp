// The inner-loop driver of the module's ufuncs: evaluates the n elements of one
// NumPy inner-loop call once (all inputs broadcast), in index order on the
// calling thread, or in parallel pieces on the worker pool, and writes the
// output. Generic over the element function, so each loop instance gets its own
// tight loop: per element nothing runs but the element and one relaxed atomic
// load. Python-free: the loop guard (ffi.hpp) wraps it for NumPy.
//
// Parallel evaluation gathers the values in a buffer and writes the output only
// when every element succeeded; a failure reports the error of the lowest
// failing index, whatever the thread count and the schedule, so the parallel
// path reports what the serial loop would report.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/result.hpp"
#include "core/threads/threads.hpp"
#include "platform/memory/huge_pages.hpp"

namespace quorix_py::ufunc::ffi {

using quorix_core::Error;
using quorix_core::Result;
using quorix_core::Status;

// Element result of the loops whose output has a core axis of length 3.
using Vector3 = std::array<std::complex<double>, 3>;

// Stores element values at the output of a NumPy call: args[nin] with outer
// step steps[nin]; three-component values use the core stride steps[nin + 1].
template <class T>
struct Output;

template <>
struct Output<double> {
  char* base;
  std::intptr_t step;
  Output(char* const* args, const std::intptr_t* steps, std::size_t nin) : base(args[nin]), step(steps[nin]) {}
  void store(std::uint64_t i, const double& v) const {
    std::memcpy(base + static_cast<std::intptr_t>(i) * step, &v, sizeof v);
  }
};

template <>
struct Output<std::complex<double>> {
  char* base;
  std::intptr_t step;
  Output(char* const* args, const std::intptr_t* steps, std::size_t nin) : base(args[nin]), step(steps[nin]) {}
  void store(std::uint64_t i, const std::complex<double>& v) const {
    std::memcpy(base + static_cast<std::intptr_t>(i) * step, &v, sizeof v);
  }
};

template <>
struct Output<Vector3> {
  char* base;
  std::intptr_t step;
  std::intptr_t core_step;
  Output(char* const* args, const std::intptr_t* steps, std::size_t nin)
      : base(args[nin]), step(steps[nin]), core_step(steps[nin + 1]) {}
  void store(std::uint64_t i, const Vector3& v) const {
    char* at = base + static_cast<std::intptr_t>(i) * step;
    for (std::size_t c = 0; c < 3; ++c) {
      std::memcpy(at + static_cast<std::intptr_t>(c) * core_step, &v[c], sizeof v[c]);
    }
  }
};

// Whether input k overlaps the output other than in place. Such a call runs
// serially, so that each element sees the writes of the elements before it, as
// in a plain loop. A span runs from the first byte of the lowest element to the
// first byte of the highest one (computed in 128 bits, so no wrap-around);
// spans touching at one address overlap. An input with the output's pointer and
// the output's nonzero step is an in-place call and does not count: the parallel
// path reads every input before the output is written.
inline bool overlaps_output(char* const* args, const std::intptr_t* steps, std::size_t nin, std::size_t k,
                            std::uint64_t n) {
  using Wide = __int128;
  const auto span = [n](const char* p, std::intptr_t s) {
    const Wide a = static_cast<Wide>(reinterpret_cast<std::uintptr_t>(p));
    const Wide b = a + static_cast<Wide>(n - 1) * static_cast<Wide>(s);
    return std::pair<Wide, Wide>{std::min(a, b), std::max(a, b)};
  };
  if (args[k] == args[nin] && steps[k] == steps[nin] && steps[nin] != 0) return false;
  const auto [in_lo, in_hi] = span(args[k], steps[k]);
  const auto [out_lo, out_hi] = span(args[nin], steps[nin]);
  return !(in_hi < out_lo || out_hi < in_lo);
}

inline constexpr std::uint64_t kPiecesPerThread = 4;

// Index ranges of the pieces of one call: about four per thread (or as many as
// the call's schedule asks for), cut at multiples of `align` (so that pieces
// never cut a block) and balanced, sizes differing by at most one unit of
// align. Balance matters: the last piece claimed sets the end of the call, and
// a piece that takes the remainder of a rounded chunk can be twice the others
// (one thread then works 5 pieces' worth while the rest work 4).
struct Pieces {
  std::uint64_t n = 0;
  std::uint64_t align = 1;
  std::uint64_t units = 0;  // ceil(n / align)
  std::uint64_t count = 0;

  static Pieces of(std::uint64_t n, std::uint64_t threads, std::uint64_t align = 1,
                   std::uint64_t per_thread = kPiecesPerThread) {
    const std::uint64_t t = std::max<std::uint64_t>(threads, 1);
    const std::uint64_t a = std::max<std::uint64_t>(align, 1);
    const std::uint64_t units = n / a + (n % a != 0 ? 1 : 0);
    const std::uint64_t per = std::max<std::uint64_t>(per_thread, 1);
    const std::uint64_t count = std::max<std::uint64_t>(1, std::min(units, per * t));
    return Pieces{n, a, units, count};
  }
  std::uint64_t begin(std::uint64_t p) const {
    const auto unit = static_cast<std::uint64_t>(static_cast<unsigned __int128>(units) * p / count);
    return std::min(n, unit * align);
  }
  std::uint64_t end(std::uint64_t p) const { return p + 1 == count ? n : begin(p + 1); }
};

// How a call is run: serially below `threshold` elements, else in about
// `pieces_per_thread` pieces per thread. A call whose elements may differ in
// cost a thousandfold asks for many small pieces: claimed one at a time, they
// spread its costly elements over every worker, where four large pieces per
// thread could leave several of them to one.
struct Schedule {
  std::uint64_t threshold;
  std::uint64_t pieces_per_thread;
  constexpr Schedule(std::uint64_t threshold_, std::uint64_t pieces_per_thread_ = kPiecesPerThread)
      : threshold(threshold_), pieces_per_thread(pieces_per_thread_) {}
};

// A loop may also evaluate whole blocks: `block(begin, end, values)` fills
// values[0 .. end - begin) for the indices [begin, end) at once (for example
// several orders at one argument from one recurrence) and returns true, or
// returns false, after which each index of the block is evaluated by itself
// (and reports its own failure). Blocks are the fixed index ranges
// [k size, (k + 1) size) of the call, cut alike for every thread count, so the
// values do not depend on it.
struct NoBlocks {
  static constexpr std::uint64_t size = 1;
  template <class T>
  bool operator()(std::uint64_t, std::uint64_t, T*) const {
    return false;
  }
};

// Uninitialised room for n values (the element types are trivially copyable).
// The pieces touch it first, so its pages are faulted in by the threads that
// fill them rather than zeroed by the caller before the parallel part.
template <class T>
struct Scratch {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  struct Free {
    void operator()(T* p) const noexcept { std::free(p); }
  };
  std::unique_ptr<T, Free> data;
  static std::optional<Scratch> of(std::uint64_t n) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(n, sizeof(T), &bytes) || bytes > PTRDIFF_MAX) return std::nullopt;
    // A large scratch is fresh memory on every call, first touched by the
    // pieces: aligned to and advised for huge pages.
    using quorix_platform::memory::kHugeBuffer;
    using quorix_platform::memory::kHugePage;
    const bool huge = bytes >= kHugeBuffer;
    const std::uint64_t size = huge ? (bytes + kHugePage - 1) & ~std::uint64_t{kHugePage - 1} : bytes;
    T* p = static_cast<T*>(huge ? std::aligned_alloc(kHugePage, static_cast<std::size_t>(size))
                                : std::malloc(static_cast<std::size_t>(size)));
    if (p == nullptr) return std::nullopt;
    quorix_platform::memory::advise_huge_pages(p, static_cast<std::size_t>(size));
    return Scratch{std::unique_ptr<T, Free>(p)};
  }
};

// Evaluates all n elements and writes them to the output, or returns the error
// of the lowest failing index and writes nothing. `exec` is the pool that runs
// the pieces:
//   exec.threads()              its worker count,
//   exec.for_each(count, body)  runs body(p) for p in [0, count) concurrently and
//                               returns when all have finished (rethrowing a
//                               failure raised inside a piece).
//
// Each piece evaluates its indices in increasing order into a scratch buffer
// and ends at its first failure, recording the error in its own slot and
// lowering the shared lowest failing index by compare-and-exchange. A piece
// stops early only once a failure below its current index is known, since
// nothing it could still find would be reported. The piece that holds the
// lowest failing index f therefore always reaches f, and no piece before it
// fails: the first recorded slot in piece order is the error of f. No element
// is evaluated twice. Once every piece succeeded, a second pass of the same
// pieces copies the values to the output, so that neither the copy nor the
// first touch of the output's pages is left to the calling thread alone.
template <class T, class Element, class Exec, class Block = NoBlocks>
Status drive_parallel(std::uint64_t n, const Element& element, Exec& exec, const Output<T>& output,
                      const Block& block = {}, std::uint64_t pieces_per_thread = kPiecesPerThread) {
  constexpr bool blocks = Block::size > 1;
  const Pieces pieces = Pieces::of(n, exec.threads(), Block::size, pieces_per_thread);
  std::optional<Scratch<T>> values = Scratch<T>::of(n);
  if (!values) return Error::out_of_memory(n, sizeof(T));
  std::unique_ptr<std::optional<Error>[]> errors(new (std::nothrow) std::optional<Error>[pieces.count]);
  if (!errors) return Error::out_of_memory(pieces.count, sizeof(std::optional<Error>));

  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  std::atomic<std::uint64_t> lowest{kNone};
  T* const out = values->data.get();

  exec.for_each(pieces.count, [&](std::uint64_t p) {
    const std::uint64_t end = pieces.end(p);
    std::uint64_t block_end = 0;  // indices below it came from their block
    for (std::uint64_t i = pieces.begin(p); i < end; ++i) {
      if (lowest.load(std::memory_order_relaxed) < i) return;
      if constexpr (blocks) {
        if (i >= block_end && i % Block::size == 0) {
          const std::uint64_t stop = std::min(end, i + Block::size);
          if (block(i, stop, out + i)) {
            block_end = stop;
            i = stop - 1;
            continue;
          }
        }
      }
      Result<T> value = element(i);
      if (!value) {
        errors[p].emplace(std::move(value).error());
        std::uint64_t seen = lowest.load(std::memory_order_relaxed);
        while (i < seen && !lowest.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
        }
        return;
      }
      out[i] = std::move(value).value();
    }
  });

  // for_each returned after every piece finished; its join orders the slots.
  if (lowest.load(std::memory_order_relaxed) == kNone) {
    exec.for_each(pieces.count, [&](std::uint64_t p) {
      for (std::uint64_t i = pieces.begin(p), end = pieces.end(p); i < end; ++i) output.store(i, out[i]);
    });
    return {};
  }
  for (std::uint64_t p = 0; p < pieces.count; ++p) {
    if (errors[p]) return std::move(*errors[p]);
  }
  quorix_core::internal_error("parallel loop lost its failure");
}

// The pool interface that `drive` needs:
//   runner.threads()       threads available to the calling thread (serial below 2),
//   runner.install(job)    runs job(exec) inside the pool, blocking the caller, and
//                          returns its result; exec is as for drive_parallel.
//
// Evaluates and writes the n elements of one inner-loop call; returns success
// or the error of the lowest failing index. `element(i)` reads input k of
// element i at args[k] + i * steps[k] and returns Result<T>; it must be
// deterministic and write nothing, since indices run concurrently.
template <class T, class Element, class Runner, class Block = NoBlocks>
Status drive(char* const* args, const std::intptr_t* dimensions, const std::intptr_t* steps, std::size_t nin,
             Schedule schedule, const Element& element, Runner&& runner, const Block& block = {}) {
  const std::uint64_t n = dimensions[0] > 0 ? static_cast<std::uint64_t>(dimensions[0]) : 0;
  const Output<T> output(args, steps, nin);

  if (n >= 2 && std::all_of(steps, steps + nin, [](std::intptr_t s) { return s == 0; })) {
    Result<T> value = element(0);
    if (!value) return std::move(value).error();
    for (std::uint64_t i = 0; i < n; ++i) output.store(i, *value);
    return {};
  }
  if (n == 0) return {};

  bool serial = n == 1 || n < schedule.threshold;
  for (std::size_t k = 0; k < nin && !serial; ++k) serial = overlaps_output(args, steps, nin, k, n);
  if (!serial) serial = runner.threads() < 2;

  if (serial) {
    if constexpr (Block::size > 1) {
      T buffer[Block::size];
      for (std::uint64_t i = 0; i < n; i += Block::size) {
        const std::uint64_t stop = std::min(n, i + Block::size);
        if (block(i, stop, buffer)) {
          for (std::uint64_t k = i; k < stop; ++k) output.store(k, buffer[k - i]);
          continue;
        }
        for (std::uint64_t k = i; k < stop; ++k) {
          Result<T> value = element(k);
          if (!value) return std::move(value).error();
          output.store(k, *value);
        }
      }
      return {};
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      Result<T> value = element(i);
      if (!value) return std::move(value).error();
      output.store(i, *value);
    }
    return {};
  }

  return runner.install(
      [&](auto& exec) { return drive_parallel<T>(n, element, exec, output, block, schedule.pieces_per_thread); });
}

// The program's worker pool as `drive` uses it: the thread count of the calling
// thread (its pool's on a worker, else the budget's), and the evaluation run
// inside the pool of the current budget while the caller waits and helps.
struct PoolExec {
  quorix_platform::pool::Executor* executor;  // null: no pool at all, serial
  std::uint64_t threads() const { return executor ? executor->size() : 1; }
  // Each driver piece is claimed by itself: there are already about four per
  // thread, and grouping them in pairs would double the tail of uneven ones.
  template <class F>
  void for_each(std::uint64_t count, F&& f) {
    if (executor == nullptr) {
      for (std::uint64_t p = 0; p < count; ++p) f(p);
      return;
    }
    executor->for_each(count, f);
  }
};

struct PoolRunner {
  std::uint64_t threads() const { return quorix_core::threads::current_num_threads(); }
  template <class Job>
  auto install(Job&& job) {
    return quorix_core::threads::install([&] {
      PoolExec exec{quorix_platform::pool::Executor::current()};
      return job(exec);
    });
  }
};

template <class T, class Element>
Status drive(char* const* args, const std::intptr_t* dimensions, const std::intptr_t* steps, std::size_t nin,
             Schedule schedule, const Element& element) {
  return drive<T>(args, dimensions, steps, nin, schedule, element, PoolRunner{});
}

}  // namespace quorix_py::ufunc::ffi
