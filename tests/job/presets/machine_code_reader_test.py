#!/usr/bin/env python3
"""The reader of the runtime's machine code, road.machine_code, and its text,
on listings as objdump prints them, one a platform family, each taken from a
preset's build; and on the build of each preset named, read as the main job
reads it: every routine found, its one call and its slot loads marked, and
nothing that breaks the rule.

    machine_code_reader_test.py [--build-dir DIR] [PRESET...]

DIR is the build of the one preset named, where that is not build/PRESET."""

import argparse
import os
import re
import sys
import tempfile
import unittest
from unittest import mock

from road import kit
from road.binaries import source_lines
from road.kit import machine_code, platforms
from road.render import machine_code as render_machine_code
from road.render.words import Painter
from road.kit import call_rules

PRESETS = []
BUILD_DIR = ""
LIBRARY = "libvemla.a"

# build/default, llvm-objdump-14
X86_64 = """\
0000000000000000 <vemla::print_newline()>:
       0:      \tleaq\t(%rip), %rax            # 0x7 <vemla::print_newline()+0x7>
\t\t0000000000000003:  R_X86_64_PC32\tvemla::detail::cNewLine-0x4
       7:      \tpushq\t%rbx
       8:      \tmovq\t%fs:0, %rbx
\t\t000000000000000d:  R_X86_64_TPOFF32\tvemla::operand
      11:      \tmovq\t%rax, %fs:0
\t\t0000000000000016:  R_X86_64_TPOFF32\tvemla::operand
      1a:      \tcallq\t0x1f <vemla::print_newline()+0x1f>
\t\t000000000000001b:  R_X86_64_PLT32\tvemla::print_str()-0x4
      1f:      \tmovq\t%rbx, %fs:0
\t\t0000000000000024:  R_X86_64_TPOFF32\tvemla::operand
      28:      \tpopq\t%rbx
      29:      \tretq

0000000000000000 <vemla::read_int()>:
       0:      \tmovq\t%fs:0, %rsi
\t\t0000000000000005:  R_X86_64_TPOFF32\tvemla::operand
       9:      \tleaq\t(%rip), %rdi            # 0x10 <vemla::read_int()+0x10>
\t\t000000000000000c:  R_X86_64_PC32\tvemla::detail::sFormatNumber-0x4
      10:      \txorl\t%eax, %eax
      12:      \tjmp\t0x17 <vemla::read_int()+0x17>
\t\t0000000000000013:  R_X86_64_PLT32\t__isoc99_scanf-0x4

0000000000000000 <vemla::read_str()>:
       0:      \tmovq\t(%rip), %rdx            # 0x7 <vemla::read_str()+0x7>
\t\t0000000000000003:  R_X86_64_PC32\tstdin-0x4
       7:      \tmovl\t%fs:0, %esi
\t\t000000000000000b:  R_X86_64_TPOFF32\tvemla::count
       f:      \tmovq\t%fs:0, %rdi
\t\t0000000000000014:  R_X86_64_TPOFF32\tvemla::operand
      18:      \tjmp\t0x1d <vemla::read_str()+0x1d>
\t\t0000000000000019:  R_X86_64_PLT32\tfgets-0x4

"""

# build/linux-i686: the thunk, then its own section
I686 = """\
00000000 <vemla::print_int()>:
       0:      \tpushl\t%ebx
       1:      \tcalll\t0x2 <vemla::print_int()+0x2>
\t\t\t00000002:  R_386_PC32\t__x86.get_pc_thunk.bx
       6:      \taddl\t$2, %ebx
\t\t\t00000008:  R_386_GOTPC\t_GLOBAL_OFFSET_TABLE_
       c:      \tsubl\t$16, %esp
       f:      \tpushl\t%gs:0
\t\t\t00000012:  R_386_TLS_LE\tvemla::operand
      16:      \tleal\t(%ebx), %eax
\t\t\t00000018:  R_386_GOTOFF\tvemla::detail::sFormatNumber
      1c:      \tpushl\t%eax
      1d:      \tcalll\t0x1e <vemla::print_int()+0x1e>
\t\t\t0000001e:  R_386_PLT32\tprintf
      22:      \taddl\t$24, %esp
      25:      \tpopl\t%ebx
      26:      \tretl

Disassembly of section .text.__x86.get_pc_thunk.bx:

00000000 <__x86.get_pc_thunk.bx>:
       0:      \tmovl\t(%esp), %ebx
       3:      \tretl


"""

# build/linux-aarch64
AARCH64 = """\
0000000000000000 <vemla::print_char()>:
       0:      \tmrs\tx1, TPIDR_EL0
       4:      \tadrp\tx0, 0x0 <vemla::print_char()+0x4>
\t\t0000000000000004:  R_AARCH64_ADR_PREL_PG_HI21\tvemla::detail::sFormatLetter
       8:      \tadd\tx1, x1, #0, lsl #12     // =0
\t\t0000000000000008:  R_AARCH64_TLSLE_ADD_TPREL_HI12\tvemla::operand
       c:      \tadd\tx1, x1, #0
\t\t000000000000000c:  R_AARCH64_TLSLE_ADD_TPREL_LO12_NC\tvemla::operand
      10:      \tadd\tx0, x0, #0
\t\t0000000000000010:  R_AARCH64_ADD_ABS_LO12_NC\tvemla::detail::sFormatLetter
      14:      \tldr\tw1, [x1]
      18:      \tb\t0x18 <vemla::print_char()+0x18>
\t\t0000000000000018:  R_AARCH64_JUMP26\tprintf

"""

