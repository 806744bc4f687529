"""The kit's platform presets, as the main job, the benchmark and CI reach
them, read from CMakePresets.json: each configure preset that carries a
"vemla/platform" vendor block is a platform, in the order of the file, with
its title, what starts its programs, which debugger reads them, its sysroot
and its Debian packages; a Windows preset's Wine environment is its test
preset's.

    platforms.py presets [--foreign]   the platform presets, one a line
    platforms.py packages              every platform's Debian packages
    platforms.py environment PRESET    its Wine environment, as NAME=VALUE lines
"""

import argparse
import dataclasses
import functools
import hashlib
import json
import os
import shutil
import sys

from road.binaries import executables
from road import kit
from road.kit import ROOT

PRESETS_FILE = os.path.join(ROOT, "CMakePresets.json")
VENDOR = "vemla/platform"


@dataclasses.dataclass(frozen=True)
class Platform:
    preset: str
    title: str
    packages: tuple
    compilers: tuple = ()  # commands that must be found to build it
    launcher: tuple = ()  # what starts a program of it
    debugger: str = "gdb"
    stub: str = ""  # "", "qemu" (qemu-user's -g) or "winedbg"
    sysroot: str = ""  # the target's root, where its programs find their libraries
    triple: str = ""  # the GNU triple of a Windows preset's tools
    emulated_slots: bool = False  # thread-local slots through libgcc's emulation
    environment: tuple = ()  # (name, value) pairs a program of it runs with
    toolchain: str = ""  # its CMake toolchain file, "" for this machine
    build_folder: str = ""  # where its build lies, where not build/PRESET
    # An installed kit's: its programs' one folder, where not each program's
    # own folder of the build; the folder of its CMake package, where not the
    # build's exported targets; and where a user's sources are built, where
    # not inside the build.
    programs_folder: str = ""
    package_folder: str = ""
    scratch_folder: str = ""

    @property
    def windows(self) -> bool:
        return self.stub == "winedbg"

    @property
    def tools(self) -> tuple:
        """The commands that must be found to run and read its programs."""
        return (*self.launcher[:1], *(("winedbg",) if self.windows else ()), self.debugger)

    @property
    def build_dir(self) -> str:
        return self.build_folder or default_build_dir(self.preset)

    @property
    def package_dir(self) -> str:
        return self.package_folder or self.build_dir

    @property
    def scratch_dir(self) -> str:
        return self.scratch_folder or self.build_dir

    def program(self, name: str, build_dir: str = "") -> str:
        if self.programs_folder and build_dir in ("", self.build_dir):
            return os.path.join(self.programs_folder, self.file_name(name))
        return os.path.join(build_dir or self.build_dir, name, self.file_name(name))

    def file_name(self, name: str) -> str:
        return executables.file_name(name, self.windows)

    def command(self, program: str, before_program=()) -> list:
        """What starts program as a user of the platform starts it; a qemu
        emulator is given the target's root for the program's libraries."""
        root = ("-L", self.sysroot) if self.stub == "qemu" else ()
        return [*self.launcher, *root, *before_program, program]

    def environment_with(self, base=None) -> dict:
        return {**(os.environ if base is None else base), **dict(self.environment)}

    def missing_tools(self, which=shutil.which, building=False) -> list:
        needed = self.tools + (self.compilers if building else ())
        return [tool for tool in needed if not which(tool)]

    def cached(self, name: str, build_dir: str = "") -> str:
        """A variable of its configured build's cache, or "" where it has none."""
        try:
            with open(os.path.join(build_dir or self.build_dir, "CMakeCache.txt"), encoding="utf-8") as cache:
                for line in cache:
                    key, _, value = line.rstrip("\n").partition("=")
                    if key.split(":")[0] == name:
                        return value
        except OSError:
            pass
        return ""


def default_build_dir(preset: str) -> str:
    """The preset's binaryDir, as CMakePresets.json gives every preset."""
    return os.path.join(ROOT, "build", preset)


def expand(value: str, preset: str) -> str:
    return value.replace("${sourceDir}", ROOT).replace("${presetName}", preset)


