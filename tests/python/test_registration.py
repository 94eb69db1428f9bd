"""The order in which the execution slot adds classes and functions, the
method tables of the classes, and how calls are bound."""
import types

import numpy as np
import pytest

import quorixfast._native as native

# Every class and module function of the finished module, group by group
# (linear algebra, threads, coordinates, integrals, special functions, lattice,
# channels, expansion, fields, plane waves, rotation, translation, vector
# waves, clusters, Mie coefficients, EBCM, iterative cluster, T-matrices,
# S-matrices, testing hooks, scalar fast paths), each group's classes first.
REGISTERED = [
    'EigContext', 'EigvalsContext', 'SolveContext', 'SvdvalsContext', 'eig', 'eigvals', 'solve',
    'svdvals', 'after_fork', 'set_num_threads', 'thread_info', 'CoordinatesContext',
    'VectorCoordinatesContext', 'coordinates_context', 'coordinates_record',
    'vector_coordinates_context', 'vector_coordinates_record', 'IncgammaContext',
    'IntkambeContext', 'incgamma_context', 'incgamma_record', 'incgamma_record_scalar',
    'intkambe_context', 'intkambe_record', 'intkambe_record_scalar', 'AngularContext',
    'BesselContext', 'WignerdContext', 'angular_context', 'angular_record',
    'angular_record_scalar', 'bessel_context', 'bessel_record', 'bessel_record_scalar',
    'wignerd_context', 'wignerd_record', 'wignerd_record_scalar', 'LatticeExpansionContext',
    'LatticeExpansionFromTableContext', 'LatticeSumContext', 'cylindrical_lattice_expansion',
    'diffraction_orders', 'first_brillouin', 'lattice_cube', 'lattice_expansion',
    'lattice_expansion_from_table', 'lattice_sum_context', 'lattice_sum_record',
    'CylindricalChannelsContext', 'SphericalChannelsContext', 'cylindrical_channels',
    'spherical_channels', 'ExpansionContext', 'PeriodicToCwContext', 'cw_to_sw',
    'cylindrical_expansion', 'expansion', 'periodic_to_cw', 'FieldContext',
    'FieldOperatorContext', 'cylindrical_field', 'cylindrical_field_operator', 'field',
    'field_operator', 'PlaneExpansionContext', 'PlaneFieldContext', 'PlanePermutationContext',
    'PlanePhasesContext', 'cylindrical_plane_expansion', 'plane_expansion', 'plane_field',
    'plane_permutation', 'plane_phases', 'plane_polarization', 'RotationContext',
    'cylindrical_rotation', 'rotation', 'CylindricalTranslationContext',
    'SphericalTranslationContext', 'cylindrical_translation_context',
    'cylindrical_translation_record', 'spherical_translation_context',
    'spherical_translation_record', 'VectorWaveContext', 'vector_wave_context',
    'vector_wave_record', 'IlluminateContext', 'InteractionContext', 'InteractionFactor',
    'ParticleClusterContext', 'SphereClusterContext', 'cylindrical_particle_cluster',
    'interaction', 'particle_cluster', 'sphere_cluster', 'sphere_cluster_factor', 'MieContext',
    'MieCylContext', 'mie', 'mie_cyl', 'EbcmQmatContext', 'ebcm_qmat', 'IterativeContext',
    'IterativeSphereCluster', 'CylinderContext', 'SphereContext', 'TMatrixMetricContext',
    'cylinder', 'sphere', 'tmatrix_metric', 'BandsContext', 'ChiralityDensityContext',
    'FresnelContext', 'InterfaceCoefficientsContext', 'LayerStackContext',
    'OrientedChiralityContext', 'PropagationMatrixContext', 'SMatrixAddContext',
    'SMatrixFromArrayContext', 'SMatrixIlluminateContext', 'SMatrixPeriodicContext',
    'SMatrixTrContext', 'bands', 'chirality_density', 'fresnel', 'interface_coefficients',
    'layer_stack', 'oriented_chirality', 'propagation_matrix', 'smatrix_add',
    'smatrix_from_array', 'smatrix_illuminate', 'smatrix_illuminate_value', 'smatrix_periodic',
    'smatrix_tr', 'smatrix_tr_value', 'build_profile', 'cartesian_translation_jet',
    'cylindrical_cartesian_translation_jet', 'cylindrical_radial_jet', 'global_pool_unused',
    '_run_flushing_for_tests', 'spherical_wave_jet', 'angular_scalar', 'car2cyl', 'car2pol',
    'car2sph', 'cw_rotate_scalar', 'cw_translate_scalar', 'cyl2car', 'cyl2sph',
    'dsumcw1d_scalar', 'dsumcw1d_shift_scalar', 'dsumcw2d_scalar', 'hankel_scalar',
    'incgamma_scalar', 'intkambe_scalar', 'lpmv_real_scalar', 'pol2car',
    'pw_permute_xyz_scalar', 'sph2car', 'sph2cyl', 'tl_vcw_scalar', 'vcar2cyl', 'vcar2pol',
    'vcar2sph', 'vcyl2car', 'vcyl2sph', 'vpol2car', 'vpw_A', 'vpw_M', 'vpw_N', 'vsph2car',
    'vsph2cyl', 'wigner3j_scalar',
]


# ---- every class and function against its table -------------------------------


def saved(sizes, *methods):
    """The members of a context with saved state: the static layout method
    taking `sizes`, `_state`, `_from_state`, then `methods`."""
    return [f"static _state_spec{sizes}", "_state($self)", "static _from_state(state)", *methods]


PLAIN = ["pushforward($self, *tangents)", "pullback($self, cotangent)"]

