"""The installed command's man page and bash completion, made at build time
from its own parser, so that neither can say an option the command does
not take, or miss one it does; the preset names --platform completes are
the presets' table's (road.kit.platforms).

    manual.py --version VERSION --man FILE.1.gz --completion FILE
"""

import argparse
import gzip
import io
import sys

from road.cli import command_line
from road.kit import platforms

# What an option's value is, by its metavar, for the completion: a file, a
# folder, or nothing bash can guess.
FILE_VALUES = ("FILE", "PATH")
FOLDER_VALUES = ("DIR",)
SECTION = "1"


def own_actions(parser) -> list:
    """The parser's options and positional arguments, --help's among them."""
    return [action for action in parser._actions if action.help != argparse.SUPPRESS]


def expanded_help(parser, action) -> str:
    # The formatter fills in %(default)s and the like, as --help shows them.
    return parser._get_formatter()._expand_help(action) if action.help else ""


def roff_text(text: str) -> str:
    """Text as roff prints it: a backslash escaped, a line that would read as
    a request guarded, and each hyphen a minus, as options are typed."""
    lines = []
    for line in text.replace("\\", "\\e").replace("-", "\\-").splitlines():
        lines.append("\\&" + line if line.startswith((".", "'")) else line)
    return "\n".join(lines)


def value_words(action) -> str:
    if action.nargs == 0:
        return ""
    if action.choices:
        return "{" + ",".join(str(choice) for choice in action.choices) + "}"
    return action.metavar or action.dest.upper()


def option_lines(parser) -> list:
    lines = []
    for action in own_actions(parser):
        value = value_words(action)
        if action.option_strings:
            names = ", ".join(f"\\fB{roff_text(name)}\\fR" for name in action.option_strings)
            heading = names + (f" \\fI{roff_text(value)}\\fR" if value else "")
        else:
            heading = f"\\fI{roff_text(value)}\\fR ..."
        lines += [".TP", heading, *filter(None, [roff_text(expanded_help(parser, action))])]
    return lines


def man_page(parser, version: str) -> str:
    """The command's page, in the man macros."""
    command = parser.prog
    description = parser.description.split("\n\n")
    summary = description[0].replace("\n", " ").partition(". ")[0].rstrip(".")
    lines = [
        f'.TH {command.upper()} {SECTION} "" "vemla {roff_text(version)}" "User Commands"',
        ".SH NAME",
        f"{roff_text(command)} \\- {roff_text(summary)}",
        ".SH SYNOPSIS",
        roff_text(parser.format_usage().removeprefix("usage: ").strip()),
        ".SH DESCRIPTION",
    ]
    for paragraph in description:
        if paragraph.startswith("    "):
            lines += [".PP", ".nf", ".RS", roff_text(paragraph.strip()), ".RE", ".fi"]
        else:
            lines += [".PP", roff_text(paragraph.replace("\n", " "))]
    lines += [".SH OPTIONS", *option_lines(parser)]
    lines += [
        ".SH EXIT STATUS",
        "0 when every program was read; 2 for a mistake in the command, said in one line, or "
        "where nothing of a program could be read; 128 and the signal's number when ended by one.",
        ".SH SEE ALSO",
        "\\fBgdb\\fR(1), \\fBltrace\\fR(1), \\fBstrace\\fR(1)",
    ]
    return "\n".join(lines) + "\n"


def shell_words(words) -> str:
    return " ".join(words)


def completion(parser, presets) -> str:
    """A bash completion of the command's options, each option's values
    where they are known (its choices, the presets, files or folders), and a
    NAME=PATH's path as a file's."""
    name = "_" + parser.prog.replace("-", "_").replace(".", "_")
    options, cases = [], []
    for action in own_actions(parser):
        options += action.option_strings
        if not action.option_strings or action.nargs == 0:
            continue
        if action.dest == "platform":
            values = f'COMPREPLY=($(compgen -W "{shell_words([*presets, "all"])}" -- "$current"))'
        elif action.choices:
            values = f'COMPREPLY=($(compgen -W "{shell_words(action.choices)}" -- "$current"))'
        elif action.metavar in FOLDER_VALUES:
            values = 'COMPREPLY=($(compgen -d -- "$current"))'
        elif action.metavar in FILE_VALUES:
            values = 'COMPREPLY=($(compgen -f -- "$current"))'
        else:
            values = "COMPREPLY=()"
        cases.append(f"    {'|'.join(action.option_strings)})\n        {values}\n        return\n        ;;")
    return f"""# bash completion of {parser.prog}, made from its own options.
{name}() {{
    local current=${{COMP_WORDS[COMP_CWORD]}} previous=${{COMP_WORDS[COMP_CWORD-1]}}
    case $previous in
{chr(10).join(cases)}
    esac
    case $current in
    -*)
        COMPREPLY=($(compgen -W "{shell_words(options)}" -- "$current"))
        ;;
    *=*)
        # NAME=PATH: the path after the first =, as a file's.
        local path=${{current#*=}}
        COMPREPLY=($(compgen -f -P "${{current%%=*}}=" -- "$path"))
        ;;
    *)
        COMPREPLY=()
        ;;
    esac
}}
complete -o filenames -F {name} {parser.prog}
"""


def main(arguments=None) -> int:
    options_parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    options_parser.add_argument("--version", required=True, help="the kit's version, CMake's PROJECT_VERSION")
    options_parser.add_argument("--man", required=True, metavar="FILE", help="the page, gzipped")
    options_parser.add_argument("--completion", required=True, metavar="FILE")
    options = options_parser.parse_args(arguments)
    parser = command_line.parser(installed=True)
    page = io.BytesIO()
    # mtime 0 and no name: the same options make the same bytes.
    with gzip.GzipFile(filename="", mode="wb", fileobj=page, compresslevel=9, mtime=0) as stream:
        stream.write(man_page(parser, options.version).encode("utf-8"))
    with open(options.man, "wb") as stream:
        stream.write(page.getvalue())
    with open(options.completion, "w", encoding="utf-8") as stream:
        stream.write(completion(parser, [p.preset for p in platforms.FOREIGN]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
