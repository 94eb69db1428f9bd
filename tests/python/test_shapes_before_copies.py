"""Shapes, lengths and counts are checked from the array headers before any
argument is copied, and every MemoryError says how many bytes were refused.

Each case runs in a subprocess whose address space is capped a little above
what it already uses: an argument of 2^33 broadcast elements costs nothing
to pass, but a face that copied it before refusing it would ask for 64 GiB or
more and fail at once with MemoryError instead of the expected error.
"""
import pytest

import address_limit

SETUP = """
    BIG = 2**33
    ones = np.ones(2, complex)
    zeros = np.zeros(2, complex)

    def big(dtype=float, value=1.0, shape=(BIG,)):
        return np.broadcast_to(np.full((1,) * len(shape), value, dtype), shape)

    CASES = {
        # linalg: non-square, and the operator's values still come first
        "solve": lambda: n.solve(big(complex, shape=(BIG, 1)), np.ones((1, 1), complex)),
        "solve_nan": lambda: n.solve(big(complex, np.nan, (BIG, 1)), np.ones((1, 1), complex)),
        "solve_rhs": lambda: n.solve(np.ones((1, 1), complex), big(complex, shape=(BIG, 1))),
        "eig": lambda: n.eig(big(complex, shape=(BIG, 1))),
        # tmatrix
        "sphere": lambda: n.sphere(1, 1.0, big(), ones, ones, zeros),
        "sphere_lengths": lambda: n.sphere(1, 1.0, np.ones(1), big(complex), ones, zeros),
        "tmatrix_metric": lambda: n.tmatrix_metric(big(complex, shape=(BIG, 2)), [0, 1], (1.0, 1.0), "cd"),
        # coeffs
        "mie": lambda: n.mie(1, big(), ones, ones, zeros),
        "mie_cyl": lambda: n.mie_cyl(0.0, 0, 1.0, big(), ones, ones, zeros),
        # cluster
        "sphere_cluster": lambda: n.sphere_cluster(1, 1.0, big(), np.ones(1, complex), np.zeros((1, 3))),
        "interaction": lambda: n.interaction(big(complex, shape=(BIG, 1)), np.ones((1, 1), complex)),
        "interaction_factor": lambda: n.InteractionFactor(big(complex, shape=(BIG, 1)), np.ones((1, 1), complex)),
        "interaction_coupling": lambda: n.interaction(np.ones((1, 1), complex), big(complex, shape=(BIG, 1))),
        "iterative_sphere_cluster": lambda: n.IterativeSphereCluster(
            1, 1.0, big(), np.ones(1, complex), np.zeros((1, 3))),
        "sphere_cluster_positions": lambda: n.sphere_cluster(1, 1.0, big(), np.ones(1, complex), np.zeros((1, 2))),
        # special
        "bessel_record": lambda: n.bessel_record(big(), ones, "j", False, 0, [BIG], [BIG]),
        "bessel_context": lambda: n.bessel_context(big(), ones, "j", False, 0, [BIG], [BIG]),
        "angular_record": lambda: n.angular_record(big(), np.ones(2), ones, "pi", [BIG], [BIG]),
        "wignerd_record": lambda: n.wignerd_record([(1, 0, 0)] * 2, big(complex), ones, ones, [BIG], [[BIG]] * 3),
        # integrals
        "incgamma_record": lambda: n.incgamma_record(big(), ones, [BIG], [BIG]),
        # translation
        "spherical_translation_record": lambda: n.spherical_translation_record(
            [((1, 0, 0), (1, 0, 0))], [big(complex), ones, ones], True, True, [BIG], [[BIG]] * 3),
        # vectorwaves
        "vector_wave_record": lambda: n.vector_wave_record(
            "vsw_M", [(1, 0, 0)], [big(complex), np.ones(2, complex), np.ones(1, complex)], [BIG], [[BIG]] * 3),
        # lattice
        "lattice_expansion_from_table": lambda: n.lattice_expansion_from_table(
            [(0, 1, 0, 0)], [(0, 1, 0, 0)], [(0.0, 0.0, 0.0)], [(0.0, 0.0, 0.0)], True,
            big(complex, shape=(2, 1, 1, BIG))),
        "lattice_sum_record": lambda: n.lattice_sum_record(
            True, 1, [(0, 0)], big(complex), np.full((1, 1), 0.1), np.ones((1, 1, 1)), np.zeros((1, 3)),
            np.zeros(2, complex), 0, [], [BIG], [[BIG], [1, 1], [1, 1, 1], [1, 3], [1]]),
        # fields
        "field": lambda: n.field([(0, 1, 0, 0)], [(0, 0, 0)], big(complex), np.zeros((1, 3)), (1.0, 1.0), True, True),
        "field_points": lambda: n.field([(0, 1, 0, 0)], [(0, 0, 0)], np.ones(1, complex), big(shape=(BIG, 2)),
                                        (1.0, 1.0), True, True),
        # coordinates
        "vector_coordinates_record": lambda: n.vector_coordinates_record(
            big(complex, shape=(BIG, 3)), np.zeros((2, 3)), "car2sph", [2, 3], [[2, 3], [2, 3]]),
        # smatrix
        "smatrix_from_array": lambda: n.smatrix_from_array(big(complex, shape=(BIG, 1)), np.zeros((2, 2, 1, 1), complex)),
        # plane
        "plane_field": lambda: n.plane_field(big(complex, shape=(BIG, 3)), [0], np.zeros((1, 3)), None, True, False),
        "plane_permutation": lambda: n.plane_permutation(big(complex, shape=(BIG, 3)), np.zeros(1), 1, True),
        "plane_permutation_values": lambda: n.plane_permutation(np.ones((1, 3), complex), big(value=0.5), 1, True),
        # a copy that passes every check and cannot be had
        "solve_copy": lambda: n.solve(big(complex, shape=(2**16, 2**16)), big(complex, shape=(2**16, 1))),
        "bessel_copy": lambda: n.bessel_record(big(), big(complex), "j", False, 0, [BIG], [BIG]),
        "sphere_copy": lambda: n.sphere(1, 1.0, big(shape=(BIG - 1,)), big(complex), big(complex), big(complex)),
    }
"""

