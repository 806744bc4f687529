"""The text of a program's source files as they are now, for a page to show
each call's line among its neighbours; and, where a file cannot be read or
has changed since the program was built from it, why its lines may not be
the program's."""

import os
import re

# Where a compiler counts a line's end: gcc and clang take each of these.
LINE_END = re.compile(r"\r\n|\n|\r")


def source_text(path: str, program: str) -> tuple:
    """(the file's lines, what the reader must know of them, or "")."""
    try:
        with open(path, "rb") as stream:
            data = stream.read()
        written = os.path.getmtime(path)
    except OSError as error:
        return [], f"not read: {error.strerror or error}"
    lines = LINE_END.split(data.decode("utf-8", "replace"))
    if lines and lines[-1] == "":
        lines.pop()  # the last line's end ends the file
    try:
        built = os.path.getmtime(program)
    except OSError:
        built = None
    if built is not None and written > built:
        return (
            lines,
            "changed since the program was built: its lines may not be those the program was built from",
        )
    return lines, ""
