"""The recorder inside the program: linux runs a Linux program with the
recorder's shared library loaded into it, windows a Windows program with
its DLL; both read the log (log) through one decoder (decoder, events) and
name each call's routine from the program's own file (program_view)."""

from road.readers.recorder import linux, windows


class Recorder:
    """The Reader of the recorder, which serves each platform by its own part."""

    name = "the recorder"
    # Well under a microsecond a call, where gdb's breakpoints cost about 0.5 ms.
    default_max_calls = 100_000

    @staticmethod
    def part(platform):
        return windows if platform.windows else linux

    def why_not(self, platform, program: str, request) -> str:
        if request.block is not None:
            return "gdb alone reads the block"
        return self.part(platform).why_not(platform, program)

    def how_writes_are_known(self, platform) -> str:
        return self.part(platform).how_writes_are_known(platform)

    def read(self, platform, program: str, request):
        return self.part(platform).record_program(
            platform,
            program,
            request.given,
            max_calls=request.max_calls,
            timeout=request.timeout,
            cwd=request.cwd,
            arguments=request.arguments,
            **({} if platform.windows else {"at_terminal": request.at_terminal}),
        )


RECORDER = Recorder()
