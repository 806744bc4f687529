"""gdb's words about a program's code, read once into the call sites'
records (calls.program_code): an instruction as its disassembler decodes
it, a function's "disassemble" listing, and what "info symbol" says."""

import re

from road.calls.program_code import Call, Code, Symbol

# The symbol a call's operand names: "call 0x1030 <printf@plt>" or "<f+12>";
# an indirect call's slot, in gdb's comment: "# 0x3fd8 <puts@got.plt>".
CALLED_SYMBOL = re.compile(r"<([^>+]+)(?:\+\d+)?>")
# A direct call's operands: its target last, after a link register where
# the instruction names one ("%r14,0x860 <f>").
DIRECT_OPERANDS = re.compile(r"(?:\S+,)?(0x[0-9a-f]+)(?:\s+<.*>)?")
# An instruction's address at the start of a line of "disassemble".
LISTED_ADDRESS = re.compile(r"^\s*(?:=> )?(0x[0-9a-f]+)", re.MULTILINE)
# An instruction of a "disassemble" listing, past its address and offset.
LISTED_INSTRUCTION = re.compile(r"^\s*(?:=> )?0x[0-9a-f]+ <\+\d+>:\s+(.*)$", re.MULTILINE)
# The words x86's disassembler writes before a jump's own mnemonic.
PREFIXES = frozenset({"bnd", "notrack"})
# A symbol a listing names exactly, not at an offset into it ("<f+12>").
NAMED = re.compile(r"<([^<>+]+)>")
# Where "info symbol"'s name ends: "main + 12 in section .text", "cNewLine in section .rdata".
SYMBOL_NAME_END = re.compile(r" \+ (\d+) in | in section ")


def call_from(instruction, address: int, abi) -> Call | None:
    """The call gdb decoded at address ({"length", "asm"}, or None for
    nothing decoded), or None where it decoded no call."""
    if instruction is None:
        return None
    text = instruction["asm"]
    words = text.split(None, 1)
    if not words or words[0] not in abi.call_mnemonics:
        return None
    named = CALLED_SYMBOL.search(text)
    operands = words[1].strip() if len(words) > 1 else ""
    direct = DIRECT_OPERANDS.fullmatch(operands)
    return Call(
        address=address,
        length=instruction["length"],
        mnemonic=words[0],
        target=int(direct.group(1), 16) if direct else None,
        called=named.group(1) if named else "",
    )


def direct_jumps(listing: str, abi) -> list:
    """(target, the symbol it names exactly) of each direct jump in a
    listing that reaches the start of a function, as a tail call does."""
    found = []
    for words in LISTED_INSTRUCTION.findall(listing):
        words = words.split("#")[0].split()
        while words and words[0] in PREFIXES:
            words = words[1:]
        if len(words) < 2 or words[0] in abi.call_mnemonics:
            continue
        direct = DIRECT_OPERANDS.fullmatch(" ".join(words[1:]))
        named = NAMED.search(" ".join(words[1:]))
        if direct and named:
            found.append((int(direct.group(1), 16), named.group(1)))
    return found


def code_from(listing: str, start: int, abi) -> Code:
    """A function's code from gdb's "disassemble" of it ("" where gdb could
    not list it: a code of one byte)."""
    addresses = [int(found, 16) for found in LISTED_ADDRESS.findall(listing)]
    mnemonics = "|".join(re.escape(name) for name in sorted(abi.call_mnemonics))
    jumps = direct_jumps(listing, abi)
    return Code(
        start=start,
        end=(max(addresses) if addresses else start) + 1,
        calls=re.search(rf"\s({mnemonics})\s", listing) is not None,
        named=frozenset(NAMED.findall(listing)),
        stub_jump=any(name.endswith("@plt") for _, name in jumps),
        jumps=frozenset(target for target, name in jumps if not name.endswith("@plt")),
    )


def symbol_from(text: str, address: int) -> Symbol | None:
    """The symbol "info symbol" at address names, or None for none: "No
    symbol matches", or nothing where gdb could not tell."""
    text = text.strip()
    if not text or text.startswith("No symbol"):
        return None
    end = SYMBOL_NAME_END.search(text)
    offset = int(end.group(1)) if end and end.group(1) else 0
    return Symbol(name=text[: end.start()] if end else text, start=address - offset, offset=offset)
