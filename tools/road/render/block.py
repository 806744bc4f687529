"""How the text report draws data-block's block: a row a label with its
bytes before and after main and what main did to it, the tripled word, and
one line of the changes for the platforms side by side. Pure functions of
the block and its layout."""

from road.kit import data_block
from road.render.words import Painter, plural


def word_at(block: bytes, offset: int) -> int:
    return int.from_bytes(block[offset : offset + 4], "little")


def field_bytes(data: bytes, changed, painter: Painter) -> str:
    """A field's bytes; a long run of zeros as its count."""
    if len(data) > 5 and not any(data):
        return f"{len(data)} × 00"
    return painter.hex_bytes(data, changed)


def block_label_rows(block, painter: Painter):
    """One row a label: what it holds, its bytes before and after main, and
    what main did to it."""
    before, after, address = block.before, block.after, block.address
    rows = []
    for field in data_block.layout().fields:
        offset, width = field.offset, field.width
        old, new = before[offset : offset + width], after[offset : offset + width]
        changed = {i for i in range(width) if old[i] != new[i]}
        same_again = [
            i for i in range(width) if i not in changed and offset + i in data_block.layout().word_offsets
        ]
        if offset == data_block.layout().field("L1").offset:
            stored = data_block.address_byte(address)
            what = [f"bits 8 to 15 of the block's address {address:#x}: {stored:02x}"]
        else:
            what = [
                f"byte {i}: {old[i]:02x} became {new[i]:02x}"
                if width > 1
                else f"{old[i]:02x} became {new[i]:02x}"
                for i in sorted(changed)
            ]
            if same_again:
                where = "" if width == 1 else ("byte " + ", ".join(str(i) for i in same_again) + " ")
                what.append(f"{where}written with the value it held")
        rows.append(
            (
                field.label,
                str(offset),
                str(width),
                field.meaning,
                field_bytes(old, (), painter),
                field_bytes(new, changed, painter),
                "; ".join(what) or "kept",
            )
        )
    return rows


def tripled_word_label() -> str:
    return next(f.label for f in data_block.layout().fields if f.offset == data_block.layout().tripled_word)


def block_summary(block) -> list:
    old_word, new_word = word_at(block.before, data_block.layout().tripled_word), word_at(
        block.after, data_block.layout().tripled_word
    )
    kept = sum(1 for a, b in zip(block.before, block.after) if a == b)
    times = f", {new_word // old_word} times it" if old_word and new_word % old_word == 0 else ""
    span = data_block.layout().word_offsets
    return [
        f"the 32-bit word at {tripled_word_label()} (offsets {span[0]} to {span[-1]}, little-endian): "
        f"{old_word:#010x} before, {new_word:#010x} after{times}",
        f"{kept} of {len(block.before)} bytes kept their value",
    ]


def block_changes(block) -> str:
    """One line: the changes by label, for the platforms side by side."""
    before, after = block.before, block.after
    first = data_block.layout().fields[0]
    parts = [f"{first.label} {after[first.offset]:02x} (bits 8 to 15 of {block.address:#x})"]
    for field in data_block.layout().fields[1:]:
        for i in range(field.width):
            if before[field.offset + i] != after[field.offset + i]:
                where = field.label if field.width == 1 else f"{field.label} byte {i}"
                parts.append(f"{where} {before[field.offset + i]:02x}->{after[field.offset + i]:02x}")
    old_word, new_word = word_at(before, data_block.layout().tripled_word), word_at(
        after, data_block.layout().tripled_word
    )
    kept = sum(1 for a, b in zip(before, after) if a == b)
    return (
        ", ".join(parts) + f"; word at {tripled_word_label()} {old_word:#010x} -> {new_word:#010x}; "
        f"{plural(kept, 'byte')} kept"
    )
