"""Reading NEC-2 card decks into the solver's plain data."""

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