SOLVE = "require a finite nonempty square operator and matching right-hand sides"
COUNTS = "require one more material than radii"
SPHERES = "require positive finite k0 and radii, and matching finite permittivities and positions"

EXPECTED = {
    "solve": f"ValueError: {SOLVE}",
    "solve_nan": "ValueError: operator must be finite",
    "solve_rhs": f"ValueError: {SOLVE}",
    "eig": "ValueError: eigensystem requires a finite nonempty square matrix",
    "sphere": f"ValueError: {COUNTS}",
    "sphere_lengths": "ValueError: epsilon, mu and kappa must have equal lengths",
    "tmatrix_metric": "ValueError: require a finite square helicity matrix, matching polarizations and positive "
                      "real wavenumbers",
    "mie": f"ValueError: {COUNTS}",
    "mie_cyl": f"ValueError: {COUNTS}",
    "sphere_cluster": f"ValueError: {SPHERES}",
    "interaction": "ValueError: local matrix must be finite, square and nonempty",
    "interaction_factor": "ValueError: local matrix must be finite, square and nonempty",
    "interaction_coupling": "ValueError: invalid cluster coupling matrix",
    "iterative_sphere_cluster": f"ValueError: {SPHERES}",
    "sphere_cluster_positions": "ValueError: positions must have shape (N, 3)",
    "bessel_record": "ValueError: Bessel arrays must have equal lengths or scalar inputs, and derivative 0 or 1",
    "bessel_context": "ValueError: Bessel arrays must have equal lengths or scalar inputs, and derivative 0 or 1",
    "angular_record": "ValueError: angular arrays must have equal lengths or scalar inputs",
    "wignerd_record": "ValueError: Wigner arrays must have equal lengths or scalar inputs",
    "incgamma_record": "ValueError: arrays must have equal lengths or scalar inputs",
    "spherical_translation_record": "ValueError: translation arrays must have equal lengths or scalar inputs",
    "vector_wave_record": "ValueError: wave arrays must have equal lengths or scalar inputs",
    "lattice_expansion_from_table": "ValueError: table position axes do not match the bases",
    "lattice_sum_record": "ValueError: arrays must have equal lengths or scalar inputs",
    "field": "ValueError: require one finite field coefficient per mode",
    "field_points": "ValueError: points must have shape (N, 3)",
    "vector_coordinates_record": "ValueError: coordinate inputs must be one vector or the broadcast output size",
    "smatrix_from_array": "ValueError: require a finite square response and four matching multipole-by-plane "
                          "channel arrays",
    "plane_field": "ValueError: require nonempty plane modes, finite points, matching finite amplitudes and "
                   "polarizations",
    "plane_permutation": "ValueError: require matching nonempty vectors and polarizations",
    "plane_permutation_values": "ValueError: polarizations must be 0 or 1",
    # 2^32 elements of 16 bytes, 2^33 of 8 and 2^33 - 1 of 8
    "solve_copy": "MemoryError: cannot allocate 68719476736 bytes",
    "bessel_copy": "MemoryError: cannot allocate 68719476736 bytes",
    "sphere_copy": "MemoryError: cannot allocate 68719476728 bytes",
}


def run(names):
    status, lines, err = address_limit.run(SETUP, names, 512 << 20)
    assert status == 0, err
    return lines


def test_checks_precede_copies_under_an_address_space_limit():
    lines = run(list(EXPECTED))
    assert lines == [f"{name}: {text}" for name, text in EXPECTED.items()]
    # No MemoryError without its text anywhere.
    assert not any(line.endswith("MemoryError: ") for line in lines)


@pytest.mark.parametrize("name", ["solve", "sphere"])
def test_refusal_is_immediate(name):
    # Copying first took over a second for 2 GB (2^27 rows)
    # before refusing; the refusal now costs nothing that grows with the array.
    import time

    import numpy as np
    import quorixfast._native as n

    rows = np.broadcast_to(np.ones((1, 1), complex), (2**27, 1))
    start = time.perf_counter()
    with pytest.raises(ValueError):
        if name == "solve":
            n.solve(rows, np.ones((1, 1), complex))
        else:
            n.sphere(1, 1.0, rows[:, 0].real, np.ones(2, complex), np.ones(2, complex), np.zeros(2, complex))
    assert time.perf_counter() - start < 0.1
