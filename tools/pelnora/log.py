"""A log read as a stream: one line at a time, each cut to a bound, so that
memory stays the same for a log of any size, however long its lines."""
import os

# Longer lines are cut here; the rest of the line is read past, never kept.
LINE_LIMIT = 8192
_CHUNK = 1 << 16


def log_path(path):
    """The log file: the path itself, or a pelnora-collector report
    folder's file "log"."""
    return os.path.join(path, "log") if os.path.isdir(path) else path


def lines(stream, limit=LINE_LIMIT):
    """Each line of a binary stream as text (UTF-8, invalid bytes replaced),
    without its line end (LF or CR LF), at most `limit` bytes of it."""
    while True:
        raw = stream.readline(limit)
        if not raw:
            return
        if not raw.endswith(b"\n"):
            # Cut: read past the rest of the line in bounded pieces.
            while True:
                rest = stream.readline(_CHUNK)
                if not rest or rest.endswith(b"\n"):
                    break
        yield raw.rstrip(b"\n").rstrip(b"\r").decode("utf-8", "replace")


def read_lines(path, limit=LINE_LIMIT):
    """The lines of the log at `path` (a file or a report folder)."""
    with open(log_path(path), "rb") as stream:
        yield from lines(stream, limit)
