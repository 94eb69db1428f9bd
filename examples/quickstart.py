"""A first look at quorixfast: import the engine and show what it offers."""
import quorixfast._native as native

print("quorixfast._native loaded from", native.__file__)
