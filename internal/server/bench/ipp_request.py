"""IPP requests as the benchmarks of this directory send them: the
operation attributes every request carries, then the operation's own."""
import struct


def attr(tag, name, value):
    """One attribute: its tag, name and value (text, or bytes as given)."""
    value = value if isinstance(value, bytes) else value.encode()
    return bytes([tag]) + struct.pack(">H", len(name)) + name.encode() + struct.pack(">H", len(value)) + value


def message(op, uri, extra=b"", job=b""):
    """An IPP/2.0 request with request-id 1 to the printer at `uri`: `extra`
    in its operation group, and a job group of `job` when given."""
    head = bytes([2, 0]) + struct.pack(">Hi", op, 1) + b"\x01"
    head += attr(0x47, "attributes-charset", "utf-8") + attr(0x48, "attributes-natural-language", "ru-ru")
    head += attr(0x45, "printer-uri", uri) + attr(0x42, "requesting-user-name", "ivanova.m")
    head += extra
    if job:
        head += b"\x02" + job
    return head + b"\x03"


# A desktop's print of a document: its file name as the job's name. The
# benchmarks' printers have no driver profile, so they offer no choices a
# desktop's queue would send as job attributes.
JOB_NAME = "Квартальный отчёт отдела снабжения (итоговая версия).pdf"


def print_job(uri, document, job=b""):
    """Print-Job of a PDF `document` to the printer at `uri`."""
    return message(0x0002, uri, attr(0x42, "job-name", JOB_NAME) + attr(0x49, "document-format", "application/pdf"),
                   job) + document