# Each class's members in the order of its type dictionary: "static" for a
# static method, "attribute" for a read-only attribute, then the name and the
# text signature.
CLASS_MEMBERS = {
    "EigContext": saved("(n)", "pushforward($self, operator)", "pullback($self, eigenvalues, eigenvectors)"),
    "EigvalsContext": saved("(n)", "pushforward($self, operator)", "pullback($self, eigenvalues)"),
    "SolveContext": saved("(n, rhs)", "pushforward($self, operator, rhs)", "pullback($self, cotangent)"),
    "SvdvalsContext": saved("(m, n)", "pushforward($self, operator)", "pullback($self, cotangent)"),
    "CoordinatesContext": ["pushforward($self, points_tangent)", "pullback($self, cotangent)"],
    "VectorCoordinatesContext": ["pushforward($self, vectors_tangent, points_tangent)", "pullback($self, cotangent)"],
    "IncgammaContext": PLAIN,
    "IntkambeContext": PLAIN,
    "AngularContext": PLAIN,
    "BesselContext": PLAIN,
    "WignerdContext": PLAIN,
    "LatticeExpansionContext": saved(
        "(destination_count, source_count, destination_positions, source_positions, cylindrical)",
        "pushforward($self, destination, source, ks, kpar, vectors)",
        "pushforward_axial($self, destination, source, ks, kpar, vectors, axial)", "pullback($self, cotangent)",
        "pullback_axial($self, cotangent)"),
    "LatticeExpansionFromTableContext": saved(
        "(destination_count, source_count, destination_positions, source_positions)", "pushforward($self, tangent)",
        "pullback($self, cotangent)"),
    "LatticeSumContext": ["pushforward($self, k, kpar, a, r, eta)", "pullback($self, cotangent)"],
    "CylindricalChannelsContext": saved("(multipoles, positions, channels)",
                                        "pushforward($self, positions, ks, q, measure)", "pullback($self, cotangent)"),
    "SphericalChannelsContext": saved("(multipoles, positions, channels)",
                                      "pushforward($self, positions, ks, q, measure)", "pullback($self, cotangent)"),
    "ExpansionContext": saved("(destination_modes, destination_positions, source_modes, source_positions, family)",
                              "pushforward($self, destination_positions, source_positions, ks)",
                              "pushforward_axial($self, destination_positions, source_positions, ks, kz)",
                              "pullback($self, cotangent)", "pullback_axial($self, cotangent)"),
    "PeriodicToCwContext": saved("(destination_modes, destination_positions, source_modes, source_positions)",
                                 "pushforward($self, destination_positions, source_positions, ks, kz, period)",
                                 "pullback($self, cotangent)"),
    "FieldContext": saved("(modes, positions, points, cylindrical)",
                          "pushforward($self, coefficients, points, positions, ks)",
                          "pushforward_axial($self, coefficients, points, positions, ks, kz)",
                          "pullback($self, cotangent)", "pullback_axial($self, cotangent)"),
    "FieldOperatorContext": saved("(modes, positions, points, cylindrical)",
                                  "pushforward($self, points, positions, ks)",
                                  "pushforward_axial($self, points, positions, ks, kz)", "pullback($self, cotangent)",
                                  "pullback_axial($self, cotangent)"),
    "PlaneExpansionContext": saved("(multipoles, positions, modes, cylindrical=False)",
                                   "pushforward($self, positions, vectors)", "pullback($self, cotangent)"),
    "PlaneFieldContext": saved("(points, modes, weighted)", "pushforward($self, coefficients, points, vectors)",
                               "pullback($self, cotangent)"),
    "PlanePermutationContext": saved("(modes)", "pushforward($self, vectors)", "pullback($self, cotangent)"),
    "PlanePhasesContext": saved("(points, modes)", "pushforward($self, points, vectors)", "pullback($self, cotangent)"),
    "RotationContext": saved("(destination, source, cylindrical=False)", "pushforward($self, angles)",
                             "pullback($self, cotangent)"),
    "CylindricalTranslationContext": PLAIN,
    "SphericalTranslationContext": PLAIN,
    "VectorWaveContext": PLAIN,
    "IlluminateContext": saved("(local_sizes, columns)", "pushforward($self, local, coupling, incident)",
                               "pushforward_blocks($self, local, coupling, incident)", "pullback($self, cotangent)",
                               "pullback_blocks($self, cotangent)"),
    "InteractionContext": saved("(dimension)", "pushforward($self, local, coupling)", "pullback($self, cotangent)"),
    "InteractionFactor": ["static from_blocks(local, coupling)", "attribute dimension", "solve($self, incident)",
                          "pullback_incident($self, cotangent)", "record($self, incident)"],
    "ParticleClusterContext": saved("(local_sizes, cylindrical)", "pushforward($self, local, positions, ks)",
                                    "pullback($self, cotangent)"),
    "SphereClusterContext": saved("(lmax, particles)", "pushforward($self, k0, radii, epsilon, positions)",
                                  "pullback($self, cotangent)"),
    "MieContext": saved("(boundaries)", "pushforward($self, sizes, epsilon, mu, kappa)", "pullback($self, cotangent)"),
    "MieCylContext": saved("(boundaries)", "pushforward($self, kz, k0, radii, epsilon, mu, kappa)",
                           "pullback($self, cotangent)"),
    "EbcmQmatContext": saved("(samples, destinations, sources)", "pushforward($self, radii, slopes, ks, zs)",
                             "pullback($self, cotangent)"),
    "IterativeContext": saved("(lmax, particles, columns)",
                              "pushforward($self, k0, radii, epsilon, positions, incident)",
                              "pullback($self, cotangent)"),
    "IterativeSphereCluster": ["attribute dimension",
                               "solve($self, incident, *, rtol=1e-10, atol=0.0, restart=30, max_iterations=300)",
                               "record($self, incident, *, rtol=1e-10, atol=0.0, restart=30, max_iterations=300)"],
    "CylinderContext": saved("(kz_count, mmax, boundaries)", "pushforward($self, kzs, k0, radii, epsilon, mu, kappa)",
                             "pullback($self, cotangent)"),
    "SphereContext": saved("(lmax, boundaries)", "pushforward($self, k0, radii, epsilon, mu, kappa)",
                           "pullback($self, cotangent)"),
    "TMatrixMetricContext": saved("(dimension)", "pushforward($self, operator, ks)", "pullback($self, cotangent)"),
    "BandsContext": saved("(n)", "pushforward($self, smats, period)", "pullback($self, wavenumbers, eigenvectors)"),
    "ChiralityDensityContext": saved("(n)", "pushforward($self, ks, normal, interval)", "pullback($self, cotangent)"),
    "FresnelContext": saved("()", "pushforward($self, ks, kzs, zs)", "pullback($self, cotangent)"),
    "InterfaceCoefficientsContext": saved("()", "pushforward($self, ks, zs, q)", "pullback($self, cotangent)"),
    "LayerStackContext": saved("(media, channels)", "pushforward($self, ks, zs, q, thickness)",
                               "pullback($self, cotangent)"),
    "OrientedChiralityContext": saved("(n)", "pushforward($self, transverse, normal, interval)",
                                      "pullback($self, cotangent)"),
    "PropagationMatrixContext": saved("(n)", "pushforward($self, vectors, distance)", "pullback($self, cotangent)"),
    "SMatrixAddContext": saved("(n)", "pushforward($self, lower, upper)", "pullback($self, cotangent)"),
    "SMatrixFromArrayContext": saved("(multipoles, modes)", "pushforward($self, response, channels)",
                                     "pullback($self, cotangent)"),
    "SMatrixIlluminateContext": saved("(n, columns)", "pushforward($self, lower, upper, up, down)",
                                      "pullback($self, cotangent)"),
    "SMatrixPeriodicContext": saved("(n)", "pushforward($self, smats)", "pullback($self, cotangent)"),
    "SMatrixTrContext": saved("(n, columns, groups)", "pushforward($self, matrices, incident, ks, zs, q)",
                              "pullback($self, cotangent)"),
}
CLASS_DOCS = {
    "CoordinatesContext": ("The context of `coordinates_record`: a copy of the points, whose shape the\n"
                           "values and the gradients share."),
    "VectorCoordinatesContext": "The context of `vector_coordinates_record`: copies of the vectors and the points.",
    "InteractionFactor": ("InteractionFactor(local, coupling)\n"
                          "--\n"
                          "\n"
                          "A factor of `I - T C` that solves for requested illuminations:\n"
                          "`cluster::InteractionFactor`."),
    "IterativeContext": ("The context of `IterativeSphereCluster.record`, whose pullback solves the\n"
                         "adjoint systems with GMRES."),
    "IterativeSphereCluster": ("IterativeSphereCluster(lmax, k0, radii, epsilon, positions)\n"
                               "--\n"
                               "\n"
                               "Matrix-free geometry shared across illumination calls and their residuals."),
}
MEMBER_DOCS = {
    ("SvdvalsContext", "pullback"): (
        "The singular values are real, so only the real part of a complex\n"
        "cotangent enters the real pairing."),
    ("LatticeExpansionContext", "pullback_axial"): "Also return gradients of sorted distinct shared axial wavenumbers.",
    ("ExpansionContext", "pullback_axial"): (
        "Gradients of positions, medium ks and sorted distinct shared axial wavenumbers."),
    ("InteractionFactor", "from_blocks"): (
        "Factor `I - T C` of separate local blocks: `cluster::InteractionFactor::from_blocks`."),
    ("InteractionFactor", "dimension"): "The number of rows of `I - T C`.",
    ("InteractionFactor", "solve"): "The scattered coefficients of each incident column, without a context.",
    ("InteractionFactor", "pullback_incident"): (
        "Incident-field cotangent for a fixed factor, without recording any fields."),
    ("InteractionFactor", "record"): "The scattered coefficients of each incident column and their context.",
    ("SphereClusterContext", "pushforward"): (
        "Tangent of the interacting T-matrix for `(k0, radii, epsilon, positions)`."),
    ("SphereClusterContext", "pullback"): (
        "Cotangents of `(k0, radii, epsilon, positions)`, in the forward argument order."),
    ("EbcmQmatContext", "pushforward"): "Directional derivative in `(radii, slopes, ks, zs)` input order.",
    ("IterativeContext", "pushforward"): (
        "Directional derivative in `(k0, radii, epsilon, positions, incident)` order,\n"
        "followed by the independent convergence certificate of each tangent solve."),
    ("IterativeContext", "pullback"): (
        "Cotangents of `(k0, radii, epsilon, positions, incident)`, in the forward\n"
        "argument order, then the convergence of each adjoint solve."),
    ("IterativeSphereCluster", "dimension"): "The number of rows of `I - T C`.",
    ("IterativeSphereCluster", "solve"): (
        "The scattered coefficients of each incident column, solved with GMRES, and the\n"
        "convergence of each solve."),
    ("IterativeSphereCluster", "record"): "As `solve`, with the context between the coefficients and the convergence.",
    ("SMatrixTrContext", "pullback"): (
        "The powers are real, so only the real part of a complex cotangent\n"
        "enters the real pairing."),
}
FUNCTION_DOCS = {
    "eig(operator)": "Record the eigenvalues and unit right eigenvectors of a matrix: `linalg::eig`.",
    "eigvals(operator)": "Record only the eigenvalues, retaining the eigensystem for their derivatives.",
    "solve(operator, rhs)": "Record the solution X of `operator X = rhs`: `linalg::solve_owned`.",
    "svdvals(operator)": "Record the singular values of a matrix: `linalg::svdvals`.",
    "after_fork()": ("Move a forked child to a fresh pool slot: `threads::after_fork`. Python calls it\n"
                     "through `os.register_at_fork`."),
    "set_num_threads(threads)":
        "Override the process budget; `None` restores the default: `threads::set_num_threads`.",
    "thread_info()": "The budget, its source and the pool state: `threads::info`. Never starts the pool.",
    "coordinates_context(points, kind)":
        "Restore an input-only point context without evaluating converted coordinates.",
    "coordinates_record(points, kind)": "Record points in another coordinate system: `special::coordinates::point`.",
    "vector_coordinates_context(vectors, points, kind, shape, argument_shapes)":
        "Restore an input-only vector context without evaluating converted vectors.",
    "vector_coordinates_record(vectors, points, kind, shape, argument_shapes)":
        "Record vector components in another coordinate system: `special::coordinates::vector`.",
    "incgamma_context(degrees, arguments, shape, argument_shape)":
        "Reconstruct the incomplete-gamma derivative context from its broadcast inputs.",
    "incgamma_record(degrees, arguments, shape, argument_shape)":
        "Record the incomplete gamma function on broadcast arguments: `special::incgamma_array`.",
    "incgamma_record_scalar(n, z)": "Record the incomplete gamma function at one point: `special::incgamma_array`.",
    "intkambe_context(orders, z, eta, shape, argument_shapes)":
        "Reconstruct the Kambe derivative context from its broadcast inputs.",
    "intkambe_record(orders, z, eta, shape, argument_shapes)":
        "Record the Kambe integral on broadcast arguments: `special::intkambe_array`.",
    "intkambe_record_scalar(n, z, eta)": "Record the Kambe integral at one point: `special::intkambe_array`.",
    "angular_context(degrees, orders, arguments, function, shape, argument_shape)":
        "Reconstruct the angular derivative context from its broadcast inputs.",
    "angular_record(degrees, orders, arguments, function, shape, argument_shape)":
        "Record Legendre, pi or tau functions on broadcast arguments: `special::angular_array`.",
    "angular_record_scalar(degree, order, z, function)":
        "Record a Legendre, pi or tau function at one point: `special::angular_array`.",
    "bessel_context(orders, arguments, function, spherical, derivative, shape, argument_shape)":
        "Reconstruct the Bessel derivative context from its broadcast inputs.",
    "bessel_record(orders, arguments, function, spherical, derivative, shape, argument_shape)":
        "Record Bessel or Hankel functions or their derivatives: `special::bessel_array`.",
    "bessel_record_scalar(order, z, function, spherical, derivative)":
        "Record a Bessel or Hankel function or its derivative at one point: `special::bessel_array`.",
    "wignerd_context(labels, phi, theta, psi, shape, argument_shapes)":
        "Reconstruct the Wigner derivative context from its broadcast inputs.",
    "wignerd_record(labels, phi, theta, psi, shape, argument_shapes)":
        "Record Wigner D functions on broadcast angles: `special::wigner_d_array`.",
    "wignerd_record_scalar(labels, angles)":
        "Record a Wigner D function at one set of angles: `special::wigner_d_array`.",
    "cylindrical_lattice_expansion(destination, source, destination_positions, source_positions, ks, kpar, a, eta)":
        "Record the lattice expansion between two cylindrical bases: `cw::lattice_expansion`.",
    "diffraction_orders(b, radius)":
        "The diffraction orders inside a circle of a 2D lattice: `lattice::diffraction_orders`.",
    "first_brillouin(k, b, dim, n)":
        "A wavevector reduced to the first Brillouin zone in 2D or 3D: `lattice::first_brillouin`.",
    "lattice_cube(dim, n, edge)": "All integer points of a cube, or its boundary only: `lattice::cube`.",
    "lattice_expansion(destination, source, destination_positions, source_positions, ks, helicity, kpar, a, eta)":
        "Record the lattice expansion between two spherical bases: `sw::lattice_expansion`.",
    "lattice_expansion_from_table(destination, source, destination_positions, source_positions, helicity, table)":
        "Record a spherical lattice expansion from tabulated sums: `sw::lattice_expansion_from_table`.",
    "lattice_sum_context(spherical, dim, modes, k, kpar, a, r, eta, part, shells, shape, argument_shapes)":
        "Restore an input-only sum context without evaluating any Ewald sums.",
    "lattice_sum_record(spherical, dim, modes, k, kpar, a, r, eta, part, shells, shape, argument_shapes)":
        "Record lattice sums, their Ewald parts or direct shells: `lattice::sum_array`.",
    "cylindrical_channels(modes, positions, ks, q, polarizations, period, helicity, fixed_q)":
        "Record the channels of a periodic cylinder array: `channels::cylindrical_channels`.",
    "spherical_channels(modes, positions, ks, q, polarizations, area, helicity, fixed_q)":
        "Record the channels of a periodic sphere array: `channels::spherical_channels`.",
    "cw_to_sw(destination, source, destination_positions, source_positions, ks, helicity)":
        "Record the expansion of a cylindrical basis in a spherical one: `cw::to_sw_matrix`.",
    "cylindrical_expansion(destination, source, destination_positions, source_positions, ks, singular)":
        "Record the expansion matrix between two cylindrical bases: `cw::expansion`.",
    "expansion(destination, source, destination_positions, source_positions, ks, helicity, singular)":
        "Record the expansion matrix between two spherical bases: `sw::expansion`.",
    "periodic_to_cw(destination, source, destination_positions, source_positions, ks, period, helicity)":
        "Record the expansion of z-periodic spherical in cylindrical waves: `sw::periodic_to_cw_matrix`.",
    "cylindrical_field(modes, positions, coefficients, points, ks, helicity, singular)":
        "Record the electric field of cylindrical-wave coefficients at points: `fields::field`.",
    "cylindrical_field_operator(modes, positions, points, ks, helicity, singular)":
        "Record the matrix from cylindrical-wave coefficients to field samples: `fields::operator`.",
    "field(modes, positions, coefficients, points, ks, helicity, singular)":
        "Record the electric field of spherical-wave coefficients at points: `fields::field`.",
    "field_operator(modes, positions, points, ks, helicity, singular)":
        "Record the matrix from spherical-wave coefficients to field samples: `fields::operator`.",
    "cylindrical_plane_expansion(modes, positions, vectors, polarizations, helicity, fixed_vectors)":
        "Record the expansion of plane waves in a cylindrical basis: `pw::expansion`.",
    "plane_expansion(modes, positions, vectors, polarizations, helicity, fixed_vectors)":
        "Record the expansion of plane waves in a spherical basis: `pw::expansion`.",
    "plane_field(vectors, polarizations, points, coefficients, helicity, fixed_vectors)":
        "Record weighted plane-wave fields at points, or their operator: `pw::field`.",
    "plane_permutation(vectors, polarizations, turns, helicity)":
        "Record the coefficients of plane waves under a cyclic change of the axes: `pw::permutation`.",
    "plane_phases(points, vectors)": "Record the phases `exp(i k.r)` of plane waves at points: `pw::phases`.",
    "plane_polarization(vector, pol, helicity)": "The polarization vector of one plane wave: `pw::polarization`.",
    "cylindrical_rotation(destination, source, destination_positions, source_positions, angles)":
        "Record the rotation matrix of a cylindrical basis: `rotation::cw_rotation`.",
    "rotation(destination, source, destination_positions, source_positions, angles)":
        "Record the rotation matrix of a spherical basis: `rotation::sw_rotation`.",
    "cylindrical_translation_context(orders, arguments, singular, shape, argument_shapes)":
        "Reconstruct cylindrical-translation inputs without evaluating coefficients.",
    "cylindrical_translation_record(orders, arguments, singular, shape, argument_shapes)":
        "Record translation coefficients of cylindrical mode pairs: `cw::polar_translation_array`.",
    "spherical_translation_context(modes, arguments, helicity, singular, shape, argument_shapes)":
        "Reconstruct spherical-translation inputs and static coupling plans.",
    "spherical_translation_record(modes, arguments, helicity, singular, shape, argument_shapes)":
        "Record translation coefficients of spherical mode pairs: `sw::polar_translation_array`.",
    "vector_wave_context(function, labels, arguments, shape, argument_shapes)":
        "Reconstruct vector-wave derivative inputs without evaluating the waves.",
    "vector_wave_record(function, labels, arguments, shape, argument_shapes)":
        "Record vector spherical harmonics or vector waves: `vectorwaves::vector_wave_array`.",
    "cylindrical_particle_cluster(local, modes, positions, ks, helicity)":
        "Record a particle-cluster T-matrix, cylindrical basis: `cluster::cylindrical_particle_cluster`.",
    "interaction(local, coupling)": "Record the solution X of `(I - T C) X = T`: `cluster::interaction`.",
    "particle_cluster(local, modes, positions, ks, helicity)":
        "Record a particle-cluster T-matrix, spherical basis: `cluster::particle_cluster`.",
    "sphere_cluster(lmax, k0, radii, epsilon, positions)":
        "Record the T-matrix of a cluster of homogeneous spheres: `cluster::sphere_cluster`.",
    "sphere_cluster_factor(lmax, k0, radii, epsilon, positions)":
        "Factor `I - T C` of a cluster of homogeneous spheres once: `cluster::sphere_cluster_factor`.",
    "mie(l, sizes, epsilon, mu, kappa)": "Record the Mie coefficients of a layered sphere: `coeffs::mie`.",
    "mie_cyl(kz, m, k0, radii, epsilon, mu, kappa)":
        "Record the Mie coefficients of a layered cylinder: `coeffs::mie_cyl`.",
    "ebcm_qmat(samples, destination, source, ks, zs, singular, radial_area_factor)":
        "Record the EBCM Q matrix of an axisymmetric surface: `ebcm::qmat`.",
    "cylinder(kzs, mmax, k0, radii, epsilon, mu, kappa)":
        "Record the T-matrix of a layered cylinder: `tmatrix::cylinder`.",
    "sphere(lmax, k0, radii, epsilon, mu, kappa)": "Record the T-matrix of a layered sphere: `tmatrix::sphere`.",
    "tmatrix_metric(operator, polarizations, ks, kind)":
        "Record the helicity metric cd, db or chi of a T-matrix: `tmatrix::metric`.",
    "bands(smats, period)": "Record the Bloch wavenumbers and eigenvectors of a periodic stack: `smatrix::bands`.",
    "chirality_density(ks, normal, interval)":
        "Record the chirality-density coefficients of plane modes: `smatrix::chirality_density`.",
    "fresnel(ks, kzs, zs)": "Record the Fresnel blocks of a chiral interface: `smatrix::fresnel`.",
    "interface_coefficients(ks, zs, q, axis, fixed_q)":
        "Record the S-matrix of a planar interface: `smatrix::interface`.",
    "layer_stack(ks, zs, q, thickness, axis, fixed_q)":
        "Record the S-matrices of a layer stack, one per plane-wave channel: `smatrix::layer_stack`.",
    "oriented_chirality(transverse, normal, polarizations, axis, interval)":
        "Record the signed helicity forms of plane modes for any normal: `smatrix::oriented_chirality`.",
    "propagation_matrix(vectors, distance)":
        "Record the S-matrix of propagation over a distance: `smatrix::propagation`.",
    "smatrix_add(lower, upper)": "Record the S-matrix of `upper` stacked on `lower`: `smatrix::add`.",
    "smatrix_from_array(response, channels)":
        "Record the S-matrix of a periodic array from its response and channels: `smatrix::from_array`.",
    "smatrix_illuminate(lower, upper, up, down)":
        "Record the outgoing and internal fields of two stacked S-matrices: `smatrix::illuminate`.",
    "smatrix_illuminate_value(lower, upper, up, down)":
        "The fields of `smatrix_illuminate` without a context: `smatrix::illuminate_value`.",
    "smatrix_periodic(smats)": "Record the transfer matrix of one period of a stack: `smatrix::periodic`.",
    "smatrix_tr(matrices, incident, ks, zs, q, modes, axis, helicity, direction, fixed_q)":
        "Record the transmitted and reflected powers of illuminations: `smatrix::tr`.",
    "smatrix_tr_value(matrices, incident, ks, zs, q, modes, axis, helicity, direction)":
        "The powers of `smatrix_tr` without a context: `smatrix::tr_value`.",
    "cartesian_translation_jet(destination, source, k, position, helicity, singular)":
        "A spherical translation coefficient with its derivatives: `sw::cartesian_translation`.",
    "cylindrical_cartesian_translation_jet(destination, source, k, position, singular)":
        "A cylindrical translation coefficient with its derivatives: `cw::cartesian_translation`.",
    "cylindrical_radial_jet(m, z, singular)":
        "A cylindrical radial function with its first two derivatives: `special::cylindrical_radial`.",
    "spherical_wave_jet(mode, k, position, helicity, singular)":
        "A spherical vector wave with its derivatives: `fields::spherical_wave`.",
    "angular_scalar(degree, order, z, function)":
        "One element of `lpmv`, `pi_fun` or `tau_fun`: `special::angular_value`.",
    "car2cyl(points, *args, **kwargs)": "Transform Cartesian points to cylindrical coordinates.",
    "car2pol(points, *args, **kwargs)": "Transform Cartesian points to polar coordinates.",
    "car2sph(points, *args, **kwargs)": "Transform Cartesian points to spherical coordinates.",
    "cw_rotate_scalar(kz, mu, p, qz, m, q, phi)": "One element of `cw_rotate`: `rotation::cw_rotate`.",
    "cw_translate_scalar(kz, mu, p, qz, m, q, kr, phi, z, singular)":
        "One element of `cw_translate_s` (`singular`) or `cw_translate_r`: `cw::translate`.",
    "cyl2car(points, *args, **kwargs)": "Transform cylindrical points to Cartesian coordinates.",
    "cyl2sph(points, *args, **kwargs)": "Transform cylindrical points to spherical coordinates.",
    "dsumcw1d_scalar(m, k, q, a, r, shell)": "One element of `dsumcw1d`: `lattice::sum_part`.",
    "dsumcw1d_shift_scalar(m, k, q, a, r, shell)": "One element of `dsumcw1d_shift`: `lattice::sum_part`.",
    "dsumcw2d_scalar(m, k, q, a, r, shell)": "One element of `dsumcw2d`: `lattice::sum_part`.",
    "hankel_scalar(order, z, first)": "One element of `hankel1` (`first`) or `hankel2`: `special::bessel`.",
    "incgamma_scalar(n, z)": "One element of `incgamma`: `special::incgamma`.",
    "intkambe_scalar(n, z, eta)": "One element of `intkambe`: `special::intkambe`.",
    "lpmv_real_scalar(degree, order, x)": "One element of `lpmv` with real arguments: `special::lpmv_real`.",
    "pol2car(points, *args, **kwargs)": "Transform polar points to Cartesian coordinates.",
    "pw_permute_xyz_scalar(kx, ky, kz, p, q, helicity, inverse)":
        "One element of the `pw_permute_xyz_*` ufuncs: `pw::permute_xyz`.",
    "sph2car(points, *args, **kwargs)": "Transform spherical points to Cartesian coordinates.",
    "sph2cyl(points, *args, **kwargs)": "Transform spherical points to cylindrical coordinates.",
    "tl_vcw_scalar(kz, mu, qz, m, kr, phi, z, singular)":
        "One element of `tl_vcw` (`singular`) or `tl_vcw_r`: `cw::tl_vcw`.",
    "vcar2cyl(vector, points, *args, **kwargs)":
        "Transform vector components from the Cartesian to the cylindrical basis.",
    "vcar2pol(vector, points, *args, **kwargs)": "Transform vector components from the Cartesian to the polar basis.",
    "vcar2sph(vector, points, *args, **kwargs)":
        "Transform vector components from the Cartesian to the spherical basis.",
    "vcyl2car(vector, points, *args, **kwargs)":
        "Transform vector components from the cylindrical to the Cartesian basis.",
    "vcyl2sph(vector, points, *args, **kwargs)":
        "Transform vector components from the cylindrical to the spherical basis.",
    "vpol2car(vector, points, *args, **kwargs)": "Transform vector components from the polar to the Cartesian basis.",
    "vpw_A(kx, ky, kz, x, y, z, pol, *args, **kwargs)":
        "``A_k(r) = (N_k(r) +- M_k(r)) / sqrt(2)``, the vector plane wave of helicity ``pol`` "
        "(1 positive, 0 negative).",
    "vpw_M(kx, ky, kz, x, y, z, *args, **kwargs)":
        "``M_k(r) = -i phi_hat(k) exp(i k.r)``, the vector plane wave ``M``.",
    "vpw_N(kx, ky, kz, x, y, z, *args, **kwargs)":
        "``N_k(r) = -theta_hat(k) exp(i k.r)``, the vector plane wave ``N``.",
    "vsph2car(vector, points, *args, **kwargs)":
        "Transform vector components from the spherical to the Cartesian basis.",
    "vsph2cyl(vector, points, *args, **kwargs)":
        "Transform vector components from the spherical to the cylindrical basis.",
    "wigner3j_scalar(j1, j2, j3, m1, m2, m3)": "One element of `wigner3j`: `special::wigner3j`.",
}