# build/linux-riscv64: a local label inside the routine
RISCV64 = """\
0000000000000000 <vemla::print_newline()>:
       0:      \taddi\tsp, sp, -32
       2:      \tsd\ts0, 16(sp)
       4:      \tlui\ts0, 0
\t\t0000000000000004:  R_RISCV_TPREL_HI20\tvemla::operand
\t\t0000000000000004:  R_RISCV_RELAX\t*ABS*
       8:      \tadd\ta5, s0, tp
\t\t0000000000000008:  R_RISCV_TPREL_ADD\tvemla::operand
\t\t0000000000000008:  R_RISCV_RELAX\t*ABS*
       c:      \tsd\ts1, 8(sp)
       e:      \tsd\tra, 24(sp)
      10:      \tld\ts1, 0(a5)
\t\t0000000000000010:  R_RISCV_TPREL_LO12_I\tvemla::operand
\t\t0000000000000010:  R_RISCV_RELAX\t*ABS*

0000000000000014 <.L0 >:
      14:      \tauipc\ta4, 0
\t\t0000000000000014:  R_RISCV_PCREL_HI20\tvemla::detail::cNewLine
\t\t0000000000000014:  R_RISCV_RELAX\t*ABS*
      18:      \tmv\ta4, a4
\t\t0000000000000018:  R_RISCV_PCREL_LO12_I\t.L0\x20
\t\t0000000000000018:  R_RISCV_RELAX\t*ABS*
      1c:      \tsd\ta4, 0(a5)
\t\t000000000000001c:  R_RISCV_TPREL_LO12_S\tvemla::operand
\t\t000000000000001c:  R_RISCV_RELAX\t*ABS*
      20:      \tauipc\tra, 0
\t\t0000000000000020:  R_RISCV_CALL_PLT\tvemla::print_str()
\t\t0000000000000020:  R_RISCV_RELAX\t*ABS*
      24:      \tjalr\tra
      28:      \tadd\ts0, s0, tp
\t\t0000000000000028:  R_RISCV_TPREL_ADD\tvemla::operand
\t\t0000000000000028:  R_RISCV_RELAX\t*ABS*
      2c:      \tsd\ts1, 0(s0)
\t\t000000000000002c:  R_RISCV_TPREL_LO12_S\tvemla::operand
\t\t000000000000002c:  R_RISCV_RELAX\t*ABS*
      30:      \tld\tra, 24(sp)
      32:      \tld\ts0, 16(sp)
      34:      \tld\ts1, 8(sp)
      36:      \taddi\tsp, sp, 32
      38:      \tret

"""

# build/linux-s390x: an instruction llvm-objdump-14 cannot decode
S390X = """\
0000000000000000 <vemla::print_newline()>:
       0:      \tstmg\t%r9, %r15, 72(%r15)
       6:      \tlay\t%r15, -160(%r15)
       c:      \tlarl\t%r12, 0xc
\t\t000000000000000e:  R_390_GOTPCDBL\t_GLOBAL_OFFSET_TABLE_+0x2
      12:      \tear\t%r10, %a0
      16:      \tlgrl\t%r1, 0x16
\t\t0000000000000018:  R_390_PC32DBL\t.data.rel.ro.local+0x2
      1c:      \t<unknown>
      20:      \tlgrl\t%r11, 0x20
\t\t0000000000000022:  R_390_PC32DBL\t.data.rel.ro+0x2
      26:      \tsllg\t%r10, %r10, 32
      2c:      \tear\t%r10, %a1
      30:      \tlg\t%r9, 0(%r10,%r11)
      36:      \tstg\t%r1, 0(%r10,%r11)
      3c:      \tbrasl\t%r14, 0x3c
\t\t000000000000003e:  R_390_PLT32DBL\tvemla::print_str()+0x2
      42:      \tstg\t%r9, 0(%r10,%r11)
      48:      \tlmg\t%r9, %r15, 232(%r15)
      4e:      \tbr\t%r14

0000000000000000 <vemla::print_int()>:
       0:      \tldgr\t%f0, %r12
       4:      \tlarl\t%r12, 0x4
\t\t0000000000000006:  R_390_GOTPCDBL\t_GLOBAL_OFFSET_TABLE_+0x2
       a:      \tear\t%r3, %a0
       e:      \tlgrl\t%r2, 0xe
\t\t0000000000000010:  R_390_PC32DBL\t.data.rel.ro+0x2
      14:      \tsllg\t%r3, %r3, 32
      1a:      \tlgrl\t%r1, 0x1a
\t\t000000000000001c:  R_390_PC32DBL\t.data.rel.ro.local+0x2
      20:      \tear\t%r3, %a1
      24:      \tlgf\t%r3, 4(%r2,%r3)
      2a:      \tla\t%r2, 0(%r1,%r12)
      2e:      \tlgdr\t%r12, %f0
      32:      \tjg\t0x32
\t\t0000000000000034:  R_390_PLT32DBL\tprintf+0x2

"""

# build/windows-i686
WINDOWS_I686 = """\
00000000 <vemla::print_newline()>:
       0:      \tpushl\t%edi
       1:      \tpushl\t%esi
       2:      \tmovl\t0, %eax
\t\t\t00000003:  IMAGE_REL_I386_DIR32\t__tls_index
       7:      \tmovl\t%fs:44, %ecx
       e:      \tmovl\t(%ecx,%eax,4), %esi
      11:      \tmovl\t(%esi), %edi
\t\t\t00000013:  IMAGE_REL_I386_SECREL\t__ZN5vemla7operandE
      17:      \tmovl\t$0, (%esi)
\t\t\t00000019:  IMAGE_REL_I386_SECREL\t__ZN5vemla7operandE
\t\t\t0000001d:  IMAGE_REL_I386_DIR32\t__ZN5vemla6detail8cNewLineE
      21:      \tcalll\t0x26 <vemla::print_newline()+0x26>
\t\t\t00000022:  IMAGE_REL_I386_REL32\t__ZN5vemla9print_strEv
      26:      \tmovl\t%edi, (%esi)
\t\t\t00000028:  IMAGE_REL_I386_SECREL\t__ZN5vemla7operandE
      2c:      \tpopl\t%esi
      2d:      \tpopl\t%edi
      2e:      \tretl

00000000 <vemla::read_str()>:
       0:      \tpushl\t%edi
       1:      \tpushl\t%esi
       2:      \tmovl\t0, %eax
\t\t\t00000003:  IMAGE_REL_I386_DIR32\t__tls_index
       7:      \tmovl\t%fs:44, %ecx
       e:      \tmovl\t(%ecx,%eax,4), %eax
      11:      \tmovl\t(%eax), %esi
\t\t\t00000013:  IMAGE_REL_I386_SECREL\t__ZN5vemla7operandE
      17:      \tmovl\t(%eax), %edi
\t\t\t00000019:  IMAGE_REL_I386_SECREL\t__ZN5vemla5countE
      1d:      \tpushl\t$0
      1f:      \tcalll\t*0
\t\t\t00000021:  IMAGE_REL_I386_DIR32\t__imp____acrt_iob_func
      25:      \taddl\t$4, %esp
      28:      \tpushl\t%eax
      29:      \tpushl\t%edi
      2a:      \tpushl\t%esi
      2b:      \tcalll\t0x30 <vemla::read_str()+0x30>
\t\t\t0000002c:  IMAGE_REL_I386_REL32\t_fgets
      30:      \taddl\t$12, %esp
      33:      \tpopl\t%esi
      34:      \tpopl\t%edi
      35:      \tretl

"""

