"""The three-term sinusoidal basis (NEC-2's current expansion) on the module's field tables."""
