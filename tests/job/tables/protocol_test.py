#!/usr/bin/env python3
"""What the runner and the tracer say to each other: every kind of event
through a line and back, the settings through the environment and back, and
each line that is not one of the protocol's refused with what is wrong."""

import dataclasses
import unittest

from road.model import protocol
from road.readers.gdb import tracer_settings

EVERY_EVENT = [
    protocol.Started(pid=1244, word=8, windows=False, unrandomised=True),
    protocol.Call(
        thread=2,
        function="printf",
        symbol="__printf_chk",
        routine="",
        caller="main",
        arguments=(
            protocol.Argument("format", text="%s %c %f %p", cut=False),
            protocol.Argument(
                "string", address=0x4020, name="sText", text="0x1f\u00e9", cut=True, conversion="%s"
            ),
            protocol.Argument("char", 0x27, conversion="%c"),
            protocol.Argument("double", 2.5, conversion="%f"),
            protocol.Argument("pointer", 0, conversion="%p"),
        ),
        result=-1,
        produced=b"\x00\r\n\xff",
        more=4096,
    ),
    protocol.Call(
        thread=1,
        function="fgets",
        symbol="fgets",
        routine="read_str",
        caller="vemla::read_str()",
        arguments=(protocol.Argument("pointer", 0x7FFC), protocol.Argument("number", 16)),
        result=0x7FFC,
        reads=True,
        stored=b"",
    ),
    protocol.Call(1, "scanf", "__isoc99_scanf", "read_int", "x", (), result=-1, reads=True, stored=None),
    protocol.Call(1, "fgets", "fgets", "", "main", (), result=1, reads=True, input_from=3, input_to=9),
    protocol.Call(1, "puts", "puts", "", "main", (), result=3, source="/home/l/a.cpp", line=7),
    protocol.Call(1, "scanf", "scanf", "", "main", (), result=None, returned=False, signal="SIGSEGV"),
    protocol.Write(thread=1, descriptor=1, length=10000, data=b"a" * 4096, more=5904, during_call=True),
    protocol.SystemWrite(1, "WriteFile", 0x50, None, 10, b"10\r\r\n", 5, False),
    protocol.SystemWriteFailed(thread=1, error=6),
    protocol.WriteResult(thread=1, result=-1, error="EBADF"),
    protocol.WriteResult(thread=2, result=3),
    protocol.Forked(),
    protocol.Executed(path="/usr/bin/dash"),
    protocol.Redirected(descriptor=1, now="other"),
    protocol.Opened(descriptor=3, path="/tmp/scores.txt"),
    protocol.MainReturned(),
    protocol.MainReturned(input_place=21),
    protocol.Bound(calls=500),
    protocol.ThreadStarted(function="pthread_create", calls=2),
    protocol.Totals(writes=170, bytes=688890, calls_traced=500, writes_traced=1),
    protocol.Signal(name="SIGSEGV"),
    protocol.Exit(status=None, signal="SIGSEGV"),
    protocol.Exit(status=0, signal=""),
    protocol.Block(when="before", address=0x555555558020, data=bytes(125)),
    protocol.Block(when="after", error="no symbol data_block"),
    protocol.End(),
]


class Events(unittest.TestCase):
    def test_every_kind_through_a_line_and_back(self):
        self.assertEqual({type(e) for e in EVERY_EVENT}, set(protocol.EVENTS))
        for event in EVERY_EVENT:
            with self.subTest(event=type(event).__name__):
                line = protocol.to_line(event)
                self.assertTrue(line.startswith(f"road/{protocol.VERSION} {{") and line.endswith("}\n"))
                self.assertEqual(protocol.from_line(line.rstrip("\n")), event)

    def test_an_events_file_leaves_out_a_last_line_cut_short(self):
        text = "".join(protocol.to_line(e) for e in EVERY_EVENT) + protocol.to_line(protocol.End())[:20]
        self.assertEqual(protocol.read_events(text), EVERY_EVENT)

    def test_lines_that_are_not_the_protocol_s_are_refused_by_name(self):
        cases = [
            ('road/1 {"kind": "end", "colour": 1}', "end: no field 'colour'"),
            ('road/1 {"kind": "bound"}', "bound: lacks field 'calls'"),
            ('road/1 {"kind": "nothing"}', "no event of the kind 'nothing'"),
            ('road/1 {"pid": 3}', "an event with no kind"),
            ("road/1 {not json", "an event that is not JSON"),
            ('road/2 {"kind": "end"}', "not an event of protocol version 1"),
            ('road {"kind": "end"}', "not an event of protocol version 1"),
            (
                'road/1 {"kind": "write", "thread": 1, "descriptor": 1, "length": 1, "data": "zz", '
                '"more": 0, "during_call": false}',
                "write: field 'data' holds 'zz'",
            ),
            (
                'road/1 {"kind": "call", "thread": 1, "function": "puts", "symbol": "puts", "routine": "", '
                '"caller": "main", "arguments": [{"kind": "string", "txt": "a"}], "result": 2}',
                "call.arguments: no field 'txt'",
            ),
        ]
        for line, words in cases:
            with self.subTest(line=line):
                with self.assertRaises(protocol.ProtocolError) as caught:
                    protocol.from_line(line)
                self.assertIn(words, str(caught.exception))


