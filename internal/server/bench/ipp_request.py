"""IPP requests as the benchmarks of this directory send them: the
operation attributes every request carries, then the operation's own."""
import struct


def attr(tag, name, value):
    """One attribute: its tag, name and value (text, or bytes as given)."""
    value = value if isinstance(value, bytes) else value.encode()
    return bytes([tag]) + struct.pack(">H", len(name)) + name.encode() + struct.pack(">H", len(value)) + value


def message(op, uri, extra=b""):
    """An IPP/2.0 request with request-id 1 to the printer at `uri`."""
    head = bytes([2, 0]) + struct.pack(">Hi", op, 1) + b"\x01"
    head += attr(0x47, "attributes-charset", "utf-8") + attr(0x48, "attributes-natural-language", "en")
    head += attr(0x45, "printer-uri", uri) + attr(0x42, "requesting-user-name", "bench")
    return head + extra + b"\x03"
