"""The order in which the execution slot adds classes and functions, the
method tables of the classes, and how calls are bound."""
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
