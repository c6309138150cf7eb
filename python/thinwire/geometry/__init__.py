"""Wire geometry: wires as chains of straight segments."""

from .wire import Wire

__all__ = ["Wire"]
