import quorixfast._native as native


def test_module_imports_with_empty_doc():
    assert native.__name__ == "quorixfast._native"
    assert native.__doc__ == ""
