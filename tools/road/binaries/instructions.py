"""The call and direct-branch instructions of each instruction set the kit
runs on, decoded from a program's bytes as gdb's disassembler would name
them: the recorder reads a run's call sites from the files, with no gdb to
ask. Each decoder takes the bytes an instruction starts and its address."""

import struct


def x86_call(code: bytes, wide: bool):
    """(its length, the rel32 target's offset from its end or None for an
    indirect call, whether an indirect one's slot is named by gdb: RIP-relative)
    of the call instruction code starts with, or None."""
    at = 0
    while at < len(code) and code[at] in (0x3E, 0x66, 0x67, 0x2E):  # notrack and the size prefixes
        at += 1
    if wide and at < len(code) and 0x40 <= code[at] <= 0x4F:
        at += 1
    if at < len(code) and code[at] == 0xE8 and len(code) >= at + 5:
        return at + 5, struct.unpack_from("<i", code, at + 1)[0], False
    if at + 1 >= len(code) or code[at] != 0xFF or (code[at + 1] >> 3) & 7 != 2:
        return None
    modrm = code[at + 1]
    mod, rm = modrm >> 6, modrm & 7
    length = at + 2
    if mod != 3 and rm == 4:
        sib = code[length] if length < len(code) else 0
        length += 1
        if mod == 0 and sib & 7 == 5:
            length += 4
    if mod == 0 and rm == 5:
        return length + 4, None, wide  # a slot at an address: RIP-relative on x86-64
    length += {1: 1, 2: 4}.get(mod, 0)
    return length, None, False


def x86_placed_call(code: bytes, address: int, wide: bool):
    """(length, target or None, named) of an x86 call at address."""
    found = x86_call(code, wide)
    if found is None:
        return None
    length, displacement, named = found
    return length, None if displacement is None else address + length + displacement, named


def x86_64_call(code: bytes, address: int):
    return x86_placed_call(code, address, True)


def i686_call(code: bytes, address: int):
    return x86_placed_call(code, address, False)


def aarch64_call(code: bytes, address: int):
    if len(code) < 4:
        return None
    word = struct.unpack_from("<I", code)[0]
    if word & 0xFC000000 == 0x94000000:
        offset = (word & 0x3FFFFFF) - (1 << 26 if word & 0x2000000 else 0)
        return 4, address + 4 * offset, True
    if word & 0xFFFFFC1F == 0xD63F0000 or word & 0xFFFFF800 == 0xD73F0800:
        return 4, None, False
    return None


def riscv_call(code: bytes, address: int):
    if len(code) >= 2 and code[0] & 3 != 3:
        half = struct.unpack_from("<H", code)[0]
        # c.jalr: funct4 1001, rs1 not zero, rs2 zero, quadrant 2.
        if half & 0xF07F == 0x9002 and half & 0x0F80:
            return 2, None, False
        return None
    if len(code) < 4:
        return None
    word = struct.unpack_from("<I", code)[0]
    opcode, link = word & 0x7F, (word >> 7) & 0x1F
    if opcode == 0x6F and link:
        return 4, address + jal_offset(word), True
    if opcode == 0x67 and link:
        return 4, None, False
    return None


def jal_offset(word: int) -> int:
    """The signed offset a RISC-V jal's immediate holds."""
    offset = ((word >> 31) << 20) | (((word >> 12) & 0xFF) << 12) | (((word >> 20) & 1) << 11)
    offset |= ((word >> 21) & 0x3FF) << 1
    return offset - (1 << 21 if offset & (1 << 20) else 0)


def s390x_call(code: bytes, address: int):
    if len(code) >= 6 and code[0] == 0xC0 and code[1] & 0x0F == 5:
        return 6, address + 2 * struct.unpack_from(">i", code, 2)[0], True
    if len(code) >= 4 and code[0] == 0xA7 and code[1] & 0x0F == 5:
        return 4, address + 2 * struct.unpack_from(">h", code, 2)[0], True
    if len(code) >= 4 and code[0] == 0x4D:
        return 4, None, False
    if len(code) >= 2 and code[0] == 0x0D:
        return 2, None, False
    return None


def x86_branch(code: bytes, address: int):
    """("call" or "jmp", target) of a direct call or jump at address, or None."""
    if len(code) >= 5 and code[0] in (0xE8, 0xE9):
        return ("call" if code[0] == 0xE8 else "jmp"), address + 5 + struct.unpack_from("<i", code, 1)[0]
    return None


def aarch64_branch(code: bytes, address: int):
    if len(code) >= 4:
        word = struct.unpack_from("<I", code)[0]
        if word & 0x7C000000 == 0x14000000:
            offset = (word & 0x3FFFFFF) - (1 << 26 if word & 0x2000000 else 0)
            return ("bl" if word >> 31 else "b"), address + 4 * offset
    return None


def riscv_branch(code: bytes, address: int):
    if len(code) >= 4 and code[0] & 3 == 3:
        word = struct.unpack_from("<I", code)[0]
        if word & 0x7F == 0x6F:  # jal; with no link register, gdb's j
            return ("jal" if (word >> 7) & 0x1F else "j"), address + jal_offset(word)
    elif len(code) >= 2:
        half = struct.unpack_from("<H", code)[0]
        if half & 0xE003 == 0xA001:  # c.j: funct3 101, quadrant 1; a tail call's jump
            return "j", address + cj_offset(half)
    return None


def cj_offset(half: int) -> int:
    """The signed offset a RISC-V c.j's immediate holds, its bits scattered
    as imm[11|4|9:8|10|6|7|3:1|5]."""
    places = (11, 4, 9, 8, 10, 6, 7, 3, 2, 1, 5)  # the immediate's bit of each of bits 12 to 2
    offset = sum(((half >> (12 - index)) & 1) << bit for index, bit in enumerate(places))
    return offset - (1 << 12 if offset & (1 << 11) else 0)


def s390x_branch(code: bytes, address: int):
    if len(code) >= 6 and code[0] == 0xC0 and code[1] & 0x0F in (4, 5):
        kind = "brasl" if code[1] & 0x0F == 5 else "jg"
        return kind, address + 2 * struct.unpack_from(">i", code, 2)[0]
    return None


def no_instruction(_code: bytes, _address: int):
    """The decoder of an instruction set the recorder does not read."""
    return None
