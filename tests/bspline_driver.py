"""The B-spline driver used by the tests lives in the demo's driver package,
examples/mom_demo/bspline.py; this module re-exports it."""

import sys
from pathlib import Path

_examples = str(Path(__file__).resolve().parent.parent / "examples")
if _examples not in sys.path:
    sys.path.insert(0, _examples)

from mom_demo.bspline import *  # noqa: E402,F401,F403
from mom_demo.bspline import NEC2C_RECORDED  # noqa: E402,F401
