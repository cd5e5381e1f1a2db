"""Checks on names that come from outside.

A trace is written by whichever client reached the crash server, so every
name in it may be crafted: a module's file name, the PDB name of a PE
module, the identity keys. A name is only ever looked up as one plain file
name inside a store or the modules folder; anything that could lead out of
them is refused before any file is touched.
"""
import re

_CONTROL = re.compile(r"[\x00-\x1f\x7f]")
_HEX = re.compile(r"[0-9A-Fa-f]+")
# Names that Windows opens as a device in every folder, whatever follows
# the dot.
_DEVICE = re.compile(r"(?i)^(con|prn|aux|nul|com[0-9\u00b9\u00b2\u00b3]|lpt[0-9\u00b9\u00b2\u00b3])(\.|$)")


def refusal(name):
    """Why a file name from a trace is refused, or None when it is a plain
    file name. Refused: a folder separator ('/', '\\'), '..', a drive or an
    NTFS stream (':'), NUL and the other control characters, a Windows
    device name (NUL.dll opens the device), and the empty name or '.'."""
    if not name or name == ".":
        return "it is no file name"
    if _CONTROL.search(name):
        return "it holds a NUL or control character"
    if "/" in name or "\\" in name:
        return "it holds a folder separator"
    if ".." in name:
        return "it holds '..'"
    if ":" in name:
        return "it holds a drive or stream (':')"
    if _DEVICE.match(name):
        return "it is a Windows device name"
    return None


def is_hex(text, least, most):
    """Whether the text is hexadecimal digits only, between least and most
    of them: what an identity key from a trace must be before it becomes a
    folder or file name in a store."""
    return least <= len(text) <= most and _HEX.fullmatch(text) is not None


def build_id_ok(build_id):
    """A GNU build-id in hex: a store files it as .build-id/xx/rest."""
    return is_hex(build_id, 4, 128) and len(build_id) % 2 == 0


def image_key_ok(key):
    """A PE image key: TimeDateStamp in 8 digits, then SizeOfImage."""
    return is_hex(key, 9, 16)


def guid_key_ok(key):
    """A CodeView GUID (32 digits) and its age."""
    return is_hex(key, 33, 40)


def printable(text):
    """The text with its control characters (tab aside) written as \\xNN, so
    that what a trace holds prints as one line and never as a terminal's
    escape sequence."""
    return _CONTROL.sub(lambda m: m.group() if m.group() == "\t" else "\\x%02x" % ord(m.group()), text)