# The three testing hooks that describe themselves in free text.
FREE_DOCS = {"build_profile", "global_pool_unused", "_run_flushing_for_tests"}


def member_row(cls, name):
    raw = vars(cls)[name]
    if isinstance(raw, types.GetSetDescriptorType):
        return f"attribute {name}"
    member = getattr(cls, name)
    return ("static " if isinstance(raw, staticmethod) else "") + name + member.__text_signature__


def stored_doc(obj):
    """The docstring as stored: the text signature line and its separator, then the body."""
    name = obj.__name__
    if obj.__text_signature__ is None:
        return obj.__doc__
    return f"{name}{obj.__text_signature__}\n--\n\n{obj.__doc__}"


def test_classes_against_their_tables():
    classes = [n for n in REGISTERED if isinstance(getattr(native, n), type)]
    assert list(CLASS_MEMBERS) == classes
    members = {n: [member_row(getattr(native, n), m) for m in vars(getattr(native, n)) if not m.startswith("__")]
               for n in classes}
    assert members == CLASS_MEMBERS
    docs = {(n, m): getattr(getattr(native, n), m).__doc__ for n in classes for m in vars(getattr(native, n))
            if not m.startswith("__")}
    assert {key: doc for key, doc in docs.items() if doc is not None} == MEMBER_DOCS
    class_docs = {n: stored_doc(getattr(native, n)) for n in classes}
    assert {n: doc for n, doc in class_docs.items() if doc is not None} == CLASS_DOCS


