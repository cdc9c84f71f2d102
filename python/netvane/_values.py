"""Python values to and from the engine's variants (internal).

The engine understands, inside a ``v``: long (``i``), double, boolean, string, byte array
(``ay``) and lists of these (``av``); an empty value travels as an empty ``a{sv}``.
"""

from __future__ import annotations

from typing import Any, Union

from dbus_fast import Variant

#: What the value store keeps: numbers, text, bytes, and lists of them.
Value = Union[int, float, bool, str, bytes, list[Any], None]

_INT32 = range(-(2**31), 2**31)


def to_variant(value: Any) -> Variant:
    """The variant the engine reads as `value`; ValueError for what it cannot hold."""
    if isinstance(value, bool):
        return Variant("b", value)
    if isinstance(value, int):
        if value not in _INT32:
            raise ValueError(f"the engine's numbers are 32-bit: {value} does not fit")
        return Variant("i", value)
    if isinstance(value, float):
        return Variant("d", value)
    if isinstance(value, str):
        return Variant("s", value)
    if isinstance(value, (bytes, bytearray, memoryview)):
        return Variant("ay", bytes(value))
    if isinstance(value, (list, tuple)):
        return Variant("av", [to_variant(item) for item in value])
    if value is None:
        return Variant("a{sv}", {})
    raise TypeError(f"the engine cannot hold a {type(value).__name__}: use int, float, bool, "
                    "str, bytes, or a list of these")


def from_variant(variant: Any) -> Any:
    """A plain Python value from what the engine sent (bytes for a byte array)."""
    if not isinstance(variant, Variant):
        return variant
    signature = variant.signature
    if signature == "ay":
        return bytes(variant.value)
    if signature == "av":
        return [from_variant(item) for item in variant.value]
    if signature.startswith("a{"):
        return None if not variant.value else dict(variant.value)
    return variant.value


def byte_array(data: Union[bytes, bytearray, memoryview]) -> Variant:
    """A byte array as the engine takes it: a ``v`` holding ``ay``."""
    return Variant("ay", bytes(data))
