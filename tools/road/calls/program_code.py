"""What the call sites ask of a running program's code, as either reader
answers it: gdb's view reads its own output once into these, the recorder's
view reads the program's files. The questions, of a view:

    call_ending_at(address, abi) -> Call or None
    code_of(start, abi) -> Code
    symbol_at(address) -> Symbol or None
    library_of(address) -> the shared library's path, or None
    program_path"""

from dataclasses import dataclass


@dataclass(frozen=True)
class Call:
    """A call instruction."""

    address: int
    length: int
    mnemonic: str  # as gdb writes it: "call", "bl", "jalr", "brasl"
    target: int | None  # what a direct call calls; None for an indirect one
    # The symbol it names: its target's ("printf@plt", "vemla::print_str()"),
    # or, for an indirect call, the slot's it reads ("puts@got.plt"); "" for none.
    called: str


@dataclass(frozen=True)
class Symbol:
    """The symbol an address falls in."""

    name: str  # as gdb shows it, demangled
    start: int
    offset: int  # of the address from start


@dataclass(frozen=True)
class Code:
    """A function's code, as far as the sites read it."""

    start: int
    # Past the first byte of its last instruction, where that is all a
    # listing tells; past its last byte where its size is known.
    end: int
    calls: bool  # whether it holds a call instruction, not only jumps
    named: frozenset  # the symbols its instructions name, each exactly ("f", never "f+12")
    # Its direct jumps out: whether one reaches a library's stub (a tail
    # call of a library function), and where those that reach the start of
    # another function of the program go.
    stub_jump: bool = False
    jumps: frozenset = frozenset()


def call_ending_at(call_at, address: int, lengths):
    """The call instruction that ends at address, by call_at(address) -> the
    call starting there or None, tried at each length a call may have, in
    order: bytes before a return address may decode as a shorter
    instruction that is no call, or as a call that ends elsewhere."""
    for length in lengths:
        call = call_at(address - length)
        if call is not None and call.length == length:
            return call
    return None