def test_functions_against_their_table():
    functions = [getattr(native, n) for n in REGISTERED if not isinstance(getattr(native, n), type)]
    described = {f"{f.__name__}{f.__text_signature__}": f.__doc__.split("\n\n")[0] for f in functions
                 if f.__name__ not in FREE_DOCS}
    assert described == FUNCTION_DOCS
    for f in functions:
        paragraphs = f.__doc__.split("\n\n")
        if "*args" in f.__text_signature__:
            # the layout of the ufunc docstrings
            assert len(paragraphs) == 4 and paragraphs[2] == f"Mirrors ``quorix.special.{f.__name__}``."
            assert paragraphs[3].startswith("Differences from quorix: ")
        else:
            assert len(paragraphs) == 1, f.__name__


def test_the_list_itself():
    assert len(REGISTERED) == 175 and len(set(REGISTERED)) == 175
    assert REGISTERED[:12] == ["EigContext", "EigvalsContext", "SolveContext", "SvdvalsContext", "eig",
                               "eigvals", "solve", "svdvals", "after_fork", "set_num_threads",
                               "thread_info", "CoordinatesContext"]


def test_all_grows_in_group_order():
    names = list(native.__all__)
    known = set(REGISTERED)
    head = 0
    while head < len(names) and names[head] in known:
        head += 1
    # what is registered so far comes first, in the fixed order ...
    assert names[:head] == [n for n in REGISTERED if n in set(names[:head])]
    # ... and nothing from the table follows the ufunc registration's names
    assert not known.intersection(names[head:])
    assert len(set(names[:head])) == head
    assert {"after_fork", "set_num_threads", "thread_info"} <= set(names[:head])
    for name in names[:head]:
        assert hasattr(native, name)
        obj = getattr(native, name)
        if isinstance(obj, type):
            assert obj.__module__ == "quorixfast._native"
        else:
            assert obj.__self__ is native and obj.__module__ == native.__name__