# build/windows-i686, read by i686-w64-mingw32-objdump
WINDOWS_I686_GNU_OBJDUMP = """\
00000000 <vemla::read_str()>:
   0:\tpush   %edi
   1:\tpush   %esi
   2:\tmov    0x0,%eax
\t\t\t3: dir32\t_tls_index
   7:\tmov    %fs:0x2c,%ecx
   e:\tmov    (%ecx,%eax,4),%eax
  11:\tmov    0x0(%eax),%esi
\t\t\t13: secrel32\tvemla::operand
  17:\tmov    0x0(%eax),%edi
\t\t\t19: secrel32\tvemla::count
  1d:\tpush   $0x0
  1f:\tcall   *0x0
\t\t\t21: dir32\t_imp____acrt_iob_func
  25:\tadd    $0x4,%esp
  28:\tpush   %eax
  29:\tpush   %edi
  2a:\tpush   %esi
  2b:\tcall   30 <vemla::read_str()+0x30>
\t\t\t2c: DISP32\tfgets
  30:\tadd    $0xc,%esp
  33:\tpop    %esi
  34:\tpop    %edi
  35:\tret

"""

# build/windows-i686-gcc, the nops that pad each routine left out
MINGW_GCC = """\
00000000 <vemla::print_str()>:
       0:      \tsubl\t$28, %esp
       3:      \tmovl\t$0, (%esp)
\t\t\t00000006:  IMAGE_REL_I386_DIR32\t___emutls_v._ZN5vemla7operandE
       a:      \tcalll\t0xf <vemla::print_str()+0xf>
\t\t\t0000000b:  IMAGE_REL_I386_REL32\t___emutls_get_address
       f:      \tmovl\t(%eax), %eax
      11:      \tmovl\t$0, (%esp)
\t\t\t00000014:  IMAGE_REL_I386_DIR32\t__ZN5vemla6detail13sFormatStringE
      18:      \tmovl\t%eax, 4(%esp)
      1c:      \tcalll\t0x21 <vemla::print_str()+0x21>
\t\t\t0000001d:  IMAGE_REL_I386_REL32\t_printf
      21:      \taddl\t$28, %esp
      24:      \tretl

00000000 <vemla::read_str()>:
       0:      \tpushl\t%esi
       1:      \tpushl\t%ebx
       2:      \tsubl\t$20, %esp
       5:      \tmovl\t$0, (%esp)
       c:      \tcalll\t*0
\t\t\t0000000e:  IMAGE_REL_I386_DIR32\t__imp____acrt_iob_func
      12:      \tmovl\t$0, (%esp)
\t\t\t00000015:  IMAGE_REL_I386_DIR32\t___emutls_v._ZN5vemla5countE
      19:      \tmovl\t%eax, %esi
      1b:      \tcalll\t0x20 <vemla::read_str()+0x20>
\t\t\t0000001c:  IMAGE_REL_I386_REL32\t___emutls_get_address
      20:      \tmovl\t$0, (%esp)
\t\t\t00000023:  IMAGE_REL_I386_DIR32\t___emutls_v._ZN5vemla7operandE
      27:      \tmovl\t%eax, %ebx
      29:      \tcalll\t0x2e <vemla::read_str()+0x2e>
\t\t\t0000002a:  IMAGE_REL_I386_REL32\t___emutls_get_address
      2e:      \tmovl\t%esi, 8(%esp)
      32:      \tmovl\t(%ebx), %edx
      34:      \tmovl\t%edx, 4(%esp)
      38:      \tmovl\t(%eax), %eax
      3a:      \tmovl\t%eax, (%esp)
      3d:      \tcalll\t0x42 <vemla::read_str()+0x42>
\t\t\t0000003e:  IMAGE_REL_I386_REL32\t_fgets
      42:      \taddl\t$20, %esp
      45:      \tpopl\t%ebx
      46:      \tpopl\t%esi
      47:      \tretl

"""

# a native build configured with -DCMAKE_POSITION_INDEPENDENT_CODE=ON
X86_64_PIC = """\
0000000000000000 <vemla::read_str()>:
       0:      \tpushq\t%rbp
       1:      \tpushq\t%rbx
       2:      \tsubq\t$8, %rsp
       6:      \tmovq\t(%rip), %rax            # 0xd <vemla::read_str()+0xd>
\t\t0000000000000009:  R_X86_64_REX_GOTPCRELX\tstdin-0x4
       d:      \tmovq\t(%rax), %rbp
      10:      \tleaq\t(%rip), %rdi            # 0x18 <vemla::read_str()+0x18>
\t\t0000000000000014:  R_X86_64_TLSGD\tvemla::count-0x4
      18:      \tcallq\t0x20 <vemla::read_str()+0x20>
\t\t000000000000001c:  R_X86_64_PLT32\t__tls_get_addr-0x4
      20:      \tmovl\t(%rax), %ebx
      22:      \tleaq\t(%rip), %rdi            # 0x2a <vemla::read_str()+0x2a>
\t\t0000000000000026:  R_X86_64_TLSGD\tvemla::operand-0x4
      2a:      \tcallq\t0x32 <vemla::read_str()+0x32>
\t\t000000000000002e:  R_X86_64_PLT32\t__tls_get_addr-0x4
      32:      \tmovq\t%rbp, %rdx
      35:      \tmovl\t%ebx, %esi
      37:      \tmovq\t(%rax), %rdi
      3a:      \taddq\t$8, %rsp
      3e:      \tpopq\t%rbx
      3f:      \tpopq\t%rbp
      40:      \tjmp\t0x45 <vemla::read_str()+0x45>
\t\t0000000000000041:  R_X86_64_PLT32\tfgets-0x4

"""

# build/default/tests/libvemla-mutant-initial-exec.a
INITIAL_EXEC = """\
0000000000000000 <vemla::print_int()>:
       0:      \tmovq\t(%rip), %rax            # 0x7 <vemla::print_int()+0x7>
\t\t0000000000000003:  R_X86_64_GOTTPOFF\tvemla::operand-0x4
       7:      \tleaq\t(%rip), %rdi            # 0xe <vemla::print_int()+0xe>
\t\t000000000000000a:  R_X86_64_PC32\tvemla::detail::sFormatNumber-0x4
       e:      \tmovl\t%fs:(%rax), %esi
      11:      \txorl\t%eax, %eax
      13:      \tjmp\t0x18 <vemla::print_int()+0x18>
\t\t0000000000000014:  R_X86_64_PLT32\tprintf-0x4

"""

