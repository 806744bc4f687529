"""The kit's platform presets, as the main job reaches them: where a preset's
programs are built, what starts them, which debugger reads them, and which
Debian packages it needs."""

import os
import shutil
from dataclasses import dataclass


@dataclass(frozen=True)
class Platform:
    preset: str
    title: str
    packages: str
    tools: tuple = ()           # commands that must be found to run and read it
    compilers: tuple = ()       # and to build it
    launcher: tuple = ()        # what starts a program of it
    gdb: str = "gdb"
    stub: str = ""              # "", "qemu" (qemu-user's -g) or "winedbg"
    wine_arch: str = ""         # win32 or win64 for a Windows preset

    @property
    def stub_emulator(self) -> tuple:
        """What starts a program under its gdb stub, for data_block.start_stub."""
        if self.stub == "winedbg":
            return ("winedbg",)
        return self.launcher if self.stub else ()

    @property
    def windows(self) -> bool:
        return bool(self.wine_arch)

    def program(self, root: str, name: str) -> str:
        suffix = ".exe" if self.windows else ""
        return os.path.join(root, "build", self.preset, name, name + suffix)

    def wine_environment(self, root: str) -> dict:
        if not self.windows:
            return {}
        return {"WINEPREFIX": os.path.join(root, "build", self.preset, "wine"),
                "WINEARCH": self.wine_arch, "WINEDEBUG": "-all"}

    def missing_tools(self, which=shutil.which, building=False):
        needed = self.tools + (self.compilers if building else ())
        return [tool for tool in needed if not which(tool)]


def _qemu(arch: str, title: str, compiler: str) -> Platform:
    return Platform(f"linux-{arch}", title, f"{compiler} qemu-user gdb-multiarch",
                    tools=(f"qemu-{arch}", "gdb-multiarch"), compilers=(f"{arch}-linux-gnu-g++",),
                    launcher=(f"qemu-{arch}", "-L", f"/usr/{arch}-linux-gnu"), gdb="gdb-multiarch", stub="qemu")


def _wine(preset: str, title: str, packages: str, arch: str, compiler: str) -> Platform:
    return Platform(preset, title, packages, tools=("wine", "winedbg", "gdb-multiarch"), compilers=(compiler,),
                    launcher=("wine",),
                    gdb="gdb-multiarch", stub="winedbg", wine_arch=arch)


PLATFORMS = [
    Platform("default", "this machine", "g++ cmake gdb python3", tools=("gdb",), compilers=("g++",)),
    Platform("linux-i686", "32-bit x86 Linux", "g++-i686-linux-gnu libc6:i386 libstdc++6:i386 gdb",
             tools=("setarch", "gdb"), compilers=("i686-linux-gnu-g++",), launcher=("setarch", "i686")),
    _qemu("s390x", "big-endian s390x Linux", "g++-s390x-linux-gnu"),
    _qemu("aarch64", "ARM64 Linux", "g++-aarch64-linux-gnu"),
    _qemu("riscv64", "RISC-V Linux", "g++-riscv64-linux-gnu"),
    _wine("windows-i686", "32-bit Windows, clang", "clang-14 g++-mingw-w64-i686 wine wine32 gdb-multiarch", "win32",
          "i686-w64-mingw32-ld"),
    _wine("windows-x86_64", "64-bit Windows, clang", "clang-14 g++-mingw-w64-x86-64 wine wine64 gdb-multiarch",
          "win64", "x86_64-w64-mingw32-ld"),
    _wine("windows-i686-gcc", "32-bit Windows, MinGW GCC", "g++-mingw-w64-i686 wine wine32 gdb-multiarch", "win32",
          "i686-w64-mingw32-g++-posix"),
]

NATIVE = PLATFORMS[0]


def by_preset(preset: str) -> Platform:
    for platform in PLATFORMS:
        if platform.preset == preset:
            return platform
    raise KeyError(preset)
