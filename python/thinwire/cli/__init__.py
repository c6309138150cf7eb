"""The command-line programs of the driver: demo, sweep, scaling study."""
