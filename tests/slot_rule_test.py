#!/usr/bin/env python3
"""What the operand slot takes, shown with the platform's own compiler: every
line of slot_rule/accepted.cpp compiles, warnings as errors, and each case of
slot_rule/rejected.cpp fails with a message that says what to write instead.

    slot_rule_test.py INCLUDE-DIR COMPILER [ARGUMENT ...]"""

import os
import subprocess
import sys

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "slot_rule")

# Each rejected case and the advice its message must carry.
REJECTED = {
    "REJECT_DOUBLE": "static_cast<std::int32_t>(value)",
    "REJECT_FLOAT": "static_cast<std::int32_t>(value)",
    "REJECT_SCOPED_ENUM": "static_cast<std::int32_t>(value)",
    "REJECT_STRING_OBJECT": "text.c_str()",
    "REJECT_FUNCTION": "a function or a volatile object has no address the slot takes",
    "REJECT_VOLATILE_ADDRESS": "a function or a volatile object has no address the slot takes",
    "REJECT_MEMBER_POINTER": "static_cast<std::int32_t>(value)",
}


def compile_source(compiler, include, source, *extra):
    command = [
        *compiler,
        "-std=c++20",
        "-fsyntax-only",
        "-Wall",
        "-Wextra",
        "-Werror",
        "-I",
        include,
        *extra,
        os.path.join(HERE, source),
    ]
    return subprocess.run(command, capture_output=True, text=True)


def main() -> int:
    include, compiler = sys.argv[1], sys.argv[2:]
    failures = []
    accepted = compile_source(compiler, include, "accepted.cpp")
    if accepted.returncode != 0:
        failures.append(f"accepted.cpp did not compile:\n{accepted.stderr}")
    else:
        print("accepted: every integer type as its low 32 bits, characters, addresses, nullptr")
    for case, advice in REJECTED.items():
        result = compile_source(compiler, include, "rejected.cpp", f"-D{case}")
        if result.returncode == 0:
            failures.append(f"{case}: compiled, but the slot must refuse it")
        elif "the operand slot" not in result.stderr or advice not in result.stderr:
            failures.append(f"{case}: refused without saying what to write ({advice!r}):\n{result.stderr}")
        else:
            print(f"rejected: {case}, saying {advice!r}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
