"""thinwire: a thin-wire Method-of-Moments antenna solver on the native
kernels of `_accelerators`."""
