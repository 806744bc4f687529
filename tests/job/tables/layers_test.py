#!/usr/bin/env python3
"""The main job's package as a pipeline: each module imports only from its
own layer or one below it (binaries, kit, model, calls, readers, render,
cli, in that order), every module imports without gdb but gdb's entry to
the tracer, and importing one reads no file."""

import ast
import builtins
import importlib
import os
import pathlib
import sys
import tempfile
import unittest
import unittest.mock

PACKAGE = pathlib.Path(__file__).resolve().parents[3] / "tools" / "road"
LAYERS = ("binaries", "kit", "model", "calls", "readers", "render", "cli")
# Run inside gdb, by gdb's own Python: the one module that imports gdb.
INSIDE_GDB = "road.readers.gdb.gdb_main"


def module_of(path: pathlib.Path) -> str:
    parts = path.relative_to(PACKAGE.parent).with_suffix("").parts
    return ".".join(parts[:-1] if parts[-1] == "__init__" else parts)


def modules() -> list:
    return sorted(module_of(path) for path in PACKAGE.rglob("*.py"))


def imported(path: pathlib.Path) -> set:
    """The road modules and packages a module's source imports."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.ImportFrom) and node.module and node.module.split(".")[0] == "road":
            found.add(node.module)
            found.update(f"{node.module}.{alias.name}" for alias in node.names)
        elif isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names if alias.name.split(".")[0] == "road")
    return found


def layer_of(module: str) -> int | None:
    parts = module.split(".")
    return LAYERS.index(parts[1]) if len(parts) > 1 and parts[1] in LAYERS else None


def climbs(sources: dict) -> list:
    """(module, what it imports from a layer above its own) of sources,
    {module: the road modules it imports}."""
    found = []
    for module, names in sources.items():
        own = layer_of(module)
        for name in sorted(names):
            theirs = layer_of(name)
            if own is not None and theirs is not None and theirs > own:
                found.append((module, name))
    return found


class Layers(unittest.TestCase):
    def test_every_module_lies_in_a_layer(self):
        outside = [m for m in modules() if layer_of(m) is None and m not in ("road", "road.__main__")]
        self.assertEqual(outside, [])

    def test_no_module_imports_from_a_layer_above_its_own(self):
        sources = {module_of(path): imported(path) for path in PACKAGE.rglob("*.py")}
        self.assertEqual(climbs(sources), [])

    def test_a_climb_is_seen(self):
        cases = [
            ("the model from a renderer", {"road.model.compare": {"road.render.words"}}, 1),
            ("a renderer from the model", {"road.render.words": {"road.model.compare"}}, 0),
            ("within a layer", {"road.readers.choice": {"road.readers.gdb.runner"}}, 0),
            ("the calls from a reader", {"road.calls.sites": {"road.readers.gdb.inside_gdb"}}, 1),
            ("the package itself", {"road.cli": {"road"}}, 0),
        ]
        for name, sources, count in cases:
            with self.subTest(name):
                self.assertEqual(len(climbs(sources)), count)


class ImportsRead(unittest.TestCase):
    def test_imports_are_read_wherever_they_stand(self):
        # A module imports what only some runs need inside the function that
        # needs it: such an import climbs a layer as surely as one at its top.
        cases = [
            ("at the top", "from road.render import page\n", {"road.render", "road.render.page"}),
            (
                "in a function",
                "def f():\n    from road.render import page\n",
                {"road.render", "road.render.page"},
            ),
            (
                "in a method",
                "class C:\n    def f(self):\n        import road.kit.machine_code\n",
                {"road.kit.machine_code"},
            ),
            ("another package", "def f():\n    import json\n", set()),
        ]
        with tempfile.TemporaryDirectory() as folder:
            for name, source, expected in cases:
                with self.subTest(name):
                    path = pathlib.Path(folder) / "module.py"
                    path.write_text(source, encoding="utf-8")
                    self.assertEqual(imported(path), expected)


class Importing(unittest.TestCase):
    def test_every_module_imports_without_gdb_and_reads_no_file(self):
        opened = []
        real_open = builtins.open

        def watching(file, *arguments, **options):
            opened.append(file)
            return real_open(file, *arguments, **options)

        for module in modules():
            if module == INSIDE_GDB or module == "road.__main__":
                continue
            with self.subTest(module), unittest.mock.patch.object(builtins, "open", watching):
                sys.modules.pop(module, None)
                importlib.import_module(module)
        self.assertNotIn("gdb", sys.modules)
        self.assertEqual([path for path in opened if str(path).startswith(str(PACKAGE.parents[1]))], [])


if __name__ == "__main__":
    sys.path.insert(0, os.fspath(PACKAGE.parent))
    unittest.main()