# build/windows-x86_64/tests/libvemla-mutant-strings-not-hidden.a
STRINGS_NOT_HIDDEN = """\
0000000000000000 <vemla::print_int()>:
       0:      \tsubq\t$40, %rsp
       4:      \tmovl\t(%rip), %eax            # 0xa <vemla::print_int()+0xa>
\t\t0000000000000006:  IMAGE_REL_AMD64_REL32\t_tls_index
       a:      \tmovq\t%gs:88, %rcx
      13:      \tmovq\t(%rcx,%rax,8), %rax
      17:      \tmovl\t(%rax), %edx
\t\t0000000000000019:  IMAGE_REL_AMD64_SECREL\t_ZN5vemla7operandE
      1d:      \tmovq\t(%rip), %rcx            # 0x24 <vemla::print_int()+0x24>
\t\t0000000000000020:  IMAGE_REL_AMD64_REL32\t.refptr._ZN5vemla6detail13sFormatNumberE
      24:      \tcallq\t0x29 <vemla::print_int()+0x29>
\t\t0000000000000025:  IMAGE_REL_AMD64_REL32\tprintf
      2a:      \taddq\t$40, %rsp
      2e:      \tretq

"""


def read(listing: str, platform: str, scanf: str = "__isoc99_scanf", gnu_objdump: bool = False) -> dict:
    found = machine_code.read_listing(listing, platform, scanf, gnu_objdump, LIBRARY)
    return {code.routine: code for code in found}


def marked(code) -> list:
    return [(i.address, i.role, i.target) for i in code.instructions if i.role]


WINDOWS_READ_STR_MARKS = [
    (0x2, "slot", ""),
    (0x7, "slot", ""),
    (0x11, "slot", ""),
    (0x17, "slot", ""),
    (0x1F, "extra", "__imp___acrt_iob_func"),
    (0x2B, "call", "fgets"),
]


class Roles(unittest.TestCase):
    # (what it shows, listing, platform, objdump is GNU's, routine,
    #  [(address, role, target)] of every instruction marked)
    CASES = [
        (
            "x86-64: the slot's TPOFF32 loads and the call of print_str; the string's PC32 is no slot",
            X86_64,
            "Linux-x86_64-GNU",
            False,
            "print_newline",
            [(0x8, "slot", ""), (0x11, "slot", ""), (0x1A, "call", "vemla::print_str()"), (0x1F, "slot", "")],
        ),
        (
            "x86-64: both slots, and the jump into fgets; stdin is no slot",
            X86_64,
            "Linux-x86_64-GNU",
            False,
            "read_str",
            [(0x7, "slot", ""), (0xF, "slot", ""), (0x18, "call", "fgets")],
        ),
        (
            "i686: the thunk is the platform's own, and its section is not the routine's",
            I686,
            "Linux-i686-GNU",
            False,
            "print_int",
            [(0x1, "extra", "__x86.get_pc_thunk.bx"), (0xF, "slot", ""), (0x1D, "call", "printf")],
        ),
        (
            "aarch64: the two TLSLE adds, not the read of the thread pointer",
            AARCH64,
            "Linux-aarch64-GNU",
            False,
            "print_char",
            [(0x8, "slot", ""), (0xC, "slot", ""), (0x18, "call", "printf")],
        ),
        (
            "riscv64: auipc and jalr both the one call, past a local label",
            RISCV64,
            "Linux-riscv64-GNU",
            False,
            "print_newline",
            [
                (0x4, "slot", ""),
                (0x8, "slot", ""),
                (0x10, "slot", ""),
                (0x1C, "slot", ""),
                (0x20, "call", "vemla::print_str()"),
                (0x24, "call", "vemla::print_str()"),
                (0x28, "slot", ""),
                (0x2C, "slot", ""),
            ],
        ),
        (
            "s390x: ear of %a0, not of %a1; br %r14 returns",
            S390X,
            "Linux-s390x-GNU",
            False,
            "print_newline",
            [(0x12, "slot", ""), (0x3C, "call", "vemla::print_str()")],
        ),
        (
            "s390x: the jump into printf, its addend gone",
            S390X,
            "Linux-s390x-GNU",
            False,
            "print_int",
            [(0xA, "slot", ""), (0x32, "call", "printf")],
        ),
        (
            "Windows i686 clang: _tls_index, the TEB and SECREL; stdin's import is the platform's own",
            WINDOWS_I686,
            "Windows-i686-Clang",
            False,
            "read_str",
            WINDOWS_READ_STR_MARKS,
        ),
        (
            "Windows i686 clang read by GNU objdump: the same, its names one underscore short",
            WINDOWS_I686_GNU_OBJDUMP,
            "Windows-i686-Clang",
            True,
            "read_str",
            WINDOWS_READ_STR_MARKS,
        ),
        (
            "MinGW GCC: each slot's emutls control variable, its address a call of its own",
            MINGW_GCC,
            "Windows-i686-GNU",
            False,
            "read_str",
            [
                (0xC, "extra", "__imp___acrt_iob_func"),
                (0x12, "slot", ""),
                (0x1B, "extra", "__emutls_get_address"),
                (0x20, "slot", ""),
                (0x29, "extra", "__emutls_get_address"),
                (0x3D, "call", "fgets"),
            ],
        ),
        (
            "position-independent x86-64: __tls_get_addr is the platform's own",
            X86_64_PIC,
            "Linux-x86_64-GNU-PIC",
            False,
            "read_str",
            [(0x18, "extra", "__tls_get_addr"), (0x2A, "extra", "__tls_get_addr"), (0x40, "call", "fgets")],
        ),
        (
            "position-independent code held to the executable's rules: __tls_get_addr is no platform's own",
            X86_64_PIC,
            "Linux-x86_64-GNU",
            False,
            "read_str",
            [(0x18, "call", "__tls_get_addr"), (0x2A, "call", "__tls_get_addr"), (0x40, "call", "fgets")],
        ),
        (
            "a platform without a row: no slot pattern to mark by",
            X86_64,
            "Linux-sparc64-GNU",
            False,
            "print_newline",
            [(0x1A, "call", "vemla::print_str()")],
        ),
    ]

    def test_each_slot_load_and_call_is_marked_with_what_it_reaches(self):
        for shows, listing, platform, gnu_objdump, routine, expected in self.CASES:
            with self.subTest(shows):
                self.assertEqual(marked(read(listing, platform, gnu_objdump=gnu_objdump)[routine]), expected)