def read_platforms(path: str = PRESETS_FILE) -> list:
    with open(path, encoding="utf-8") as stream:
        presets = json.load(stream)
    environments = {
        test.get("configurePreset"): test.get("environment", {}) for test in presets.get("testPresets", [])
    }
    found = []
    for preset in presets["configurePresets"]:
        facts = preset.get("vendor", {}).get(VENDOR)
        if facts is None:
            continue
        name = preset["name"]
        environment = tuple((key, expand(value, name)) for key, value in environments.get(name, {}).items())
        found.append(
            Platform(
                preset=name,
                title=facts["title"],
                packages=tuple(facts["packages"]),
                compilers=tuple(facts.get("compilers", ())),
                launcher=tuple(facts.get("launcher", ())),
                debugger=facts.get("debugger", "gdb"),
                stub=facts.get("stub", ""),
                sysroot=facts.get("sysroot", ""),
                triple=facts.get("triple", ""),
                emulated_slots=facts.get("emulated-slots", False),
                environment=environment,
                toolchain=expand(preset.get("toolchainFile", ""), name),
            )
        )
    return found


# preset -> the Platform of a build configured in a folder of the user's
# (cmake -S . -B DIR --preset PRESET), once the job has been told of it.
MOVED: dict = {}


def user_cache(environment=None) -> str:
    """The user's cache folder for the job's builds (XDG's), or a temporary
    folder's where there is no home to keep one in."""
    environment = os.environ if environment is None else environment
    cache = environment.get("XDG_CACHE_HOME", "")
    if not os.path.isabs(cache):
        home = environment.get("HOME", "")
        cache = os.path.join(home, ".cache") if os.path.isabs(home) else ""
    if not cache:
        import tempfile

        cache = tempfile.gettempdir()
    return os.path.join(cache, "vemla-road")


def installed_platform(native: Platform, installed, environment=None) -> Platform:
    """This machine's platform as the installed kit gives it: its programs,
    recorder and CMake package where the package put them, nothing written
    beside them. Each installed root has its own builds in the cache: one
    unpacked with dpkg -x beside /usr's builds against its own runtime."""
    root = hashlib.sha256(installed.prefix.encode("utf-8", "surrogateescape")).hexdigest()[:12]
    return dataclasses.replace(
        native,
        build_folder=installed.recorder,
        programs_folder=installed.programs,
        package_folder=installed.cmake_package,
        scratch_folder=os.path.join(user_cache(environment), f"kit-{root}"),
    )


@functools.cache
def read_once() -> tuple:
    found = tuple(read_platforms())
    if kit.INSTALLED:
        # The other presets are built from a source tree, which an installed kit has not.
        return (installed_platform(found[0], kit.INSTALLED),)
    return found


def platforms() -> tuple:
    return tuple(MOVED.get(platform.preset, platform) for platform in read_once())


def built_in(platform: Platform, folder: str) -> Platform:
    """The platform of a build in folder: what its environment keeps in the
    preset's own build (the Wine prefix) is kept in folder's instead."""
    own = default_build_dir(platform.preset)
    environment = tuple(
        (name, folder + value[len(own) :] if value == own or value.startswith(own + os.sep) else value)
        for name, value in platform.environment
    )
    return dataclasses.replace(platform, build_folder=folder, environment=environment)


def use_build_dir(preset: str, folder: str) -> None:
    """Every later use of the preset, the job's and its readers', finds its
    build in folder; no preset of that name is left for its users to refuse."""
    for platform in read_once():
        if platform.preset == preset:
            MOVED[preset] = built_in(platform, os.path.abspath(folder))


def __getattr__(name: str):
    # The presets are read when first used, not when this is imported.
    if name == "PLATFORMS":
        return platforms()
    if name == "NATIVE":
        return platforms()[0]
    if name == "FOREIGN":
        return platforms()[1:]
    raise AttributeError(name)


def by_preset(preset: str) -> Platform:
    for platform in platforms():
        if platform.preset == preset:
            return platform
    raise KeyError(preset)


def main(arguments=None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    commands = parser.add_subparsers(dest="command", required=True)
    listing = commands.add_parser("presets")
    listing.add_argument("--foreign", action="store_true", help="all but this machine's")
    commands.add_parser("packages")
    environment = commands.add_parser("environment")
    environment.add_argument("preset")
    options = parser.parse_args(arguments)
    if options.command == "presets":
        print("\n".join(p.preset for p in (platforms()[1:] if options.foreign else platforms())))
    elif options.command == "packages":
        print(" ".join(dict.fromkeys(package for p in platforms() for package in p.packages)))
    else:
        try:
            platform = by_preset(options.preset)
        except KeyError:
            print(f"no platform preset {options.preset}", file=sys.stderr)
            return 2
        print("\n".join(f"{key}={value}" for key, value in platform.environment))
    return 0


if __name__ == "__main__":
    sys.exit(main())
