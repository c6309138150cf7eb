"""The NEC-2 card-deck reader.

A deck is read into plain data the solver consumes: wires after every
geometry transform, ground, sources, loads, networks, frequencies and
radiation-pattern requests.  What this reader cannot reproduce exactly is
refused with a one-line DeckError naming the deck, line and card; nothing is
guessed.

Runs.  NEC-2 solves the structure at each execution card (XQ, RP, NE, NH)
with the program-control state in force then.  A Deck is one structure and
one such state: a deck whose executions all see the same state (the usual
case, e.g. several RP cards after one FR) gives one Deck per structure; a
structure run again after its FR, EX, LD, TL/NT, GN or EK cards changed gives
one Deck per distinct state, in order.  NX starts a new structure with
NEC-2's defaults (free space, no sources, no loads, 299.8 MHz) and forgets
the symbolic variables.  A structure without an execution card gives one
Deck with the state at its end.

Card groups.  NEC-2 keeps the sources of consecutive EX cards, the loads of
consecutive LD cards and the networks of consecutive TL/NT cards; a group
after any other card replaces the earlier group.  After an execution that is
the intended way to change the problem (the new group replaces the old), but
two groups of one kind before the same execution would silently drop the
first one, so they are refused.

Cards accepted and ignored because they change no current or field the solver
computes: PT, PQ (printing), CP (coupling printout), PL (plot files), WG
(Green's-function file), KH (the interaction-approximation range: the
kernels here are evaluated in full at every distance), NE and NH (near
fields: they still mark an execution), XQ's pattern flag, EX's printing flag
and normalisation impedance, RP's output flags and gain normalisation.

Extended kernel.  EK is recorded in Deck.extended_kernel but changes nothing
in this solver: its kernels integrate the exact reduced kernel of the thin
wire on every segment, which the extended kernel of NEC-2 approximates.

Numbers.  Fields are read free-form (separated by blanks and/or commas) or in
NEC-2's card columns: geometry cards (GW GA GH GM GR GX GS GE) as name in
columns 1-2, two integers in 3-5 and 6-10, seven floats in 10-column fields
from column 11 (GW's radius is the seventh); program-control cards as four
integers in 3-5, 6-10, 11-15, 16-20 and six floats in 10-column fields from
column 21.  Columns are used when the free-form split does not give a valid
card, and also when every item of the line sits inside one column field with
a blank field between two items: that line is a fixed-column card with a
blank (zero) field which the free-form split would shift into the wrong
field.  Blank or missing trailing fields are zero, as in NEC-2.  Integer
fields take integers only (no decimal point or exponent), as NEC-2 reads
them: "1.0" there is a float that slid into the wrong field.  After an SY
card, a field may also be an expression without blanks or commas (see
expressions.py).
"""

import dataclasses
import math
import re

import numpy as np

from ..geometry.wire import Wire

from .expressions import RESERVED, ExpressionError, evaluate, parse_number

MAX_SEGMENTS = 1_000_000
MAX_FREQUENCIES = 100_000
DEFAULT_FREQUENCY_HZ = 299.8e6

_GEOMETRY_COLUMNS = ((2, 5), (5, 10)) + tuple((10 + 10 * i, 20 + 10 * i) for i in range(7))
_CONTROL_COLUMNS = ((2, 5), (5, 10), (10, 15), (15, 20)) + tuple((20 + 10 * i, 30 + 10 * i) for i in range(6))
_LAYOUTS = {"geometry": (_GEOMETRY_COLUMNS, 2), "control": (_CONTROL_COLUMNS, 4)}

_ITEM = re.compile(r"[^\s,]+")
_INTEGER = re.compile(r"[+-]?\d+")
_SYMBOL = re.compile(r"[A-Za-z_][A-Za-z_0-9]*")

_IGNORED_CARDS = frozenset({"PT", "PQ", "CP", "PL", "WG", "KH"})
_REFUSED_CARDS = {
    "GC": "tapered wire (GC) not supported",
    "GF": "numerical Green's-function file (GF) not supported",
    "GD": "additional ground parameters (GD) not supported",
    "SP": "surface patches (SP) not supported",
    "SM": "surface patches (SM) not supported",
    "SC": "surface patches (SC) not supported",
}


class DeckError(ValueError):
    """A card this reader refuses or cannot read, as 'deck:line: CARD: reason'."""


# ------------------------------------------------------------------ deck data


@dataclasses.dataclass(frozen=True)
class Ground:
    """kind: "perfect", "reflection" (GN 0: Fresnel reflection coefficients)
    or "sommerfeld" (GN 2); eps_r and sigma (S/m) are None for "perfect"."""

    kind: str
    eps_r: float | None = None
    sigma: float | None = None