class Instructions(unittest.TestCase):
    # (what it shows, listing, routine, address, text, relocations)
    CASES = [
        (
            "x86-64: the operands and objdump's comment, the relocation with its addend",
            X86_64,
            "print_newline",
            0x0,
            "leaq (%rip), %rax            # 0x7 <vemla::print_newline()+0x7>",
            ("R_X86_64_PC32 vemla::detail::cNewLine-0x4",),
        ),
        (
            "riscv64: every relocation on the auipc, in order",
            RISCV64,
            "print_newline",
            0x20,
            "auipc ra, 0",
            ("R_RISCV_CALL_PLT vemla::print_str()", "R_RISCV_RELAX *ABS*"),
        ),
        (
            "riscv64: an instruction after the local label",
            RISCV64,
            "print_newline",
            0x14,
            "auipc a4, 0",
            ("R_RISCV_PCREL_HI20 vemla::detail::cNewLine", "R_RISCV_RELAX *ABS*"),
        ),
        ("s390x: what llvm-objdump-14 cannot decode is kept", S390X, "print_newline", 0x1C, "<unknown>", ()),
        (
            "GNU objdump on Windows: its spelling and its relocations' names",
            WINDOWS_I686_GNU_OBJDUMP,
            "read_str",
            0x11,
            "mov 0x0(%eax),%esi",
            ("secrel32 vemla::operand",),
        ),
        (
            "Windows: an indirect call with its import's relocation",
            WINDOWS_I686,
            "read_str",
            0x1F,
            "calll *0",
            ("IMAGE_REL_I386_DIR32 __imp____acrt_iob_func",),
        ),
    ]

    def test_each_instruction_is_read_as_objdump_prints_it(self):
        for shows, listing, routine, address, text, relocations in self.CASES:
            with self.subTest(shows):
                code = read(listing, "Linux-x86_64-GNU")[routine]
                instruction = next(i for i in code.instructions if i.address == address)
                self.assertEqual((instruction.text, instruction.relocations), (text, relocations))

    def test_a_routine_ends_where_the_next_function_begins(self):
        code = read(I686, "Linux-i686-GNU")["print_int"]
        self.assertEqual(
            [i.address for i in code.instructions],
            [0x0, 0x1, 0x6, 0xC, 0xF, 0x16, 0x1C, 0x1D, 0x22, 0x25, 0x26],
        )


class Calls(unittest.TestCase):
    # (what it shows, listing, platform, routine, calls, the platform's own calls its extra explains)
    CASES = [
        (
            "x86-64: scanf by the name the build found",
            X86_64,
            "Linux-x86_64-GNU",
            "read_int",
            ("__isoc99_scanf",),
            [],
        ),
        (
            "riscv64: auipc and jalr are one call",
            RISCV64,
            "Linux-riscv64-GNU",
            "print_newline",
            ("vemla::print_str()",),
            [],
        ),
        (
            "i686: the thunk first",
            I686,
            "Linux-i686-GNU",
            "print_int",
            ("__x86.get_pc_thunk.bx", "printf"),
            [call_rules.PC_THUNK],
        ),
        (
            "Windows i686 clang: print_str by its mangled name",
            WINDOWS_I686,
            "Windows-i686-Clang",
            "print_newline",
            ("vemla::print_str()",),
            [],
        ),
        (
            "Windows i686 clang: stdin is a call",
            WINDOWS_I686,
            "Windows-i686-Clang",
            "read_str",
            ("__imp___acrt_iob_func", "fgets"),
            [call_rules.STDIN_CALL],
        ),
        (
            "MinGW GCC: stdin, then each slot",
            MINGW_GCC,
            "Windows-i686-GNU",
            "read_str",
            ("__imp___acrt_iob_func", "__emutls_get_address", "__emutls_get_address", "fgets"),
            [call_rules.STDIN_CALL, call_rules.EMULATED_SLOT],
        ),
        (
            "MinGW GCC's print_str: its slot, not stdin",
            MINGW_GCC,
            "Windows-i686-GNU",
            "print_str",
            ("__emutls_get_address", "printf"),
            [call_rules.EMULATED_SLOT],
        ),
    ]

    def test_the_calls_in_order_and_why_the_platform_adds_its_own(self):
        for shows, listing, platform, routine, calls, extras in self.CASES:
            with self.subTest(shows):
                code = read(listing, platform)[routine]
                self.assertEqual(code.calls, calls)
                self.assertEqual(code.extra, "; ".join(call_rules.WHY[name] for name in extras))


def with_slot_rule(rule: str) -> str:
    return f"no slot access in the direct form ({rule})"


class Findings(unittest.TestCase):
    # (the fault, listing, platform, scanf, objdump is GNU's, routine, findings)
    CASES = [
        (
            "the slot's offset from the GOT (initial-exec)",
            INITIAL_EXEC,
            "Linux-x86_64-GNU",
            "__isoc99_scanf",
            False,
            "print_int",
            (
                "print_int: loads an address before the access: R_X86_64_GOTTPOFF vemla::operand-0x4",
                "print_int: " + with_slot_rule("R_X86_64_TPOFF32 vemla::"),
            ),
        ),
        (
            "the string through .refptr",
            STRINGS_NOT_HIDDEN,
            "Windows-x86_64-Clang",
            "scanf",
            False,
            "print_int",
            (
                "print_int: loads an address before the access: "
                "IMAGE_REL_AMD64_REL32 .refptr._ZN5vemla6detail13sFormatNumberE",
            ),
        ),
        (
            "scanf under another name than the build found",
            X86_64,
            "Linux-x86_64-GNU",
            "__isoc23_scanf",
            False,
            "read_int",
            (
                "read_int: calls ['__isoc99_scanf'] (['jmp 0x17 <vemla::read_int()+0x17>']),"
                " expected ['__isoc23_scanf']",
            ),
        ),
        (
            "a thread-local-storage helper in an executable's runtime",
            X86_64_PIC,
            "Linux-x86_64-GNU",
            "__isoc99_scanf",
            False,
            "read_str",
            (
                "read_str: calls ['__tls_get_addr', '__tls_get_addr', 'fgets']"
                " (['callq 0x20 <vemla::read_str()+0x20>', 'callq 0x32 <vemla::read_str()+0x32>',"
                " 'jmp 0x45 <vemla::read_str()+0x45>']), expected ['fgets']",
                "read_str: loads an address before the access: R_X86_64_TLSGD vemla::count-0x4",
                "read_str: loads an address before the access: R_X86_64_TLSGD vemla::operand-0x4",
                "read_str: " + with_slot_rule("R_X86_64_TPOFF32 vemla::"),
            ),
        ),
        (
            "emulated slots where the slots are native",
            MINGW_GCC,
            "Windows-i686-Clang",
            "scanf",
            False,
            "print_str",
            (
                "print_str: calls ['__emutls_get_address', 'printf'] (['calll 0xf <vemla::print_str()+0xf>',"
                " 'calll 0x21 <vemla::print_str()+0x21>']), expected ['printf']",
                "print_str: " + with_slot_rule("_tls_index"),
                "print_str: " + with_slot_rule("%fs:(44|0x2c)"),
                "print_str: " + with_slot_rule("SECREL|secrel32"),
            ),
        ),
        (
            "a routine the library lacks",
            AARCH64,
            "Linux-aarch64-GNU",
            "__isoc99_scanf",
            False,
            "read_str",
            ("read_str: not found in libvemla.a",),
        ),
        ("none: riscv64", RISCV64, "Linux-riscv64-GNU", "__isoc99_scanf", False, "print_newline", ()),
        ("none: s390x", S390X, "Linux-s390x-GNU", "__isoc99_scanf", False, "print_int", ()),
        ("none: i686", I686, "Linux-i686-GNU", "__isoc99_scanf", False, "print_int", ()),
        (
            "none: Windows read by GNU objdump",
            WINDOWS_I686_GNU_OBJDUMP,
            "Windows-i686-Clang",
            "scanf",
            True,
            "read_str",
            (),
        ),
        ("none: MinGW GCC", MINGW_GCC, "Windows-i686-GNU", "scanf", False, "read_str", ()),
        (
            "none: position-independent",
            X86_64_PIC,
            "Linux-x86_64-GNU-PIC",
            "__isoc99_scanf",
            False,
            "read_str",
            (),
        ),
    ]

    def test_what_breaks_the_rule_is_said_and_nothing_else(self):
        for fault, listing, platform, scanf, gnu_objdump, routine, findings in self.CASES:
            with self.subTest(fault):
                self.assertEqual(read(listing, platform, scanf, gnu_objdump)[routine].findings, findings)


