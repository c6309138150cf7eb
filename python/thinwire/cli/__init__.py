"""The thinwire commands (demo, sweep, scale, run, station) and the checks they share (guard)."""
