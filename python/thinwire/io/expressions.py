"""Arithmetic of symbolic variables (SY cards) by recursive descent.

Grammar, lowest precedence first:

    sum     := product (("+" | "-") product)*
    product := unary (("*" | "/") unary)*
    unary   := ("+" | "-") unary | power
    power   := atom ("^" unary)?            right-associative: 2^3^2 = 2^9
    atom    := number | name | name "(" sum ")" | "(" sum ")"

Numbers take Fortran exponents (1.5D-3, 1.E3).  Names are case-insensitive.
The constant `pi` is predefined; the functions are sin cos tan atn sqr exp
log abs int.  Angles are in degrees, like every angle of a NEC-2 card: sin,
cos and tan take degrees and atn returns degrees.  sqr is the square root
(BASIC's SQR), log the natural logarithm, int truncates toward zero.

The base of "^" is an atom, so -2^2 = -(2^2) = -4, as in Fortran and BASIC.
"""

import math
import re

MAX_DEPTH = 64

_TOKEN = re.compile(
    r"\s*(?:(?P<number>(?:\d+\.?\d*|\.\d+)(?:[eEdD][+-]?\d+)?)"
    r"|(?P<name>[A-Za-z_][A-Za-z_0-9]*)"
    r"|(?P<op>[-+*/^()]))"
)

_NUMBER = re.compile(r"[+-]?(?:\d+\.?\d*|\.\d+)(?:[eEdD][+-]?\d+)?")

_FUNCTIONS = {
    "sin": lambda x: math.sin(math.radians(x)),
    "cos": lambda x: math.cos(math.radians(x)),
    "tan": lambda x: math.tan(math.radians(x)),
    "atn": lambda x: math.degrees(math.atan(x)),
    "sqr": math.sqrt,
    "exp": math.exp,
    "log": math.log,
    "abs": abs,
    "int": lambda x: float(math.trunc(x)),
}

RESERVED = frozenset(_FUNCTIONS) | {"pi"}


class ExpressionError(ValueError):
    """A malformed expression, an undefined name or an arithmetic fault."""


def parse_number(text):
    """A plain signed number with an optional Fortran exponent, or None."""
    if _NUMBER.fullmatch(text) is None:
        return None
    return float(text.replace("d", "e").replace("D", "e"))


def _tokens(text):
    position, tokens = 0, []
    text = text.rstrip()
    while position < len(text):
        match = _TOKEN.match(text, position)
        if match is None or match.end() == position:
            raise ExpressionError(f"unexpected character {text[position:].lstrip()[:1]!r} in {text!r}")
        kind = match.lastgroup
        tokens.append((kind, match.group(kind)))
        position = match.end()
    return tokens


class _Parser:
    def __init__(self, text, variables):
        self.text = text
        self.tokens = _tokens(text)
        self.position = 0
        self.variables = variables
        self.depth = 0

    def peek(self):
        return self.tokens[self.position] if self.position < len(self.tokens) else (None, None)

    def take(self):
        token = self.peek()
        self.position += 1
        return token

    def expect(self, op):
        if self.take() != ("op", op):
            raise ExpressionError(f"expected {op!r} in {self.text!r}")

    def descend(self):
        self.depth += 1
        if self.depth > MAX_DEPTH:
            raise ExpressionError(f"expression nested deeper than {MAX_DEPTH} levels")

    def sum(self):
        value = self.product()
        while self.peek() in (("op", "+"), ("op", "-")):
            value = value + self.product() if self.take()[1] == "+" else value - self.product()
        return value

    def product(self):
        value = self.unary()
        while self.peek() in (("op", "*"), ("op", "/")):
            op = self.take()[1]
            right = self.unary()
            if op == "/" and right == 0.0:
                raise ExpressionError(f"division by zero in {self.text!r}")
            value = value * right if op == "*" else value / right
        return value

    def unary(self):
        self.descend()
        if self.peek() in (("op", "+"), ("op", "-")):
            sign = -1.0 if self.take()[1] == "-" else 1.0
            value = sign * self.unary()
        else:
            value = self.power()
        self.depth -= 1
        return value

    def power(self):
        base = self.atom()
        if self.peek() == ("op", "^"):
            self.take()
            exponent = self.unary()
            try:
                value = math.pow(base, exponent)
            except (OverflowError, ValueError, ZeroDivisionError):
                raise ExpressionError(f"{base!r}^{exponent!r} is undefined in {self.text!r}") from None
            return value
        return base

    def atom(self):
        kind, text = self.take()
        if kind == "number":
            return float(text.replace("d", "e").replace("D", "e"))
        if kind == "name":
            name = text.lower()
            if name in _FUNCTIONS:
                self.expect("(")
                self.descend()
                argument = self.sum()
                self.depth -= 1
                self.expect(")")
                try:
                    return float(_FUNCTIONS[name](argument))
                except (OverflowError, ValueError):
                    raise ExpressionError(f"{name}({argument!r}) is undefined in {self.text!r}") from None
            if name == "pi":
                return math.pi
            if name not in self.variables:
                raise ExpressionError(f"undefined name {text!r}")
            return self.variables[name]
        if (kind, text) == ("op", "("):
            self.descend()
            value = self.sum()
            self.depth -= 1
            self.expect(")")
            return value
        raise ExpressionError(f"malformed expression {self.text!r}")


def evaluate(text, variables):
    """The value of an expression; variables maps lower-case names to floats."""
    parser = _Parser(text, variables)
    if not parser.tokens:
        raise ExpressionError("empty expression")
    value = parser.sum()
    if parser.position != len(parser.tokens):
        raise ExpressionError(f"malformed expression {text!r}")
    if not math.isfinite(value):
        raise ExpressionError(f"{text!r} is not finite")
    return value