NATIVE_CACHE = """\
CMAKE_CACHE_MAJOR_VERSION:INTERNAL=3
CMAKE_CACHE_MINOR_VERSION:INTERNAL=25
CMAKE_CACHE_PATCH_VERSION:INTERNAL=1
"""


def write(path: str, text: str):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as stream:
        stream.write(text)


def configured(build_dir: str, cache: str = NATIVE_CACHE, described: bool = True, library: str = ""):
    """A build folder as CMake leaves it, with as much of it as asked for."""
    write(os.path.join(build_dir, "CMakeCache.txt"), cache)
    if described:
        written = os.path.join(build_dir, "CMakeFiles", "3.25.1")
        write(
            os.path.join(written, "CMakeSystem.cmake"),
            'set(CMAKE_SYSTEM_NAME "Linux")\nset(CMAKE_SYSTEM_PROCESSOR "x86_64")\n',
        )
        write(os.path.join(written, "CMakeCXXCompiler.cmake"), 'set(CMAKE_CXX_COMPILER_ID "GNU")\n')
    if library:
        write(os.path.join(build_dir, "vemla", "libvemla.a"), library)


ANY_PLATFORM = platforms.Platform(preset="default", title="this machine", packages=())
WITH_SCANF = NATIVE_CACHE + "VEMLA_SCANF_SYMBOL:STRING=__isoc99_scanf\n"


class NotRead(unittest.TestCase):
    # (what is missing, the build as configured() leaves it or None for no
    #  folder at all, whether any command is found, what not_read says, where
    #  {said} is the last line objdump wrote)
    CASES = [
        (
            "not configured",
            None,
            True,
            "{where} is not configured: cmake --preset default && cmake --build --preset default",
        ),
        (
            "no system written",
            {"described": False},
            True,
            "{where} names no system or compiler of its own: cmake --preset default",
        ),
        ("no scanf symbol", {}, True, "{where} found no scanf symbol: cmake --preset default"),
        (
            "no library",
            {"cache": WITH_SCANF},
            True,
            "no runtime library in {where}/vemla: cmake --build --preset default --target vemla",
        ),
        (
            "no objdump",
            {"cache": WITH_SCANF, "library": "!<arch>\n"},
            False,
            "no objdump found: install Debian package llvm-14 or binutils",
        ),
        (
            "objdump fails",
            {"cache": WITH_SCANF, "library": "no archive"},
            True,
            "{objdump} could not read {where}/vemla/libvemla.a: {said}",
        ),
    ]

    def test_a_missing_build_or_tool_is_said_in_one_line_with_what_fixes_it(self):
        found = machine_code.shutil.which
        for missing, left, tools, said in self.CASES:
            with self.subTest(missing), tempfile.TemporaryDirectory() as build_dir:
                if left is not None:
                    configured(build_dir, **left)
                with mock.patch.object(
                    machine_code.shutil, "which", found if tools else lambda command: None
                ):
                    code = machine_code.read_platform(ANY_PLATFORM, build_dir)
                self.assertEqual((code.preset, code.title, code.routines), ("default", "this machine", ()))
                pattern = re.escape(said).replace(re.escape("{said}"), "[^\n]+")
                pattern = pattern.replace(re.escape("{objdump}"), re.escape(found("llvm-objdump-14") or ""))
                self.assertRegex(
                    code.not_read, "^" + pattern.replace(re.escape("{where}"), re.escape(build_dir)) + "$"
                )


class PlatformName(unittest.TestCase):
    # (cache lines besides the version, the platform as CMake hands it to the machine-code test)
    CASES = [
        ("", "Linux-x86_64-GNU"),
        ("CMAKE_POSITION_INDEPENDENT_CODE:BOOL=ON\n", "Linux-x86_64-GNU-PIC"),
        ("CMAKE_POSITION_INDEPENDENT_CODE:BOOL=OFF\n", "Linux-x86_64-GNU"),
    ]

    def test_system_processor_compiler_and_pic_from_the_build(self):
        for cache, name in self.CASES:
            with self.subTest(cache or "no PIC setting"), tempfile.TemporaryDirectory() as build_dir:
                configured(build_dir, NATIVE_CACHE + cache)
                self.assertEqual(machine_code.platform_name(ANY_PLATFORM, build_dir), name)

    def test_llvm_objdump_first_then_the_builds_own(self):
        cache = (
            WITH_SCANF
            + "VEMLA_OBJDUMP:FILEPATH=/usr/bin/objdump\nCMAKE_OBJDUMP:FILEPATH=/usr/bin/gnu-objdump\n"
        )
        # (commands found, the one taken)
        cases = [
            ({"llvm-objdump-14", "/usr/bin/objdump", "/usr/bin/gnu-objdump"}, "llvm-objdump-14"),
            ({"/usr/bin/objdump", "/usr/bin/gnu-objdump"}, "/usr/bin/objdump"),
            ({"/usr/bin/gnu-objdump"}, "/usr/bin/gnu-objdump"),
            (set(), ""),
        ]
        with tempfile.TemporaryDirectory() as build_dir:
            configured(build_dir, cache)
            for found, taken in cases:
                with self.subTest(sorted(found)):
                    which = lambda command: command if command in found else None  # noqa: E731
                    self.assertEqual(machine_code.find_objdump(ANY_PLATFORM, build_dir, which), taken)


