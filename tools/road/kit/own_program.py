"""A program of the user's own, given as a source file, built against the
kit for a platform: a small CMake project beside the platform's build takes
the kit from the build tree's exported targets (vemla_DIR) with the
preset's own toolchain, as a project of the user's would; against an
installed kit, the project lies in the user's cache and takes the kit's
installed CMake package. A C source builds
as C, any other as C++."""

import hashlib
import os
import re
import subprocess

C_SUFFIXES = (".c",)
CXX_SUFFIXES = (".cpp", ".cc", ".cxx", ".c++", ".C")
SOURCE_SUFFIXES = (*CXX_SUFFIXES, *C_SUFFIXES)
PROJECT = """cmake_minimum_required(VERSION 3.25)
project(own-program LANGUAGES C CXX)
find_package(vemla CONFIG REQUIRED)
add_executable({target} "{source}")
target_link_libraries({target} PRIVATE vemla::vemla)
# Each call's source line is read from the line table; -g changes no code.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options({target} PRIVATE -g)
endif()
"""
# What CMake takes in a target's name and every file system in a file's.
PLAIN_NAME = re.compile(r"[A-Za-z0-9_.+-]{1,64}")
# A compiler's or linker's own words on what failed, before the lines that
# only say that something did (collect2's, make's, ninja's, CMake's).
DIAGNOSTIC = re.compile(
    r"(\berror\b|undefined reference|multiple definition|cannot find|No such file|not found)", re.IGNORECASE
)
ECHO = re.compile(
    r"^(collect2: error: ld returned|g?make(\[\d+\])?: \*\*\*|ninja: build stopped|FAILED:|"
    r"CMake Error at|-- Configuring incomplete|-- Build files)"
)


class BuildFailed(Exception):
    pass


def is_source(path: str) -> bool:
    return path.endswith(SOURCE_SUFFIXES)


def target_name(name: str) -> str:
    """A NAME as a CMake target and a file may be named: itself where it is
    plain, else its plain characters and a hash of the whole, so that two
    NAMEs never share a build."""
    if PLAIN_NAME.fullmatch(name) and name not in (".", ".."):
        return name
    plain = re.sub(r"[^A-Za-z0-9_+-]+", "-", name).strip("-")[:32]
    digest = hashlib.sha256(name.encode("utf-8", "surrogateescape")).hexdigest()[:12]
    return f"{plain}-{digest}" if plain else f"program-{digest}"


def cmake_quoted(path: str) -> str:
    """A path inside a quoted argument of CMake's: a Windows path's
    backslashes as slashes, a quote and a dollar escaped."""
    return path.replace("\\", "/").replace('"', '\\"').replace("$", "\\$")


def first_error(output: str, step: str) -> str:
    """The first line of the tools' output that says what was wrong; where
    none does, the first that says something failed."""
    lines = [line.strip() for line in output.splitlines() if line.strip()]
    for line in lines:
        if DIAGNOSTIC.search(line) and not ECHO.search(line):
            return line
    echoed = [line for line in lines if ECHO.search(line)]
    return echoed[0] if echoed else f"{step} failed"


def build(platform, name: str, source: str) -> str:
    """The program built from source for platform: its path, or BuildFailed
    with the compiler's or linker's first word on what was wrong."""
    target = target_name(name)
    folder = os.path.join(platform.scratch_dir, "own-programs", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "CMakeLists.txt"), "w", encoding="utf-8") as stream:
        stream.write(PROJECT.format(target=target, source=cmake_quoted(os.path.abspath(source))))
    configure = [
        "cmake",
        "-S",
        folder,
        "-B",
        os.path.join(folder, "build"),
        f"-Dvemla_DIR={platform.package_dir}",
        "-DCMAKE_BUILD_TYPE=Release",
    ]
    if platform.toolchain:
        configure.append(f"-DCMAKE_TOOLCHAIN_FILE={platform.toolchain}")
    # The build tool goes by the files' times, and a source copied with its
    # time kept (cp -p, an editor's restore) can be older than the program
    # built from another: where its bytes changed since the last build, it is
    # built again whole.
    stamp = os.path.join(folder, "source.sha256")
    digest = source_digest(source)
    building = ["cmake", "--build", os.path.join(folder, "build")]
    if read_stamp(stamp) != digest:
        building.append("--clean-first")
    for step, command in (("configuring", configure), ("building", building)):
        done = subprocess.run(command, capture_output=True, text=True, errors="replace", check=False)
        if done.returncode:
            raise BuildFailed(first_error(done.stdout + "\n" + done.stderr, step))
    with open(stamp, "w", encoding="ascii") as stream:
        stream.write(digest)
    return os.path.join(folder, "build", platform.file_name(target))


def source_digest(source: str) -> str:
    try:
        with open(source, "rb") as stream:
            return hashlib.sha256(stream.read()).hexdigest()
    except OSError:
        return ""  # the build says what is wrong with it


def read_stamp(path: str) -> str:
    try:
        with open(path, encoding="ascii") as stream:
            return stream.read().strip()
    except (OSError, ValueError):
        return ""
