"""The Python examples of the docs (docs/python.md and the README) run as
they stand, one after the other, on the test's bench, without a warning:
each opens what it names there (the meter at 5 and the loop-back
instrument at 4 on board 0)."""
import contextlib
import io
import os
import re
import warnings

import pytest
import pyvisa

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DOCS = ["docs/python.md", "README.md"]


def examples(path):
    with open(os.path.join(REPO, path)) as f:
        return re.findall(r"^```python\n(.*?)^```", f.read(), re.M | re.S)


@pytest.mark.parametrize("path", DOCS)
def test_the_examples_run_without_a_warning(rm, path):
    blocks = examples(path)
    assert blocks, "no Python example in %s" % path
    names = {}
    try:
        with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
            warnings.simplefilter("error")
            for block in blocks:
                exec(compile(block, path, "exec"), names)
    finally:
        for value in names.values():
            if isinstance(value, pyvisa.resources.Resource):
                value.close()
