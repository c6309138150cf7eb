"""Current bases on the wires: open B-splines and the three-term sinusoidal basis."""