def routine_of(listing: str, platform: str, routine: str):
    return read(listing, platform)[routine]


class Text(unittest.TestCase):
    # (listing, platform, routine, its heading)
    HEADINGS = [
        (
            X86_64,
            "Linux-x86_64-GNU",
            "print_newline",
            "print_newline: its slot loads, then vemla::print_str()",
        ),
        (
            I686,
            "Linux-i686-GNU",
            "print_int",
            "print_int: its slot loads, then printf, with the platform's own __x86.get_pc_thunk.bx",
        ),
        (
            MINGW_GCC,
            "Windows-i686-GNU",
            "read_str",
            "read_str: its slot loads, then fgets, with the platform's own __imp___acrt_iob_func"
            " and __emutls_get_address twice",
        ),
        (
            X86_64_PIC,
            "Linux-x86_64-GNU-PIC",
            "read_str",
            "read_str: fgets, with the platform's own __tls_get_addr twice",
        ),
        (AARCH64, "Linux-aarch64-GNU", "read_str", "read_str: not found"),
    ]

    def test_a_routine_is_headed_by_what_it_reaches_and_calls(self):
        for listing, platform, routine, heading in self.HEADINGS:
            with self.subTest(heading):
                self.assertEqual(render_machine_code.heading(routine_of(listing, platform, routine)), heading)

    def test_each_instruction_marked_by_a_word(self):
        code = machine_code.MachineCode(
            "linux-aarch64", "ARM64 Linux", (routine_of(AARCH64, "Linux-aarch64-GNU", "print_char"),)
        )
        self.assertEqual(
            render_machine_code.lines(code, Painter(colour=False)),
            [
                "The runtime's machine code on linux-aarch64: ARM64 Linux",
                "  print_char: its slot loads, then printf",
                "      linked into none of the kit's programs built: the library's code, from its address 0, "
                "its calls not yet resolved",
                "      address  mark  instruction                             reaches  relocations",
                "      0              mrs x1, TPIDR_EL0",
                "      4              adrp x0, 0x0 <vemla::print_char()+0x4>           "
                "R_AARCH64_ADR_PREL_PG_HI21 vemla::detail::sFormatLetter",
                "      8        slot  add x1, x1, #0, lsl #12 // =0                    "
                "R_AARCH64_TLSLE_ADD_TPREL_HI12 vemla::operand",
                "      c        slot  add x1, x1, #0                                   "
                "R_AARCH64_TLSLE_ADD_TPREL_LO12_NC vemla::operand",
                "      10             add x0, x0, #0                                   "
                "R_AARCH64_ADD_ABS_LO12_NC vemla::detail::sFormatLetter",
                "      14             ldr w1, [x1]",
                "      18       call  b 0x18 <vemla::print_char()+0x18>       printf   "
                "R_AARCH64_JUMP26 printf",
            ],
        )

    def test_the_platforms_own_call_and_what_breaks_the_rule_in_words(self):
        thunk = routine_of(I686, "Linux-i686-GNU", "print_int")
        helper = read(X86_64_PIC, "Linux-x86_64-GNU")["read_str"]
        code = machine_code.MachineCode("linux-i686", "32-bit x86 Linux", (thunk, helper))
        shown = render_machine_code.lines(code, Painter(colour=True))
        self.assertIn(f"      the platform's own: {call_rules.WHY[call_rules.PC_THUNK]}", shown)
        self.assertIn(
            "      \033[1;33mbreaks the rule: loads an address before the access: "
            "R_X86_64_TLSGD vemla::count-0x4\033[0m",
            shown,
        )

    def test_a_build_not_read_says_why(self):
        code = machine_code.MachineCode(
            "linux-s390x", "big-endian s390x Linux", not_read=machine_code.NO_OBJDUMP
        )
        self.assertEqual(
            render_machine_code.lines(code, Painter(colour=False)),
            [
                "The runtime's machine code on linux-s390x: big-endian s390x Linux",
                "  not read: no objdump found: install Debian package llvm-14 or binutils",
            ],
        )


class BuiltPresets(unittest.TestCase):
    def test_each_routine_found_with_its_one_call_and_its_slot_loads_marked(self):
        for preset in PRESETS:
            with self.subTest(preset):
                platform = platforms.by_preset(preset)
                build_dir = BUILD_DIR or platform.build_dir
                code = machine_code.read_platform(platform, build_dir)
                self.assertEqual((code.preset, code.not_read), (preset, ""))
                self.assertEqual([r.routine for r in code.routines], [r.name for r in kit.ROUTINES])
                rules = call_rules.RULES[machine_code.platform_name(platform, build_dir)]
                scanf = platform.cached("VEMLA_SCANF_SYMBOL", build_dir)
                for routine in code.routines:
                    with self.subTest(routine.routine):
                        self.assertEqual(routine.findings, ())
                        own = {i.target for i in routine.instructions if i.role == "call"}
                        self.assertEqual(len(own), 1, own)
                        self.assertIn(own.pop(), {"printf", scanf, "fgets", "vemla::print_str()"})
                        slots = [i for i in routine.instructions if i.role == "slot"]
                        self.assertEqual(bool(slots), bool(rules.slot))

    def test_the_routines_a_kit_program_links_at_its_addresses_with_their_source_lines(self):
        # Each kit program calls these: two-numbers print_int and print_newline
        # (print_str beneath), hello print_string.
        linked = {"print_int", "print_newline", "print_str", "print_string"}
        for preset in PRESETS:
            with self.subTest(preset):
                platform = platforms.by_preset(preset)
                code = machine_code.read_platform(platform, BUILD_DIR or platform.build_dir)
                for routine in code.routines:
                    with self.subTest(routine.routine):
                        self.assertEqual(bool(routine.linked), routine.routine in linked)
                        if not routine.linked:
                            continue
                        self.assertIn(
                            os.path.basename(routine.linked_into),
                            kit.PROGRAMS + tuple(p + ".exe" for p in kit.PROGRAMS),
                        )
                        self.assertEqual(routine.no_lines, "")
                        (call,) = [i for i in routine.linked if i.role == "call"]
                        # Its target resolved: where the library's call names 0
                        # or itself, the linked one reaches another function.
                        reached = int(re.search(r"0x([0-9a-f]+)", call.text).group(1), 16)
                        self.assertFalse(
                            routine.linked[0].address <= reached <= routine.linked[-1].address, call
                        )
                        self.assertGreater(routine.linked[0].address, 0)
                        sources = {i.source for i in routine.linked if i.line}
                        self.assertTrue(sources)
                        in_the_kit = os.path.join(kit.ROOT, "vemla") + os.sep
                        self.assertTrue(all(s.startswith(in_the_kit) for s in sources), sources)