# Methods of a context class, in the order of its type dictionary.
METHOD_ORDER = ["_state_spec", "_state", "_from_state", "pushforward", "pushforward_axial", "pushforward_blocks",
                "pullback", "pullback_axial", "pullback_blocks"]


def test_context_methods_stand_in_table_order():
    classes = [n for n in REGISTERED if n.endswith("Context")]
    assert len(classes) == 51
    for name in classes:
        methods = [m for m in vars(getattr(native, name)) if not m.startswith("__")]
        assert methods == sorted(methods, key=METHOD_ORDER.index), name


@pytest.mark.parametrize("cls, method, signature, doc", [
    ("BandsContext", "pushforward", "($self, smats, period)", None),
    ("BandsContext", "pullback", "($self, wavenumbers, eigenvectors)", None),
    ("SMatrixTrContext", "pushforward", "($self, matrices, incident, ks, zs, q)", None),
    ("SMatrixTrContext", "pullback", "($self, cotangent)",
     "The powers are real, so only the real part of a complex cotangent\nenters the real pairing."),
    ("EbcmQmatContext", "pushforward", "($self, radii, slopes, ks, zs)",
     "Directional derivative in `(radii, slopes, ks, zs)` input order."),
    ("EbcmQmatContext", "pullback", "($self, cotangent)", None),
    ("SphereClusterContext", "pushforward", "($self, k0, radii, epsilon, positions)",
     "Tangent of the interacting T-matrix for `(k0, radii, epsilon, positions)`."),
    ("EigContext", "pullback", "($self, eigenvalues, eigenvectors)", None),
])
def test_method_docstrings(cls, method, signature, doc):
    f = getattr(getattr(native, cls), method)
    assert (f.__text_signature__, f.__doc__) == (signature, doc)


