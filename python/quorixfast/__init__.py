"""Compiled numerical engine of quorix: ``quorixfast._native``."""