@dataclasses.dataclass(frozen=True)
class SegmentRef:
    """A segment as written on a card (tag, segment counted within the tag, or
    tag 0 and an absolute segment number) and where it is: wire index and
    0-based segment index in that wire."""

    tag: int
    segment: int
    wire: int
    segment_index: int


@dataclasses.dataclass(frozen=True)
class VoltageSource:
    """EX 0: a delta-gap voltage (volts) across one segment."""

    tag: int
    segment: int
    wire: int
    segment_index: int
    voltage: complex


@dataclasses.dataclass(frozen=True)
class PlaneWave:
    """EX 1: a linearly polarised incident plane wave.  The wave arrives from
    (theta, phi) in degrees; eta is the polarisation angle (NEC-2's: the angle
    of E from the theta unit vector towards phi).  The run is repeated for
    n_theta x n_phi directions theta + i dtheta, phi + j dphi."""

    theta_deg: float
    phi_deg: float
    eta_deg: float
    n_theta: int
    n_phi: int
    dtheta_deg: float
    dphi_deg: float


@dataclasses.dataclass(frozen=True)
class Load:
    """An LD card resolved to its segments ((wire index, segment index)).

    ld_type 0: series R, L, C per segment; 1: parallel R, L, C per segment;
    2: series R (ohm/m) and L (H/m) per metre of wire (times the segment
    length); 4: impedance R + jX per segment; 5: wire conductivity (S/m).
    NEC-2's convention for zeros: in a series RLC a zero R or L is absent
    (zero impedance) and a zero C is absent (a short, not an open); in a
    parallel RLC a zero R, L or C is absent (an open branch)."""

    ld_type: int
    tag: int
    first: int
    last: int
    segments: tuple
    resistance: float = 0.0
    inductance: float = 0.0
    capacitance: float = 0.0
    reactance: float = 0.0
    conductivity: float = 0.0


@dataclasses.dataclass(frozen=True)
class TransmissionLine:
    """TL: a lossless line of characteristic impedance z0 (ohm) and length
    (m) between two segments; crossed when the card's Z0 was negative (the
    line's ends connected with a half twist).  A zero length on the card is
    replaced by the distance between the two segments' centres, as NEC-2
    does.  Shunt admittances (S) sit across the line at each end."""

    end1: SegmentRef
    end2: SegmentRef
    z0: float
    crossed: bool
    length: float
    shunt_admittance1: complex
    shunt_admittance2: complex


@dataclasses.dataclass(frozen=True)
class TwoPortNetwork:
    """NT: a reciprocal two-port given by its short-circuit admittances (S)."""

    end1: SegmentRef
    end2: SegmentRef
    y11: complex
    y12: complex
    y22: complex


@dataclasses.dataclass(frozen=True)
class RadiationPattern:
    """RP mode 0: far field at n_theta x n_phi directions theta0 + i dtheta,
    phi0 + j dphi (degrees); distance (m) 0 for the far-field limit."""

    n_theta: int
    n_phi: int
    theta0_deg: float
    phi0_deg: float
    dtheta_deg: float
    dphi_deg: float
    distance: float


@dataclasses.dataclass(frozen=True)
class Deck:
    """One structure and one program state of a NEC-2 deck.

    wires: in card order after every transform (copies appended as NEC-2
    appends them); segment numbers of the cards count through them in order.
    ground_flag: GE's integer (1: wire ends at z = 0 join their image, -1:
    ground without that junction, 0: none).  ground: from GN only; a GE flag
    without a GN card leaves free space, as nec2c runs it.  sources: EX 0
    cards of one group, in order.  frequencies_hz: the FR card in force
    (several FR cards: the last one before the run replaces the earlier
    ones); 299.8 MHz without FR.  patterns: the RP requests of this run."""

    name: str
    comments: tuple
    wires: tuple
    ground_flag: int
    ground: Ground | None
    sources: tuple
    plane_wave: PlaneWave | None
    loads: tuple
    networks: tuple
    frequencies_hz: tuple
    patterns: tuple
    extended_kernel: bool

    @property
    def segment_count(self):
        return sum(wire.n_segments for wire in self.wires)


# ------------------------------------------------------ segment resolution


def resolve_segment(wires, tag, segment):
    """(wire index, 0-based segment index) of a card's (tag, segment).

    Segments of a tag are counted in structure order across every wire that
    carries the tag, from 1; tag 0 means segment is the absolute segment
    number of the structure.  Raises LookupError for a segment that does not
    exist."""
    return _segment_range(wires, tag, segment, segment)[0]


