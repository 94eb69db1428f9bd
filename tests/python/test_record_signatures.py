"""Text signatures and one-line docstrings of the record and context functions."""
import pytest

import quorixfast._native as native

FUNCTIONS = {
    "bessel_record": ("(orders, arguments, function, spherical, derivative, shape, argument_shape)",
                      "Record Bessel or Hankel functions or their derivatives: `special::bessel_array`."),
    "bessel_context": ("(orders, arguments, function, spherical, derivative, shape, argument_shape)",
                       "Reconstruct the Bessel derivative context from its broadcast inputs."),
    "bessel_record_scalar": ("(order, z, function, spherical, derivative)",
                             "Record a Bessel or Hankel function or its derivative at one point: "
                             "`special::bessel_array`."),
    "angular_record": ("(degrees, orders, arguments, function, shape, argument_shape)",
                       "Record Legendre, pi or tau functions on broadcast arguments: `special::angular_array`."),
    "angular_context": ("(degrees, orders, arguments, function, shape, argument_shape)",
                        "Reconstruct the angular derivative context from its broadcast inputs."),
    "angular_record_scalar": ("(degree, order, z, function)",
                              "Record a Legendre, pi or tau function at one point: `special::angular_array`."),
    "wignerd_record": ("(labels, phi, theta, psi, shape, argument_shapes)",
                       "Record Wigner D functions on broadcast angles: `special::wigner_d_array`."),
    "wignerd_context": ("(labels, phi, theta, psi, shape, argument_shapes)",
                        "Reconstruct the Wigner derivative context from its broadcast inputs."),
    "wignerd_record_scalar": ("(labels, angles)",
                              "Record a Wigner D function at one set of angles: `special::wigner_d_array`."),
    "incgamma_record": ("(degrees, arguments, shape, argument_shape)",
                        "Record the incomplete gamma function on broadcast arguments: `special::incgamma_array`."),
    "incgamma_context": ("(degrees, arguments, shape, argument_shape)",
                         "Reconstruct the incomplete-gamma derivative context from its broadcast inputs."),
    "incgamma_record_scalar": ("(n, z)", "Record the incomplete gamma function at one point: "
                                         "`special::incgamma_array`."),
    "intkambe_record": ("(orders, z, eta, shape, argument_shapes)",
                        "Record the Kambe integral on broadcast arguments: `special::intkambe_array`."),
    "intkambe_context": ("(orders, z, eta, shape, argument_shapes)",
                         "Reconstruct the Kambe derivative context from its broadcast inputs."),
    "intkambe_record_scalar": ("(n, z, eta)", "Record the Kambe integral at one point: `special::intkambe_array`."),
    "coordinates_record": ("(points, kind)",
                           "Record points in another coordinate system: `special::coordinates::point`."),
    "coordinates_context": ("(points, kind)",
                            "Restore an input-only point context without evaluating converted coordinates."),
    "vector_coordinates_record": ("(vectors, points, kind, shape, argument_shapes)",
                                  "Record vector components in another coordinate system: "
                                  "`special::coordinates::vector`."),
    "vector_coordinates_context": ("(vectors, points, kind, shape, argument_shapes)",
                                   "Restore an input-only vector context without evaluating converted vectors."),
}

CLASSES = ["AngularContext", "BesselContext", "WignerdContext", "IncgammaContext", "IntkambeContext",
           "CoordinatesContext", "VectorCoordinatesContext"]


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_function_signature_and_doc(name):
    f = getattr(native, name)
    signature, doc = FUNCTIONS[name]
    assert f.__text_signature__ == signature
    assert f.__doc__ == doc
    assert f.__self__ is native
    # every parameter is required and may be given by keyword
    with pytest.raises(TypeError):
        f()


@pytest.mark.parametrize("name", CLASSES)
def test_context_classes(name):
    cls = getattr(native, name)
    assert cls.__module__ == "quorixfast._native"
    with pytest.raises(TypeError):
        cls()
    methods = [m for m in vars(cls) if not m.startswith("__")]
    assert methods == ["pushforward", "pullback"]
    assert cls.pullback.__text_signature__ == "($self, cotangent)"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
