"""HTTP face of the stand-in analysis service."""
