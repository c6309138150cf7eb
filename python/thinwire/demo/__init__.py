"""The demo: a thin half-wave dipole by every kernel family, and a planar array."""