A = np.eye(2, dtype=complex)
SPHERES = (1, 1.0, np.array([0.1]), np.array([2.0 + 0j]), np.zeros((1, 3)))


@pytest.mark.parametrize("call, message", [
    (lambda: native.InteractionFactor(A, A, bogus=1), "InteractionFactor() got an unexpected keyword argument 'bogus'"),
    (lambda: native.InteractionFactor(A, A, local=A), "InteractionFactor() got multiple values for argument 'local'"),
    (lambda: native.InteractionFactor(A), "InteractionFactor() missing 1 required positional argument: 'coupling'"),
    (lambda: native.InteractionFactor(), "InteractionFactor() missing 2 required positional arguments: "
                                         "'local' and 'coupling'"),
    (lambda: native.InteractionFactor(A, A, A), "InteractionFactor() takes 2 positional arguments but 3 were given"),
    (lambda: native.IterativeSphereCluster(*SPHERES, bogus=1),
     "IterativeSphereCluster() got an unexpected keyword argument 'bogus'"),
    (lambda: native.IterativeSphereCluster(*SPHERES, lmax=2),
     "IterativeSphereCluster() got multiple values for argument 'lmax'"),
    (lambda: native.IterativeSphereCluster(1, 1.0, positions=SPHERES[4]),
     "IterativeSphereCluster() missing 2 required positional arguments: 'radii' and 'epsilon'"),
    (lambda: native.IterativeSphereCluster(*SPHERES, 1),
     "IterativeSphereCluster() takes 5 positional arguments but 6 were given"),
    (lambda: native._run_flushing_for_tests(), "_run_flushing_for_tests() missing 1 required positional argument: "
                                               "'work'"),
    (lambda: native._run_flushing_for_tests(int, int),
     "_run_flushing_for_tests() takes 1 positional arguments but 2 were given"),
    (lambda: native._run_flushing_for_tests(int, work=int),
     "_run_flushing_for_tests() got multiple values for argument 'work'"),
    (lambda: native._run_flushing_for_tests(job=int),
     "_run_flushing_for_tests() got an unexpected keyword argument 'job'"),
])
def test_constructor_and_hook_binding_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_bound_calls_by_position_and_keyword():
    assert native._run_flushing_for_tests(lambda: 5) == 5
    assert native._run_flushing_for_tests(work=lambda: 6) == 6
    assert native.InteractionFactor(coupling=A, local=0.5 * A).dimension == 2
    assert native.IterativeSphereCluster(*SPHERES[:2], positions=SPHERES[4], epsilon=SPHERES[3],
                                         radii=SPHERES[2]).dimension == 6