class LinkedCode(unittest.TestCase):
    """(the routine as a program links it, the roles and lines it is given):
    the library's role where the instructions align by their mnemonics, the
    call's where the linker relaxed its pair into one branch (RISC-V's auipc
    and jalr into one jal), none past the routine's end (padding)."""

    def test_cases(self):
        library = routine_of(RISCV64, "Linux-riscv64-GNU", "print_newline")
        roles = [i.role for i in library.instructions]
        same = [
            machine_code.Listed(0x600 + 4 * n, i.text.split()[0], "", [])
            for n, i in enumerate(library.instructions)
        ]
        relaxed_at = next(n for n, i in enumerate(library.instructions) if i.role == "call")
        relaxed = [*same[:relaxed_at], machine_code.Listed(0x700, "jal", "0x5f0 <printf@plt>", [])]
        padded = [*same, machine_code.Listed(0x800, "nop", "", [])]
        lines = {0x600: source_lines.SourceLine("/k/vemla/src/print_int.cpp", 5)}

        class Table:
            def at(self, address):
                return lines.get(address)

        cases = [
            ("the same instructions", same, Table(), roles, ""),
            ("relaxed by the linker", relaxed, Table(), [*roles[:relaxed_at], "call"], ""),
            ("padded after its end", padded, Table(), [*roles, ""], ""),
            ("in a program without debug information", same, None, roles, machine_code.NO_DEBUG_INFORMATION),
        ]
        for name, listed, table, expected, no_lines in cases:
            with self.subTest(name):
                code = machine_code.linked_code(library, listed, "/k/build/two-numbers", table)
                self.assertEqual([i.role for i in code.linked], expected)
                self.assertEqual([i.address for i in code.linked], [entry.address for entry in listed])
                self.assertEqual((code.linked_into, code.no_lines), ("/k/build/two-numbers", no_lines))
                first = code.linked[0]
                self.assertEqual(
                    (first.source, first.line), ("/k/vemla/src/print_int.cpp", 5) if table else ("", 0)
                )


class LinkedText(unittest.TestCase):
    """(the routine's linked code, the lines drawn after its heading): each
    new source line, with its text, over the instructions of its code."""

    def test_cases(self):
        source = os.path.join(kit.ROOT, "vemla", "src", "print_int.cpp")
        with open(source, encoding="utf-8") as stream:
            fifth = stream.read().splitlines()[4].strip()
        with tempfile.TemporaryDirectory() as scratch:
            program = os.path.join(scratch, "two-numbers")
            open(program, "w", encoding="ascii").close()  # built after the source
            Linked = machine_code.LinkedInstruction
            instructions = (
                Linked(0x11A0, "movl %fs:-8, %esi", "slot", "", source, 5),
                Linked(0x11B1, "jmp 0x1030 <printf@plt>", "call", "printf", source, 5),
                Linked(0x11B6, "nopw %cs:(%rax,%rax)"),
            )
            cases = [
                (
                    "with its lines",
                    machine_code.RoutineCode(
                        "print_int", (), ("printf",), linked_into=program, linked=instructions
                    ),
                    [
                        f"      as linked into {program}",
                        "      address  mark  instruction              reaches",
                        f"        vemla/src/print_int.cpp:5  {fifth}",
                        "      11a0     slot  movl %fs:-8, %esi",
                        "      11b1     call  jmp 0x1030 <printf@plt>  printf",
                        "      11b6           nopw %cs:(%rax,%rax)",
                    ],
                ),
                (
                    "without debug information",
                    machine_code.RoutineCode(
                        "print_int",
                        (),
                        ("printf",),
                        linked_into=program,
                        linked=tuple(Linked(i.address, i.text, i.role, i.target) for i in instructions),
                        no_lines=machine_code.NO_DEBUG_INFORMATION,
                    ),
                    [
                        f"      as linked into {program}: no source lines, "
                        "the program has no debug information",
                        "      address  mark  instruction              reaches",
                        "      11a0     slot  movl %fs:-8, %esi",
                        "      11b1     call  jmp 0x1030 <printf@plt>  printf",
                        "      11b6           nopw %cs:(%rax,%rax)",
                    ],
                ),
            ]
            header = os.path.join(kit.ROOT, "vemla", "src", "internal.hpp")
            with open(header, encoding="utf-8") as stream:
                thirtieth = stream.read().splitlines()[29].strip()
            back_and_forth = (
                Linked(0x1170, "leaq 3734(%rip), %rax", "", "", header, 30),
                Linked(0x1177, "pushq %rbx", "", "", source, 5),
                Linked(0x1178, "movq %fs:-8, %rbx", "slot", "", source, 5),
                Linked(0x1181, "movq %rax, %fs:-8", "slot", "", header, 30),
            )
            cases.append(
                (
                    "a line again after another",
                    machine_code.RoutineCode(
                        "print_newline", (), (), linked_into=program, linked=back_and_forth
                    ),
                    [
                        f"      as linked into {program}",
                        "      address  mark  instruction            reaches",
                        f"        vemla/src/internal.hpp:30  {thirtieth}",
                        "      1170           leaq 3734(%rip), %rax",
                        f"        vemla/src/print_int.cpp:5  {fifth}",
                        "      1177           pushq %rbx",
                        "      1178     slot  movq %fs:-8, %rbx",
                        f"        vemla/src/internal.hpp:30  {thirtieth}",
                        "      1181     slot  movq %rax, %fs:-8",
                    ],
                )
            )
            for name, code, expected in cases:
                with self.subTest(name):
                    self.assertEqual(
                        render_machine_code.routine_lines(code, Painter(colour=False))[1:], expected
                    )


if __name__ == "__main__":
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("presets", nargs="*", metavar="PRESET")
    parser.add_argument("--build-dir", default="", help="the build of the one preset named")
    options = parser.parse_args()
    if options.build_dir and len(options.presets) != 1:
        parser.error("--build-dir is the build of one preset: name exactly one")
    PRESETS, BUILD_DIR = options.presets, options.build_dir
    unittest.main(argv=sys.argv[:1])
