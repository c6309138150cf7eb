"""Input and output: NEC-2 card decks, and runs of the nec2c program for comparison."""
