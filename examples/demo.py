"""The demo (also the console script `thinwire-demo`): a thin half-wave
dipole by every kernel family, and a planar array by the H-matrix.

    python3 examples/demo.py [--quick] [--no-sommerfeld] [--out DIR]"""

import sys

from thinwire.cli.demo import entry

if __name__ == "__main__":
    sys.exit(entry())