def _segment_range(wires, tag, first, last):
    """The (wire, segment index) pairs of segments first..last of a tag (or
    absolute numbers when tag is 0), in structure order."""
    if first < 1 or last < first:
        raise LookupError(f"segment range {first}..{last} is empty or does not start at 1 or above")
    if tag == 0:
        owners = range(len(wires))
        where = "the structure"
    else:
        owners = [i for i, wire in enumerate(wires) if wire.tag == tag]
        where = f"tag {tag}"
        if not owners:
            raise LookupError(f"no wire has tag {tag}")
    pairs, counted = [], 0
    for index in owners:
        n = wires[index].n_segments
        low, high = max(first - counted, 1), min(last - counted, n)
        pairs.extend((index, s - 1) for s in range(low, high + 1))
        counted += n
        if counted >= last:
            break
    if counted < last:
        raise LookupError(f"{where} has {counted} segments, no segment {last}")
    return tuple(pairs)


# --------------------------------------------------------------- geometry


def _rotation(x_deg, y_deg, z_deg):
    """Rotation about X, then Y, then Z (right-handed, degrees)."""
    a, b, c = np.radians([x_deg, y_deg, z_deg])
    rx = np.array([[1, 0, 0], [0, math.cos(a), -math.sin(a)], [0, math.sin(a), math.cos(a)]])
    ry = np.array([[math.cos(b), 0, math.sin(b)], [0, 1, 0], [-math.sin(b), 0, math.cos(b)]])
    rz = np.array([[math.cos(c), -math.sin(c), 0], [math.sin(c), math.cos(c), 0], [0, 0, 1]])
    return rz @ ry @ rx


def _moved(wire, rotation, shift, tag_increment):
    tag = wire.tag + tag_increment if wire.tag != 0 else 0
    return Wire(wire.points @ rotation.T + shift, wire.radius, tag)


def arc_points(radius, start_deg, end_deg, n_seg):
    """GA: points of an arc about the origin in the XZ plane, angles from +X towards +Z."""
    angle = np.radians(np.linspace(start_deg, end_deg, n_seg + 1))
    return np.stack([radius * np.cos(angle), np.zeros_like(angle), radius * np.sin(angle)], axis=1)


def helix_points(turn_spacing, length, x_radius1, y_radius1, x_radius2, y_radius2, n_seg):
    """GH: a helix along +Z from z = 0 to |length|, turning 2 pi per turn
    spacing, with x and y radii tapered linearly from (x_radius1, y_radius1)
    to (x_radius2, y_radius2).  A negative length makes NEC-2's left-handed
    helix: the x and y coordinates exchanged, which reverses the sense of
    rotation (and exchanges the roles of the two radii)."""
    z = np.linspace(0.0, abs(length), n_seg + 1)
    fraction = z / abs(length)
    angle = 2.0 * np.pi * z / turn_spacing
    x = (x_radius1 + (x_radius2 - x_radius1) * fraction) * np.cos(angle)
    y = (y_radius1 + (y_radius2 - y_radius1) * fraction) * np.sin(angle)
    if length < 0:
        x, y = y, x
    return np.stack([x, y, z], axis=1)


