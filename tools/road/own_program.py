"""A program of the user's own, given as a source file, built against the
kit for a platform: a small CMake project beside the platform's build takes
the kit from the build tree's exported targets (vemla_DIR) with the
preset's own toolchain, as a project of the user's would."""

import os
import subprocess


SOURCE_SUFFIXES = (".cpp", ".cc", ".cxx", ".c++", ".C")
PROJECT = """cmake_minimum_required(VERSION 3.25)
project(own-program LANGUAGES CXX)
find_package(vemla CONFIG REQUIRED)
add_executable({name} "{source}")
target_link_libraries({name} PRIVATE vemla::vemla)
"""


class BuildFailed(Exception):
    pass


def is_source(path: str) -> bool:
    return path.endswith(SOURCE_SUFFIXES)


def build(platform, name: str, source: str) -> str:
    """The program built from source for platform: its path, or BuildFailed
    with the compiler's last word."""
    folder = os.path.join(platform.build_dir, "own-programs", name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "CMakeLists.txt"), "w", encoding="utf-8") as stream:
        stream.write(PROJECT.format(name=name, source=os.path.abspath(source).replace("\\", "/")))
    configure = [
        "cmake",
        "-S",
        folder,
        "-B",
        os.path.join(folder, "build"),
        f"-Dvemla_DIR={platform.build_dir}",
        "-DCMAKE_BUILD_TYPE=Release",
    ]
    if platform.toolchain:
        configure.append(f"-DCMAKE_TOOLCHAIN_FILE={platform.toolchain}")
    for command in (configure, ["cmake", "--build", os.path.join(folder, "build")]):
        done = subprocess.run(command, capture_output=True, text=True, check=False)
        if done.returncode:
            words = [line for line in (done.stdout + done.stderr).splitlines() if "error" in line.lower()]
            raise BuildFailed(words[0].strip() if words else f"{command[1]} failed")
    return os.path.join(folder, "build", platform.file_name(name))
