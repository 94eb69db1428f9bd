// The 40 loops of the lattice-sum ufuncs: one generic loop per family (part of
// the sum), geometry and label type. The lattice is built once when `kpar` and
// `a` are broadcast, else per element; each element checks its labels, places
// its inputs on the geometry's axes and evaluates one lattice sum.
#include "py/ufunc/loops/lattice_loops.hpp"

#include <cmath>
#include <optional>

#include "core/lattice/ewald.hpp"
#include "py/ufunc/ffi.hpp"
#include "py/ufunc/lattice_family.hpp"
#include "py/ufunc/loops/driven.hpp"

namespace quorix_py::ufunc::loops {

namespace {

namespace lattice = quorix_core::lattice;
using quorix_core::lattice::Matrix3;
using quorix_core::lattice::Vector3;

// Error text for an int64 label that lies outside the signed 32-bit range.
inline constexpr const char* kModeRange = "lattice mode exceeds i32 range";
// Parallel threshold passed to ffi::drive for every lattice call, whatever the family or geometry.
inline constexpr std::uint64_t kParallelThreshold = 8;

// Checks and narrows one label of element i. An int64 label is only range-checked: 3000000000
// fails, while -5 passes unchanged. A float64 label goes through label(), so it must be a whole
// number no larger than 260 in magnitude: 2.5 and 300.0 fail.
template <bool IntLabels>
Result<std::int32_t> read_label(char* const* args, const std::intptr_t* steps, std::size_t k, std::uint64_t i) {
  if constexpr (IntLabels) {
    const auto v = read<std::int64_t>(args, steps, k, i);
    if (v < INT32_MIN || v > INT32_MAX) return Error::invalid_input(kModeRange);
    return static_cast<std::int32_t>(v);
  } else {
    std::int32_t out = 0;
    if (!label(read<double>(args, steps, k, i), out)) return Error::invalid_input(kLabelsRange);
    return out;
  }
}

// Where the operands of one call lie: outer steps, then the core steps of
// kpar, the rows and entries of a, and r.
template <std::size_t G>
struct Layout {
  static constexpr const LatticeGeometry& geometry = LATTICE_GEOMETRIES[G];
  static constexpr std::size_t labels = geometry.labels;
  // Operand columns follow the labels. For a two-label geometry, k is 2, kpar 3, cell 4, shift 5
  // and last 6, giving seven inputs.
  static constexpr std::size_t k = labels, kpar = labels + 1, cell = labels + 2, shift = labels + 3,
                               last = labels + 4, nin = labels + 5;
  static constexpr std::uint64_t d = geometry.dimension;

  char* const* args;
  const std::intptr_t* steps;

  // The steps array holds one outer step for each of the nin inputs and for the one output, and
  // the core steps come after these. With nin = 7, core(0) is therefore steps[8].
  std::intptr_t core(std::size_t c) const noexcept { return steps[nin + 1 + c]; }

  // Reads a double from element i's outer offset plus a byte offset inside its core dimensions. It
  // copies through memcpy, like read(), because the columns are only byte-strided.
  double at(std::size_t operand, std::uint64_t i, std::intptr_t offset) const noexcept {
    double v;
    std::memcpy(&v, args[operand] + static_cast<std::intptr_t>(i) * steps[operand] + offset, sizeof v);
    return v;
  }

  // One direct shell reads neither reduced basis: it is built without them.
  Result<lattice::cell::BlochLattice> build(std::uint64_t i, bool direct) const {
    // Entries beyond dimension d stay zero, so a lower-dimensional lattice fills only its leading
    // rows and components.
    Matrix3 rows{};
    Vector3 bloch{};
    // A one-dimensional lattice has no core dimension on kpar or a, so each is a single value at
    // offset 0.
    if constexpr (d == 1) {
      rows[0][0] = at(cell, i, 0);
      bloch[0] = at(kpar, i, 0);
    } else {
      for (std::size_t p = 0; p < d; ++p) {
        bloch[p] = at(kpar, i, static_cast<std::intptr_t>(p) * core(0));
        for (std::size_t q = 0; q < d; ++q)
          rows[p][q] = at(cell, i, static_cast<std::intptr_t>(p) * core(1) + static_cast<std::intptr_t>(q) * core(2));
      }
    }
    return direct ? lattice::cell::BlochLattice::unreduced(rows, bloch, d)
                  : lattice::cell::BlochLattice::from_array(rows, bloch, d);
  }