def _duplicate_wires(wires):
    """Pairs of wire indices with the same end points and the same middle
    point (either direction): the same wire entered twice."""
    if len(wires) < 2:
        return []
    keys = []
    for wire in wires:
        ends = sorted([tuple(wire.points[0]), tuple(wire.points[-1])])
        mid = wire.points[len(wire.points) // 2] if wire.n_segments % 2 == 0 else \
            0.5 * (wire.points[wire.n_segments // 2] + wire.points[wire.n_segments // 2 + 1])
        keys.append(np.concatenate([ends[0], ends[1], mid]))
    keys = np.array(keys)
    shortest = np.array([np.min(np.linalg.norm(np.diff(w.points, axis=0), axis=1)) for w in wires])
    # Sweep along a direction no structure is aligned with, so the window
    # stays short even for wires stacked in one coordinate plane.
    direction = np.array([0.5377, 0.3229, 0.7788])
    projection = keys[:, 6:9] @ direction
    order = np.argsort(projection)
    pairs = []
    for a, i in enumerate(order):
        tolerance = 1e-6 * shortest[i]
        for j in order[a + 1:]:
            if projection[j] - projection[i] > tolerance:
                break
            if np.all(np.abs(keys[i] - keys[j]) <= 1e-6 * min(shortest[i], shortest[j])):
                pairs.append((min(i, j), max(i, j)))
    return sorted(pairs)


# --------------------------------------------------------------- the reader


@dataclasses.dataclass
class _Run:
    state: tuple
    patterns: list


class _Reader:
    """One pass over a deck's lines; all state lives here."""

    def __init__(self, name):
        self.name = name
        self.decks = []
        self.comments = []
        self.line_number = 0
        self.card = ""
        self._new_structure()

    # ---- structure and run state

    def _new_structure(self):
        self.wires, self.wire_lines = [], []
        self.segment_total = 0
        self.in_geometry = True
        self.ground_flag = 0
        self.variables = {}
        self.ground = None
        self.sources, self.plane_wave = [], None
        self.loads, self.networks = [], []
        self.frequencies = (DEFAULT_FREQUENCY_HZ,)
        self.extended_kernel = False
        self.runs = []
        self.groups_in_run = set()
        self.previous_card = None

    def _state(self):
        return (tuple(self.sources), self.plane_wave, tuple(self.loads), tuple(self.networks),
                self.frequencies, self.ground, self.extended_kernel)

    def _execute(self, pattern=None):
        state = self._state()
        if not self.runs or self.runs[-1].state != state:
            self.runs.append(_Run(state, []))
        if pattern is not None:
            self.runs[-1].patterns.append(pattern)
        self.groups_in_run = set()

    def _end_structure(self):
        if self.in_geometry:
            self.fail("the structure has no GE card")
        if not self.runs:
            self.runs.append(_Run(self._state(), []))
        wires = tuple(self.wires)
        for run in self.runs:
            sources, plane_wave, loads, networks, frequencies, ground, extended = run.state
            self.decks.append(Deck(
                name=self.name, comments=tuple(self.comments), wires=wires,
                ground_flag=self.ground_flag, ground=ground, sources=sources, plane_wave=plane_wave,
                loads=loads, networks=networks, frequencies_hz=frequencies,
                patterns=tuple(run.patterns), extended_kernel=extended))

    def fail(self, message):
        raise DeckError(f"{self.name}:{self.line_number}: {self.card}: {message}")

    # ---- reading

    def read(self, text):
        if not isinstance(text, str):
            raise TypeError("read_deck takes the deck's text as str")
        ended = False
        for self.line_number, raw in enumerate(text.splitlines(), start=1):
            stripped = raw.strip()
            if not stripped or stripped[0] in "'!":
                continue
            self.card = stripped[:2].upper()
            if self.card in ("CM", "CE"):
                self.comments.append(stripped[2:].strip())
                continue
            body = raw.split("'", 1)[0].rstrip()
            if self.card == "EN":
                self._end_structure()
                ended = True
                break
            self._card(body)
            if self.card not in ("SY",):
                self.previous_card = self.card
        if not ended:
            self.card = "EN"
            self._end_structure()
        return self.decks

    def _card(self, body):
        card = self.card
        if card in _REFUSED_CARDS:
            self.fail(_REFUSED_CARDS[card])
        handler = getattr(self, f"_card_{card.lower()}", None) if card.isalpha() else None
        if handler is None and card not in _IGNORED_CARDS:
            self.fail("unknown card")
        if card == "SY":
            return self._card_sy(body)
        if card == "NX":
            self._end_structure()
            self.comments = []
            self._new_structure()
            return
        geometry = card in ("GW", "GA", "GH", "GM", "GR", "GX", "GS", "GE")
        if geometry and not self.in_geometry:
            self.fail("geometry card after GE")
        if not geometry and self.in_geometry:
            self.fail("program-control card before GE ends the geometry")
        if card in _IGNORED_CARDS:
            self.fields(body, "control", 0)
            return
        # Overflow (GS 1e300, a vast GM shift) shows as non-finite points,
        # refused below, rather than as a floating-point warning.
        with np.errstate(over="ignore", invalid="ignore"):
            handler(body)
        if card in ("GM", "GS") and not all(np.all(np.isfinite(w.points)) and np.all(np.isfinite(w.radius))
                                            for w in self.wires):
            self.fail("coordinates overflow")

    # ---- fields

    def number(self, item, integer):
        value = parse_number(item)
        if integer and value is not None and not _INTEGER.fullmatch(item):
            # NEC-2 reads integer fields as integers: a decimal point here is
            # a float shifted into the wrong field, not a whole number.
            self.fail(f"expected an integer, got {item!r}")
        if value is None:
            if not self.variables:
                self.fail(f"malformed number {item!r}")
            try:
                value = evaluate(item, self.variables)
            except ExpressionError as error:
                self.fail(str(error))
        if not math.isfinite(value):
            self.fail(f"{item!r} is not a finite number")
        if integer:
            if value != math.floor(value) or abs(value) > 2**53:
                self.fail(f"expected an integer, got {item!r}")
            return int(value)
        return value

    def fields(self, body, layout, required, used=None):
        """The card's fields as integers then floats, missing trailing fields
        0; fields past `used` (default all) must be blank or zero."""
        columns, n_int = _LAYOUTS[layout]
        width = len(columns)
        used = width if used is None else used
        items = _ITEM.findall(body.lstrip()[2:])
        fixed = self._fixed_items(body, columns)
        if fixed is not None and "" in fixed:
            # Items placed in card columns with a blank field between them.
            if len(fixed) < required:
                self._fail_count(required, width, len(fixed))
            values = self._values([item or "0" for item in fixed], n_int)
        else:
            try:
                if not required <= len(items) <= width:
                    self._fail_count(required, width, len(items))
                values = self._values(items, n_int)
            except DeckError as free_form_error:
                loose = self._loose_columns(body, columns)
                if loose is None or len(loose) < required:
                    raise
                try:
                    values = self._values(loose, n_int)
                except DeckError:
                    raise free_form_error from None
        for position, value in enumerate(values[used:], start=used + 1):
            if value != 0:
                self.fail(f"field {position} is unused and must be blank or 0")
        return values + [0] * (n_int - min(n_int, len(values))) + \
            [0.0] * (width - max(n_int, len(values)))

    def _fail_count(self, required, width, count):
        if count > width:
            self.fail(f"expected at most {width} fields, got {count}")
        least = "" if required == width else "at least "
        self.fail(f"expected {least}{required} fields, got {count}")

    def _values(self, items, n_int):
        return [self.number(item, position < n_int) for position, item in enumerate(items)]

    @staticmethod
    def _fixed_items(body, columns):
        """Items of a line whose every item lies inside one card column field,
        one item per field, as the fields up to the last non-blank one: blank
        fields before the first item as "0", blank fields between items as
        ""; None when the line is not laid out so."""
        if "," in body or "\t" in body or body[:1].isspace() or len(body) > columns[-1][1]:
            return None
        placed = {}
        for match in _ITEM.finditer(body, 2):
            start, end = match.span()
            index = next((i for i, (low, high) in enumerate(columns) if low <= start and end <= high), None)
            if index is None or index in placed:
                return None
            placed[index] = match.group()
        if not placed:
            return []
        return [placed.get(i, "" if i > min(placed) else "0") for i in range(max(placed) + 1)]

    @staticmethod
    def _loose_columns(body, columns):
        """A fixed-column line whose items run into each other: the fields cut
        at the card columns, each a whole number; None if any is not."""
        if "\t" in body or body[:1].isspace() or len(body) > columns[-1][1]:
            return None
        fields = [body[low:high].strip() for low, high in columns]
        while fields and not fields[-1]:
            fields.pop()
        if any(" " in field or (field and parse_number(field) is None) for field in fields):
            return None
        return [field or "0" for field in fields]

    # ---- geometry cards

    def _add_wire(self, wire):
        if not np.all(np.isfinite(wire.points)):
            self.fail("coordinates overflow")
        lengths = np.linalg.norm(np.diff(wire.points, axis=0), axis=1)
        if not np.all(lengths > 0.0):
            self.fail(f"wire tag {wire.tag} has a zero-length segment")
        self._append_wires([wire])

    def _append_wires(self, wires):
        self.wires.extend(wires)
        self.wire_lines.extend([self.line_number] * len(wires))
        self.segment_total += sum(w.n_segments for w in wires)

    def _check_new_wire(self, n_seg):
        if n_seg < 1:
            self.fail(f"segment count {n_seg} must be at least 1")
        self._check_total(n_seg)

    def _check_total(self, added):
        """Refused before any array is made: the memory of a structure grows
        with the square of its segment count."""
        total = self.segment_total + added
        if total > MAX_SEGMENTS:
            self.fail(f"{total} segments in total exceed the limit of {MAX_SEGMENTS}")

    def _check_structure_exists(self):
        if not self.wires:
            self.fail("no wires to transform")

    def _wire_radius(self, radius):
        if radius == 0:
            self.fail("radius 0 calls for a GC card (tapered wire): not supported")
        if radius < 0:
            self.fail(f"negative wire radius {radius!r}")
        return radius

    def _card_gw(self, body):
        tag, n_seg, x1, y1, z1, x2, y2, z2, radius = self.fields(body, "geometry", 9)
        self._check_new_wire(n_seg)
        radius = self._wire_radius(radius)
        if (x1, y1, z1) == (x2, y2, z2):
            self.fail(f"wire tag {tag} has zero length")
        self._add_wire(Wire.straight((x1, y1, z1), (x2, y2, z2), n_seg, radius, tag))

    def _card_ga(self, body):
        tag, n_seg, arc_radius, start, end, radius = self.fields(body, "geometry", 6, used=6)[:6]
        self._check_new_wire(n_seg)
        radius = self._wire_radius(radius)
        if arc_radius == 0 or start == end:
            self.fail(f"arc tag {tag} has zero length")
        self._add_wire(Wire(arc_points(arc_radius, start, end, n_seg), radius, tag))

    def _card_gh(self, body):
        tag, n_seg, spacing, length, a1, b1, a2, b2, radius = self.fields(body, "geometry", 9)
        self._check_new_wire(n_seg)
        radius = self._wire_radius(radius)
        if length == 0:
            self.fail(f"helix tag {tag} has zero length (a flat spiral is not supported)")
        if spacing == 0:
            self.fail(f"helix tag {tag} has zero turn spacing")
        self._add_wire(Wire(helix_points(spacing, length, a1, b1, a2, b2, n_seg), radius, tag))

    def _card_gm(self, body):
        values = self.fields(body, "geometry", 8)
        tag_increment, copies = values[:2]
        rotation = _rotation(*values[2:5])
        shift = np.array(values[5:8])
        first_tag = values[8]
        if first_tag != math.floor(first_tag) or first_tag < 0:
            self.fail(f"ITS {first_tag!r} must be a tag number (0: all wires)")
        first_tag = int(first_tag)
        if copies < 0:
            self.fail(f"copy count {copies} is negative")
        self._check_structure_exists()
        first = 0
        if first_tag != 0:
            owners = [i for i, wire in enumerate(self.wires) if wire.tag == first_tag]
            if not owners:
                self.fail(f"no wire has tag {first_tag}")
            first = owners[0]
        # NEC-2 moves every segment from the first one of tag ITS to the end
        # of the structure as it stands, whatever their tags.
        moved = self.wires[first:]
        if copies == 0:
            self.wires[first:] = [_moved(w, rotation, shift, tag_increment) for w in moved]
            return
        self._check_total(sum(w.n_segments for w in moved) * copies)
        for _ in range(copies):
            moved = [_moved(w, rotation, shift, tag_increment) for w in moved]
            self._append_wires(moved)

    def _card_gr(self, body):
        tag_increment, count = self.fields(body, "geometry", 2, used=2)[:2]
        if count < 1:
            self.fail(f"rotation count {count} must be at least 1")
        self._check_structure_exists()
        original = list(self.wires)
        self._check_total(self.segment_total * (count - 1))
        for k in range(1, count):
            rotation = _rotation(0.0, 0.0, 360.0 * k / count)
            self._append_wires([_moved(w, rotation, 0.0, k * tag_increment) for w in original])

    def _card_gx(self, body):
        tag_increment, planes = self.fields(body, "geometry", 2, used=2)[:2]
        digits = f"{planes:03d}"
        if not 0 <= planes <= 111 or set(digits) - {"0", "1"}:
            self.fail(f"reflection flags {planes} must be three digits 0 or 1 (X Y Z)")
        self._check_structure_exists()
        self._check_total(self.segment_total * (2 ** digits.count("1") - 1))
        # Z first, then Y, then X; each reflection doubles the structure and
        # the tag increment, so every copy keeps distinct tags.
        for axis, flag in ((2, digits[2]), (1, digits[1]), (0, digits[0])):
            if flag == "0":
                continue
            mirror = np.eye(3)
            mirror[axis, axis] = -1.0
            self._append_wires([_moved(w, mirror, 0.0, tag_increment) for w in list(self.wires)])
            tag_increment *= 2

    def _card_gs(self, body):
        scale = self.fields(body, "geometry", 3, used=3)[2]
        if scale <= 0:
            self.fail(f"scale factor {scale!r} must be positive")
        self._check_structure_exists()
        self.wires = [Wire(w.points * scale, w.radius * scale, w.tag) for w in self.wires]

    def _card_ge(self, body):
        flag = self.fields(body, "geometry", 0, used=1)[0]
        if flag not in (-1, 0, 1):
            self.fail(f"ground flag {flag} must be -1, 0 or 1")
        if not self.wires:
            self.fail("the structure has no wires")
        for i, j in _duplicate_wires(self.wires):
            self.fail(f"wire tag {self.wires[j].tag} (line {self.wire_lines[j]}) overlaps wire tag "
                      f"{self.wires[i].tag} (line {self.wire_lines[i]}) exactly")
        if flag != 0:
            for wire, line in zip(self.wires, self.wire_lines):
                extent = np.max(np.abs(wire.points))
                if np.min(wire.points[:, 2]) < -1e-9 * extent:
                    self.fail(f"wire tag {wire.tag} (line {line}) extends below the ground plane z = 0")
        self.ground_flag = flag
        self.in_geometry = False

    # ---- symbolic variables

    def _card_sy(self, body):
        text = body.lstrip()[2:]
        if not text.strip():
            self.fail("expected NAME=expression")
        for definition in text.split(","):
            name, equals, expression = definition.partition("=")
            name = name.strip()
            if not equals or _SYMBOL.fullmatch(name) is None:
                self.fail(f"expected NAME=expression, got {definition.strip()!r}")
            if name.lower() in RESERVED:
                self.fail(f"{name!r} is a reserved name")
            try:
                self.variables[name.lower()] = evaluate(expression, self.variables)
            except ExpressionError as error:
                self.fail(str(error))

    # ---- program-control cards

    def _start_group(self, group):
        """NEC-2 keeps consecutive cards of one kind together and starts a new
        list when the kind reappears after another card."""
        members = {"EX": ("EX",), "LD": ("LD",), "NET": ("TL", "NT")}[group]
        if self.previous_card in members:
            return
        if group in self.groups_in_run:
            self.fail(f"a second group of {'/'.join(members)} cards before the same execution: "
                      f"NEC-2 would drop the first group; put them together")
        self.groups_in_run.add(group)
        if group == "EX":
            self.sources, self.plane_wave = [], None
        elif group == "LD":
            self.loads = []
        else:
            self.networks = []

    def _segment_ref(self, tag, segment):
        try:
            wire, index = resolve_segment(self.wires, tag, segment)
        except LookupError as error:
            self.fail(f"tag {tag} segment {segment}: {error}")
        return SegmentRef(tag, segment, wire, index)

    def _card_ex(self, body):
        kind = self.fields(body, "control", 1)[0]
        if kind in (2, 3):
            self.fail(f"EX {kind}: elliptically polarised plane wave not supported")
        if kind == 4:
            self.fail("EX 4: elemental current source not supported")
        if kind == 5:
            self.fail("EX 5: voltage source at a current-slope discontinuity not supported")
        if kind not in (0, 1):
            self.fail(f"unknown excitation type {kind}")
        self._start_group("EX")
        if kind == 0:
            _, tag, segment, _, real, imag, *_ = self.fields(body, "control", 5)
            if self.plane_wave is not None:
                self.fail("voltage sources and a plane wave in one run are not supported")
            ref = self._segment_ref(tag, segment)
            self.sources.append(VoltageSource(tag, segment, ref.wire, ref.segment_index, complex(real, imag)))
            return
        _, n_theta, n_phi, _, theta, phi, eta, dtheta, dphi, _ = self.fields(body, "control", 7)
        if self.sources or self.plane_wave is not None:
            self.fail("a plane wave with other excitations in one run is not supported")
        if n_theta < 1 or n_phi < 1:
            self.fail(f"NTH {n_theta} and NPH {n_phi} must be at least 1")
        self.plane_wave = PlaneWave(theta, phi, eta, n_theta, n_phi, dtheta, dphi)

    def _card_ld(self, body):
        kind = self.fields(body, "control", 1)[0]
        self._start_group("LD")
        if kind == -1:
            self.loads = []
            return
        if kind == 3:
            self.fail("LD 3: parallel RLC per unit length not supported")
        if kind not in (0, 1, 2, 4, 5):
            self.fail(f"unknown load type {kind}")
        _, tag, first, last, f1, f2, f3, *_ = self.fields(body, "control", 5)
        if kind == 2 and f3 != 0:
            self.fail("LD 2 with a capacitance per unit length not supported")
        if kind == 5 and f1 <= 0:
            self.fail(f"wire conductivity {f1!r} must be positive")
        if first > 0 and last == 0:
            # A blank last segment loads the first one alone (nec2c agrees).
            last = first
        if first == 0 and last == 0:
            if tag == 0:
                segments = tuple((w, s) for w, wire in enumerate(self.wires) for s in range(wire.n_segments))
            else:
                count = sum(w.n_segments for w in self.wires if w.tag == tag)
                if count == 0:
                    self.fail(f"no wire has tag {tag}")
                segments = _segment_range(self.wires, tag, 1, count)
        else:
            try:
                segments = _segment_range(self.wires, tag, first, last)
            except LookupError as error:
                self.fail(f"tag {tag} segments {first}..{last}: {error}")
        values = {0: dict(resistance=f1, inductance=f2, capacitance=f3),
                  1: dict(resistance=f1, inductance=f2, capacitance=f3),
                  2: dict(resistance=f1, inductance=f2),
                  4: dict(resistance=f1, reactance=f2),
                  5: dict(conductivity=f1)}[kind]
        self.loads.append(Load(kind, tag, first, last, segments, **values))

    def _network_ends(self, tag1, segment1, tag2, segment2):
        end1, end2 = self._segment_ref(tag1, segment1), self._segment_ref(tag2, segment2)
        if (end1.wire, end1.segment_index) == (end2.wire, end2.segment_index):
            self.fail("both ends on the same segment")
        return end1, end2

    def _segment_centre(self, ref):
        points = self.wires[ref.wire].points
        return 0.5 * (points[ref.segment_index] + points[ref.segment_index + 1])

    def _card_tl(self, body):
        tag1, seg1, tag2, seg2, z0, length, g1, b1, g2, b2 = self.fields(body, "control", 6)
        self._start_group("NET")
        end1, end2 = self._network_ends(tag1, seg1, tag2, seg2)
        if z0 == 0:
            self.fail("characteristic impedance 0")
        if length < 0:
            self.fail(f"negative line length {length!r}")
        if length == 0:
            length = float(np.linalg.norm(self._segment_centre(end1) - self._segment_centre(end2)))
        self.networks.append(TransmissionLine(end1, end2, abs(z0), z0 < 0, length,
                                              complex(g1, b1), complex(g2, b2)))

    def _card_nt(self, body):
        tag1, seg1, tag2, seg2, *y = self.fields(body, "control", 5)
        self._start_group("NET")
        end1, end2 = self._network_ends(tag1, seg1, tag2, seg2)
        self.networks.append(TwoPortNetwork(end1, end2, complex(y[0], y[1]), complex(y[2], y[3]),
                                            complex(y[4], y[5])))

    def _card_fr(self, body):
        kind, count, _, _, start_mhz, step_mhz, *_ = self.fields(body, "control", 5)
        count = max(count, 1)
        if kind not in (0, 1):
            self.fail(f"stepping {kind} must be 0 (linear) or 1 (multiplicative)")
        if count > MAX_FREQUENCIES:
            self.fail(f"{count} frequencies exceed the limit of {MAX_FREQUENCIES}")
        steps = np.arange(count)
        with np.errstate(over="ignore", invalid="ignore"):
            mhz = start_mhz + steps * step_mhz if kind == 0 else start_mhz * np.float64(step_mhz) ** steps
        if not np.all(np.isfinite(mhz) & (mhz > 0)):
            self.fail("every frequency of the sweep must be positive and finite")
        self.frequencies = tuple(float(f) * 1e6 for f in mhz)

    def _card_gn(self, body):
        kind, radials, _, _, eps_r, sigma, *medium = self.fields(body, "control", 1)
        if kind == -1:
            self.ground = None
            return
        if kind not in (0, 1, 2):
            self.fail(f"unknown ground type {kind}")
        if radials > 0:
            self.fail("radial-wire ground screen (NRADL > 0) not supported")
        if any(v != 0 for v in medium):
            self.fail("second ground medium (cliff) not supported")
        if kind == 1:
            self.ground = Ground("perfect")
            return
        self.fields(body, "control", 6)
        if eps_r <= 0 or sigma < 0:
            self.fail(f"ground eps_r {eps_r!r} must be positive and sigma {sigma!r} not negative")
        self.ground = Ground("reflection" if kind == 0 else "sommerfeld", eps_r, sigma)

    def _card_ek(self, body):
        flag = self.fields(body, "control", 0, used=1)[0]
        if flag not in (0, -1):
            self.fail(f"flag {flag} must be 0 (extended kernel) or -1 (standard)")
        self.extended_kernel = flag == 0

    def _card_rp(self, body):
        mode, n_theta, n_phi, _, theta, phi, dtheta, dphi, distance, _ = self.fields(body, "control", 6)
        if mode == 1:
            self.fail("RP 1: surface-wave fields not supported")
        if mode != 0:
            self.fail(f"RP {mode}: only mode 0 (space-wave far field) is supported")
        if n_theta < 1 or n_phi < 1:
            self.fail(f"NTH {n_theta} and NPH {n_phi} must be at least 1")
        if n_theta * n_phi > 10_000_000:
            self.fail(f"{n_theta} x {n_phi} directions exceed the limit of 10000000")
        if distance < 0:
            self.fail(f"negative distance {distance!r}")
        self._execute(RadiationPattern(n_theta, n_phi, theta, phi, dtheta, dphi, distance))

    def _card_xq(self, body):
        flag = self.fields(body, "control", 0, used=1)[0]
        if flag not in (0, 1, 2, 3):
            self.fail(f"flag {flag} must be 0 to 3")
        self._execute()

    def _card_ne(self, body):
        self.fields(body, "control", 0)
        self._execute()

    _card_nh = _card_ne

    def _card_nx(self, body):
        """Handled in _card: it ends the structure."""


def read_deck(text, name="<deck>"):
    """The Decks of a NEC-2 card deck's text; name labels error messages."""
    return _Reader(name).read(text)


def read_deck_file(path):
    """The Decks of a NEC-2 card-deck file."""
    with open(path, encoding="utf-8", errors="replace") as deck_file:
        text = deck_file.read()
    return read_deck(text, name=str(path).rsplit("/", 1)[-1])
