"""Compiled numerical engine of quorix: ``quorixfast._native``."""

# The package's one version: pyproject.toml reads it from here.
__version__ = "0.1.0"