  // Places r on the axes its geometry uses and leaves the other components at zero.
  Vector3 shift_of(std::uint64_t i) const noexcept {
    Vector3 r{};
    // A scalar r lies on z in spherical geometries and on x otherwise.
    if constexpr (d == 1 && !geometry.shifted) {
      r[geometry.spherical ? 2 : 0] = at(shift, i, 0);
    } else {
      // Three components are read when the geometry is spherical and either shifted or
      // three-dimensional, and two otherwise. For example, a spherical, unshifted 2D geometry
      // fills x and y and leaves z at 0.
      const std::size_t count = geometry.spherical && (geometry.shifted || d == 3) ? 3 : 2;
      // In 1D, kpar and a have no core steps, so r's own core step is core(0). Otherwise it comes
      // after kpar's step and a's two steps.
      const std::intptr_t step = d == 1 ? core(0) : core(3);
      for (std::size_t c = 0; c < count; ++c) r[c] = at(shift, i, static_cast<std::intptr_t>(c) * step);
    }
    return r;
  }
};

}  // namespace

template <std::size_t F, std::size_t G, bool IntLabels>
void lattice_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  using L = Layout<G>;
  constexpr const LatticePart& family = LATTICE_PARTS[F];
  ffi::guard(true, [&]() -> quorix_core::Status {
    const L layout{args, steps};
    const std::int64_t n = dimensions[0];
    std::optional<lattice::cell::BlochLattice> shared;
    // The lattice is shared only when both kpar and a are broadcast. It is built from element 0 on
    // the calling thread, and a failure here ends the call before any element runs.
    if (n >= 1 && steps[L::kpar] == 0 && steps[L::cell] == 0) {
      QX_TRY_ASSIGN(shared, layout.build(0, family.direct));
    }
    const auto element = [&](std::uint64_t i) -> Result<cplx> {
      QX_TRY_ASSIGN(const std::int32_t first, read_label<IntLabels>(args, steps, 0, i));
      std::int32_t second = 0;
      // Only two-label geometries read a second label column.
      if constexpr (L::labels == 2) {
        QX_TRY_ASSIGN(second, read_label<IntLabels>(args, steps, 1, i));
      }
      lattice::Mode mode;
      if constexpr (L::geometry.spherical) {
        mode = {lattice::WaveKind::Spherical, first, second};
      } else {
        // A cylindrical mode takes only the first label and fills its third field with 0.
        mode = {lattice::WaveKind::Cylindrical, first, 0};
      }
      // Without a shared lattice, each element builds its own and drops it when the element ends.
      std::optional<lattice::cell::BlochLattice> own;
      if (!shared) {
        QX_TRY_ASSIGN(own, layout.build(i, family.direct));
      }
      const lattice::cell::BlochLattice& cell = shared ? *shared : *own;
      const Vector3 r = layout.shift_of(i);
      const cplx k = read<cplx>(args, steps, L::k, i);
      cplx eta{};
      std::uint64_t shell = 0;
      // A direct family reads the last column as an int64 shell count. The other families read it
      // as a complex eta and leave shell at 0.
      if constexpr (family.direct) {
        shell = static_cast<std::uint64_t>(read<std::int64_t>(args, steps, L::last, i));
      } else {
        eta = read<cplx>(args, steps, L::last, i);
      }
      // Part is F itself, so the order of LATTICE_PARTS must match the Part values.
      QX_TRY_ASSIGN(const auto value, lattice::evaluate_shared<0>(mode, cell, r, static_cast<lattice::Part>(F),
                                                                  shell, k, eta, nullptr));
      return value.value;
    };
    return ffi::drive<cplx>(args, dimensions, steps, L::nin, kParallelThreshold, element);
  });
}


// Instantiates all eight geometries for one family and one label type.
#define QX_LATTICE_INSTANCES(F, I)                                                                       \
  template void lattice_loop<F, 0, I>(char**, const std::intptr_t*, const std::intptr_t*, void*);            \
  template void lattice_loop<F, 1, I>(char**, const std::intptr_t*, const std::intptr_t*, void*);            \
  template void lattice_loop<F, 2, I>(char**, const std::intptr_t*, const std::intptr_t*, void*);            \
  template void lattice_loop<F, 3, I>(char**, const std::intptr_t*, const std::intptr_t*, void*);            \
  template void lattice_loop<F, 4, I>(char**, const std::intptr_t*, const std::intptr_t*, void*);            \
  template void lattice_loop<F, 5, I>(char**, const std::intptr_t*, const std::intptr_t*, void*);            \
  template void lattice_loop<F, 6, I>(char**, const std::intptr_t*, const std::intptr_t*, void*);            \
  template void lattice_loop<F, 7, I>(char**, const std::intptr_t*, const std::intptr_t*, void*);

// Families 0 to 3 get float64 labels and family 3 also gets int64 labels, giving 5 × 8 = 40 loops.
QX_LATTICE_INSTANCES(0, false)
QX_LATTICE_INSTANCES(1, false)
QX_LATTICE_INSTANCES(2, false)
QX_LATTICE_INSTANCES(3, false)
QX_LATTICE_INSTANCES(3, true)

}  // namespace quorix_py::ufunc::loops
