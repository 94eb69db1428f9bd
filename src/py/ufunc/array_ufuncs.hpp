// The six array-input ufuncs: the translation phase, the three vector plane
// waves, the cell volume and the reciprocal cell. They are not module
// attributes; the scalar fast paths call them when they decline their direct
// path. Plain constant data, no Python.h.
#pragma once

#include <cstddef>

#include "py/ufunc/loop_record.hpp"
#include "py/ufunc/table.hpp"

namespace quorix_py::ufunc {

inline constexpr std::size_t kArrayUfuncs = 6;

// In the order of creation and of their positions in the fallback table.
inline constexpr UfuncSpec ARRAY_UFUNCS[kArrayUfuncs] = {
    {"translate", "translate", {loop_types("dddddd->D"), loop_types("DDDddd->D")}, 2,
     "translate(kx, ky, kz, x, y, z, /, out=None, *, where=True)\n\n"
     "``exp(i (kx x + ky y + kz z))``, the phase that translates a plane wave by ``(x, y, z)``.\n\n"
     "Mirrors ``quorix.pw.translate``.\n\n"
     "Differences from quorix: real positions only; ``ValueError`` for non-finite input."},
    {"vpw_M", "vpw_M", {loop_types("dddddd->D", 3), loop_types("DDDddd->D", 3)}, 2,
     "vpw_M(kx, ky, kz, x, y, z, /, out=None)\n\n"
     "``M_k(r) = -i phi_hat(k) exp(i k.r)``, the vector plane wave ``M``, in Cartesian components.\n\n"
     "Mirrors ``quorix.special.vpw_M``.\n\n"
     "Differences from quorix: ``ValueError`` for ``kx**2 + ky**2 + kz**2 = 0`` and for non-finite input."},
    {"vpw_N", "vpw_N", {loop_types("dddddd->D", 3), loop_types("DDDddd->D", 3)}, 2,
     "vpw_N(kx, ky, kz, x, y, z, /, out=None)\n\n"
     "``N_k(r) = -theta_hat(k) exp(i k.r)``, the vector plane wave ``N``, in Cartesian components.\n\n"
     "Mirrors ``quorix.special.vpw_N``.\n\n"
     "Differences from quorix: ``ValueError`` for ``kx**2 + ky**2 + kz**2 = 0`` and for non-finite input."},
    {"vpw_A", "vpw_A", {loop_types("ddddddl->D", 3), loop_types("DDDdddl->D", 3)}, 2,
     "vpw_A(kx, ky, kz, x, y, z, p, /, out=None)\n\n"
     "``A_k(r) = (N_k(r) +- M_k(r)) / sqrt(2)``, the vector plane wave of helicity ``p`` (1 positive, 0 negative), "
     "in Cartesian components.\n\n"
     "Mirrors ``quorix.special.vpw_A``.\n\n"
     "Differences from quorix: ``ValueError`` for ``kx**2 + ky**2 + kz**2 = 0`` and for non-finite input."},
    {"volume", "volume", {loop_types("l->l"), loop_types("d->d")}, 2,
     "volume(a, /, out=None)\n\n"
     "The signed volume (area, length) of the cell whose rows ``a`` are the lattice vectors; integer cells give "
     "integers.\n\n"
     "Mirrors ``quorix.lattice.volume``.\n\n"
     "Differences from quorix: also one-dimensional cells.",
     "(i,i)->()"},
    {"reciprocal", "reciprocal", {loop_types("d->d")}, 1,
     "reciprocal(a, /, out=None)\n\n"
     "The reciprocal lattice vectors ``b`` as rows, with ``a_i . b_j = 2 pi delta_ij`` for the lattice vectors "
     "``a_i``, the rows of ``a``.\n\n"
     "Mirrors ``quorix.lattice.reciprocal``.\n\n"
     "Differences from quorix: also one-dimensional cells.",
     "(i,i)->(i,i)"},
};

}  // namespace quorix_py::ufunc
