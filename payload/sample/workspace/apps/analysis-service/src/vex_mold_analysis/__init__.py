"""Stand-in analysis service of the sample runtime payload."""
