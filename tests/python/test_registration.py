"""The order in which the execution slot adds classes and functions."""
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