LATTICE_SUM = dict(spherical=True, dim=1, k=np.array([2.0 + 0j]), kpar=np.array([[0.3]]), a=np.array([[[1.0]]]),
                   r=np.array([[0.0, 0.0, 0.3]]), eta=np.array([0j]), part=0, shells=[0], shape=(1,),
                   argument_shapes=[(1,), (1, 1), (1, 1, 1), (1, 3), (1,)])


@pytest.mark.parametrize("function", [native.lattice_sum_record, native.lattice_sum_context])
@pytest.mark.parametrize("modes, exc, message", [
    ([[1, 0]], TypeError, "'list' object cannot be converted to 'PyTuple'"),
    (np.array([[1, 0]]), TypeError, "'numpy.ndarray' object cannot be converted to 'PyTuple'"),
    ([(1, 0, 1)], ValueError, "expected tuple of length 2, but got tuple of length 3"),
])
def test_lattice_sum_modes_are_two_tuples(function, modes, exc, message):
    with pytest.raises(exc) as info:
        function(modes=modes, **LATTICE_SUM)
    assert str(info.value) == message and info.value.__notes__ == ["while processing 'modes'"]
    function(modes=[(1, 0)], **LATTICE_SUM)


Z1 = np.array([1.0 + 0j])
BLOCK_CONTEXT = native.InteractionFactor.from_blocks([0.5 * A], A).record(np.ones((2, 1), complex))[1]


