"""Ground models: perfect-ground images, reflection coefficients, Sommerfeld integrals."""