class MadeFromFields(unittest.TestCase):
    def test_every_kind_made_from_its_fields_is_the_same_event(self):
        for event in EVERY_EVENT:
            with self.subTest(event=type(event).__name__):
                given = {f.name: getattr(event, f.name) for f in dataclasses.fields(event)}
                first = dict(list(given.items())[:1])
                made = protocol.made_from(type(event), first, given)
                self.assertEqual((made, hash(made)), (event, hash(event)))
                with self.assertRaises(dataclasses.FrozenInstanceError):
                    made.KIND_OF = 1

    def test_fields_left_out_keep_their_defaults(self):
        made = protocol.made_from(
            protocol.Call,
            {"thread": 1, "function": "puts", "symbol": "puts"},
            {"routine": "", "caller": "main", "arguments": (), "result": 3},
        )
        self.assertEqual(made, protocol.Call(1, "puts", "puts", "", "main", (), 3))

    def test_a_field_unknown_or_lacking_is_refused_by_name(self):
        fields = {"thread": 1, "function": "puts", "symbol": "puts", "routine": "", "caller": "main"}
        cases = [
            ({**fields, "arguments": (), "result": 1, "colour": 2}, "call: no field 'colour'"),
            ({**fields, "arguments": ()}, "call: lacks field 'result'"),
            ({"kind": "string", "txt": "a"}, "Argument: no field 'txt'"),
        ]
        for given, words in cases:
            with self.subTest(words=words):
                record = protocol.Argument if "Argument" in words else protocol.Call
                with self.assertRaises(protocol.ProtocolError) as caught:
                    protocol.made_from(record, given)
                self.assertEqual(str(caught.exception), words)


class SettingsThroughTheEnvironment(unittest.TestCase):
    def test_cases(self):
        cases = [
            tracer_settings.Settings(events="/tmp/e", scanf_names=("__isoc99_scanf",)),
            tracer_settings.Settings(
                events="/tmp/with space/e",
                scanf_names=("__isoc23_scanf", "__isoc99_scanf", "scanf"),
                max_calls=500,
                input="/tmp/in",
                output="/tmp/out",
                errors="/tmp/err",
                remote="127.0.0.1:4000",
                emulator_pid=4321,
                go="/tmp/go",
                block=protocol.BlockToRead("(anonymous namespace)::data_block", 125),
                program_python_path="",
            ),
        ]
        for settings in cases:
            with self.subTest(settings=settings):
                environment = settings.to_environment()
                self.assertTrue(all(key.startswith("ROAD_") for key in environment))
                self.assertEqual(
                    tracer_settings.Settings.from_environment({"HOME": "/", **environment}), settings
                )

    def test_settings_that_are_wrong_are_refused_by_name(self):
        good = tracer_settings.Settings(events="/e", scanf_names=("scanf",)).to_environment()
        cases = [
            ({k: v for k, v in good.items() if k != "ROAD_EVENTS"}, "ROAD_EVENTS is not set"),
            ({k: v for k, v in good.items() if k != "ROAD_SCANF"}, "ROAD_SCANF is not set"),
            ({**good, "ROAD_BLOCK": "data_block"}, "ROAD_BLOCK: 'data_block' is not SYMBOL:SIZE"),
            ({**good, "ROAD_MAX_CALLS": "-1"}, "ROAD_MAX_CALLS: '-1' is not a number of calls"),
        ]
        for environment, words in cases:
            with self.subTest(words=words):
                with self.assertRaises(protocol.ProtocolError) as caught:
                    tracer_settings.Settings.from_environment(environment)
                self.assertIn(words, str(caught.exception))


class TheRealRunThroughTheEnvironment(unittest.TestCase):
    """The program's folder, arguments and the variables gdb would change,
    whatever their characters, back as they were given."""

    def test_cases(self):
        cases = [
            {"cwd": "/tmp/ünï dir"},
            {"arguments": ("two words", "it's", '"q"', "$HOME", "", "\udcff")},
            {"program_variables": (("LINES", None), ("COLUMNS", "7"), ("ROAD_X", "a=b c"))},
        ]
        for given in cases:
            with self.subTest(given=given):
                settings = tracer_settings.Settings(events="/e", scanf_names=("scanf",), **given)
                self.assertEqual(
                    tracer_settings.Settings.from_environment(settings.to_environment()), settings
                )


if __name__ == "__main__":
    unittest.main()
