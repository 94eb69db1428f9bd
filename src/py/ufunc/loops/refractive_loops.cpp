// Refractive indices of a chiral medium for the two helicities,
//   n_minus = sqrt(epsilon mu) - kappa,  n_plus = sqrt(epsilon mu) + kappa,
// written to an output axis of length 2. One serial pass; nothing is checked
// and nothing fails: non-finite inputs give non-finite indices.
#include <array>

#include "core/numerics/complex.hpp"
#include "py/ufunc/loops/driven.hpp"
#include "py/ufunc/loops/loops.hpp"

namespace quorix_py::ufunc::loops {

namespace {

// Real loop: the IEEE square root of the rounded product, NaN when the
// product is negative.
struct RealIndices {
  using T = double;
  static std::array<T, 2> of(T epsilon, T mu, T kappa) noexcept {
    const double s = std::sqrt(epsilon * mu);
    return {s - kappa, kappa + s};
  }
};

// Complex loop: principal root of the plain product; an index with a negative
// imaginary part (strictly: -0 and NaN stay) is replaced by its negative, so
// that both indices describe waves decaying along their direction.
struct ComplexIndices {
  using T = cplx;
  static cplx upper(cplx n) noexcept { return n.imag() < 0.0 ? cplx(-n.real(), -n.imag()) : n; }
  static std::array<T, 2> of(T epsilon, T mu, T kappa) noexcept {
    const cplx s = quorix_core::numerics::complex_sqrt(quorix_core::numerics::mul(epsilon, mu));
    const cplx b(s.real() - kappa.real(), s.imag() - kappa.imag());
    const cplx a(kappa.real() + s.real(), kappa.imag() + s.imag());
    return {upper(b), upper(a)};
  }
};

template <class Indices>
void refractive_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps) {
  using T = typename Indices::T;
  ffi::guard(true, [&]() -> quorix_core::Status {
    const std::intptr_t n = dimensions[0];
    const auto store = [&](std::intptr_t i, const std::array<T, 2>& pair) {
      char* at = args[3] + i * steps[3];
      std::memcpy(at, &pair[0], sizeof(T));
      std::memcpy(at + steps[4], &pair[1], sizeof(T));
    };
    if (n > 1 && steps[0] == 0 && steps[1] == 0 && steps[2] == 0) {
      const auto pair = Indices::of(read<T>(args, steps, 0, 0), read<T>(args, steps, 1, 0), read<T>(args, steps, 2, 0));
      for (std::intptr_t i = 0; i < n; ++i) store(i, pair);
      return {};
    }
    for (std::intptr_t i = 0; i < n; ++i) {
      const auto u = static_cast<std::uint64_t>(i);
      store(i, Indices::of(read<T>(args, steps, 0, u), read<T>(args, steps, 1, u), read<T>(args, steps, 2, u)));
    }
    return {};
  });
}

}  // namespace

void refractive_indices_real_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  refractive_loop<RealIndices>(args, dimensions, steps);
}

void refractive_indices_loop(char** args, const std::intptr_t* dimensions, const std::intptr_t* steps, void*) {
  refractive_loop<ComplexIndices>(args, dimensions, steps);
}

}  // namespace quorix_py::ufunc::loops
