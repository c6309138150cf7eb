"""Input and output: NEC-2 card decks read into the solver's plain data,
and runs of the nec2c program for comparison (`thinwire.io.nec2c`)."""

from .nec_deck import (
    Deck,
    DeckError,
    Ground,
    Load,
    PlaneWave,
    RadiationPattern,
    SegmentRef,
    TransmissionLine,
    TwoPortNetwork,
    VoltageSource,
    read_deck,
    read_deck_file,
    resolve_segment,
)

__all__ = [
    "Deck",
    "DeckError",
    "Ground",
    "Load",
    "PlaneWave",
    "RadiationPattern",
    "SegmentRef",
    "TransmissionLine",
    "TwoPortNetwork",
    "VoltageSource",
    "read_deck",
    "read_deck_file",
    "resolve_segment",
]
