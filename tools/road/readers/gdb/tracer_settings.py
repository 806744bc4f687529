"""What gdb's runner tells the tracer inside gdb: its settings as one
record, passed through gdb's environment, each field a variable of its
own. The tracer's answers are road.model.protocol's events."""

import json
import typing
from dataclasses import dataclass

from road.model.protocol import BlockToRead, ProtocolError


@dataclass(frozen=True)
class Settings:
    events: str  # the file the events go to
    scanf_names: tuple  # the names a call of scanf reaches in the C library
    max_calls: int = 0  # trace this many calls, then let the program run free; 0: no bound
    input: str = ""  # the file the program's standard input comes from, when gdb starts it
    output: str = ""  # the file its standard output goes to
    errors: str = ""  # the file its standard error goes to
    remote: str = ""  # host:port of a gdb stub to attach to; "" and gdb starts the program itself
    # The process of an emulator that is the program (qemu-user's), whose
    # descriptors are the program's; 0 for none.
    emulator_pid: int = 0
    go: str = ""  # under Wine's debugger: the file whose creation lets the launcher resume the program
    block: BlockToRead | None = None  # read when main starts and once it has returned
    # The program's own PYTHONPATH: gdb's carries the tools, the program's must not.
    program_python_path: str | None = None
    cwd: str = ""  # the folder the program runs in; "" for gdb's own
    arguments: tuple = ()  # the program's arguments, after its name
    # (name, the job's value or None): what gdb sets in its own environment,
    # which the program inherits; each set back to the job's value, or unset.
    program_variables: tuple = ()
    # At a terminal (input its name): the bytes of input typed into it, all
    # queued before the program started; -1 where not.
    typed_input: int = -1

    PREFIX: typing.ClassVar[str] = "ROAD_"

    def to_environment(self) -> dict:
        values = {
            "EVENTS": self.events,
            "SCANF": ",".join(self.scanf_names),
            "MAX_CALLS": str(self.max_calls),
            "INPUT": self.input,
            "OUTPUT": self.output,
            "ERRORS": self.errors,
            "REMOTE": self.remote,
            "EMULATOR_PID": str(self.emulator_pid or ""),
            "GO": self.go,
            "BLOCK": f"{self.block.symbol}:{self.block.size}" if self.block else "",
        }
        if self.program_python_path is not None:
            values["PROGRAM_PYTHONPATH"] = self.program_python_path
        if self.cwd:
            values["CWD"] = self.cwd
        if self.arguments:
            values["ARGUMENTS"] = json.dumps(list(self.arguments))
        if self.program_variables:
            values["PROGRAM_VARIABLES"] = json.dumps(dict(self.program_variables))
        if self.typed_input >= 0:
            values["TYPED_INPUT"] = str(self.typed_input)
        return {self.PREFIX + name: value for name, value in values.items()}

    @classmethod
    def from_environment(cls, environment) -> "Settings":
        def get(name: str, required: bool = False) -> str:
            key = cls.PREFIX + name
            if required and key not in environment:
                raise ProtocolError(f"the tracer's setting {key} is not set")
            return environment.get(key, "")

        block = get("BLOCK")
        symbol, _, size = block.rpartition(":")
        if block and (not symbol or not size.isdigit()):
            raise ProtocolError(f"{cls.PREFIX}BLOCK: {block!r} is not SYMBOL:SIZE")
        max_calls = get("MAX_CALLS") or "0"
        if not max_calls.isdigit():
            raise ProtocolError(f"{cls.PREFIX}MAX_CALLS: {max_calls!r} is not a number of calls")
        return cls(
            events=get("EVENTS", required=True),
            scanf_names=tuple(name for name in get("SCANF", required=True).split(",") if name),
            max_calls=int(max_calls),
            input=get("INPUT"),
            output=get("OUTPUT"),
            errors=get("ERRORS"),
            remote=get("REMOTE"),
            emulator_pid=int(get("EMULATOR_PID") or "0"),
            go=get("GO"),
            block=BlockToRead(symbol, int(size)) if block else None,
            program_python_path=environment.get(cls.PREFIX + "PROGRAM_PYTHONPATH"),
            cwd=get("CWD"),
            arguments=tuple(json.loads(get("ARGUMENTS") or "[]")),
            program_variables=tuple(json.loads(get("PROGRAM_VARIABLES") or "{}").items()),
            typed_input=int(get("TYPED_INPUT") or "-1"),
        )