# A str is never taken for a sequence of values, whatever the sequence holds.
@pytest.mark.parametrize("parameter, call", [
    ("orders", lambda: native.cylindrical_translation_record("ab", [Z1] * 3, True, (1,), [(1,)] * 3)),
    ("modes", lambda: native.spherical_translation_record("ab", [Z1] * 3, True, True, (1,), [(1,)] * 3)),
    ("modes", lambda: native.lattice_sum_record(**{**LATTICE_SUM, "modes": "ab"})),
    ("shells", lambda: native.lattice_sum_record(modes=[(1, 0)], **{**LATTICE_SUM, "shells": "0"})),
    ("shape", lambda: native.bessel_record(np.array([0.0]), Z1, "j", False, 0, "ab", (1,))),
    ("argument_shape", lambda: native.bessel_record(np.array([0.0]), Z1, "j", False, 0, (1,), "a")),
    ("argument_shapes",
     lambda: native.vector_coordinates_record(np.ones((1, 3), complex), np.ones((1, 3)), "car2cyl", (1,), "ab")),
    ("destination", lambda: native.expansion("abc", [(0, 1, 0, 1)], [(0, 0, 0)], [(1, 0, 0)], (1, 1), True, True)),
    ("labels", lambda: native.wignerd_record("abc", Z1, Z1, Z1, [], [[], [], []])),
    ("modes", lambda: native.cylindrical_field("ab", [(0, 0, 0)], Z1, np.zeros((1, 3)), (1.0, 1.0), True, True)),
    ("local", lambda: native.InteractionFactor.from_blocks("ab", A)),
    ("local_sizes", lambda: native.IlluminateContext._state_spec("ab", 1)),
    ("local", lambda: BLOCK_CONTEXT.pushforward_blocks("ab", A, np.ones((2, 1), complex))),
])
def test_a_str_is_no_sequence(parameter, call):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == "Can't extract `str` to `Vec`"
    assert info.value.__notes__ == [f"while processing '{parameter}'"]
