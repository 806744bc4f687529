"""The program's source, for the page's source pane: each file's lines and
note, and the line each call was made from, where the readers found them
(a report's sources, each call's line). Read defensively: a model without
them gives none, and the pane says so. Pure functions of the model."""


def part(thing, name: str, default=None):
    """A field of a model fact, whether it comes as an object or a mapping."""
    if isinstance(thing, dict):
        return thing.get(name, default)
    return getattr(thing, name, default)


def sources_of(report) -> list:
    """Each source file as the island holds it: its path, its lines, its note."""
    found = []
    for source in getattr(report, "sources", None) or ():
        lines = [str(line) for line in part(source, "lines", ()) or ()]
        found.append(
            {"path": str(part(source, "path", "")), "lines": lines, "note": str(part(source, "note", ""))}
        )
    return found


def call_lines(trace, sources: list) -> list:
    """Each call's [file, line], flat, -1 -1 where the call has none or one
    past the sources' lines."""
    flat = []
    for call in trace.calls:
        line = getattr(call, "line", None)
        index, number = part(line, "file", -1), part(line, "line", -1)
        known = (
            isinstance(index, int)
            and isinstance(number, int)
            and 0 <= index < len(sources)
            and 1 <= number <= len(sources[index]["lines"])
        )
        flat += [index, number] if known else [-1, -1]
    return flat


def source_data(report) -> dict | None:
    """The pane's data, or None where the model gives no source lines."""
    sources = sources_of(report)
    if not any(source["lines"] for source in sources):
        return None
    return {"files": sources, "at": call_lines(report.trace, sources)}
