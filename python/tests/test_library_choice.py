"""Which library file the backend loads, and what it says when it cannot."""
import pytest

from pyvisa_gpbus import library as gl


@pytest.mark.parametrize("platform, bits, name", [
    ("win32", 64, "gpbuslib64.dll"),
    ("win32", 32, "gpbuslib.dll"),
    ("linux", 64, "libgpbus.so"),
])
def test_the_library_of_the_pythons_width(platform, bits, name):
    assert gl.library_file_name(platform, bits) == name


def test_a_library_that_does_not_load_is_named_with_the_width_it_needs(tmp_path):
    missing = str(tmp_path / gl.library_file_name())
    with pytest.raises(OSError) as raised:
        gl.Library(missing)
    text = str(raised.value)
    assert missing in text
    assert "for this %d-bit Python" % gl.python_bits() in text
