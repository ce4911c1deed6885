import vek_native


def test_module_imports():
    assert vek_native.__name__ == "vek_native"
