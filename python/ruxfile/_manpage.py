"""The manual page and the bash completion of the `rux` command, made from its option table.

    PYTHONPATH=python python -m ruxfile._manpage [--check] [DIR]

run from a checkout (PYTHONPATH=python reads the table of the checkout's
command rather than the installed one's) writes, under DIR (docs/share by
default), man/man1/rux.1 (troff, for `man`) and
bash-completion/completions/rux (for bash's `complete`), and for unrux and
ruxcat a page and a completion file that point to those; with --check it
writes nothing and exits 1 if any file differs from what the table gives.
The files are committed and installed with the package under the
environment's share/ folder, where `man` and bash-completion look, and a
test checks that they match the table, so that a change to an option shows
in both.
"""

from __future__ import annotations

import os
import sys

from .__main__ import OPTIONS, PROG

TYPE_CHECKING = False
if TYPE_CHECKING:
    from .__main__ import _Option

# The groups of OPTIONS, in the order the manual shows them.
_GROUPS = {"operation": "Operation", "output": "Output", "compression": "Compression",
           "messages": "Messages"}

# The options that make the command read compressed files, by their Options attribute.
_READS_COMPRESSED = ("decompress", "test", "list", "recover")
# The arguments of options that name a file.
_FILE_ARGS = ("DICT",)


def _roman(text: str) -> str:
    """`text` as troff prints it verbatim: backslashes and hyphens escaped, and no
    line starting with a control character."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def _synopsis(opt: _Option) -> str:
    """`-S SUF, --suffix SUF` in bold and italics."""
    arg = f" \\fI{opt.arg}\\fR" if opt.arg else ""
    return ", ".join(f"\\fB{_roman(name)}\\fR{arg}" for name in opt.names)


_DESCRIPTION = """\
.B rux
compresses each
.I FILE
into
.IR FILE .rux
in the rux container format, or with
.B \\-d
turns
.IR FILE .rux
back into
.IR FILE .
With no
.IR FILE ,
or with
.B \\-
as a
.IR FILE ,
it reads standard input and writes standard output.
Input files are kept unless
.B \\-\\-rm
is given.
Options and files may come in any order; after
.B \\-\\-
every word is a file.
.PP
With
.BR \\-d ", " \\-t ", " \\-l " and " \\-\\-recover ,
a
.I FILE
that does not exist stands for
.IR FILE .rux
when that exists.
.PP
.B unrux
is
.BR "rux \\-d" ,
and
.B ruxcat
is
.BR "rux \\-dc" .
.PP
An output file is written under a temporary name beside its target and
renamed into place only when all input was read and, when decompressing,
verified; a failure or a signal leaves no partial file behind.
An existing output file is replaced only with
.BR \\-f ;
without it, when standard input is a terminal,
.B rux
asks whether to overwrite it, and otherwise refuses.
"""

_EXIT_STATUS = """\
.TP
.B 0
every file was processed
.TP
.B 1
at least one file failed (the others were still processed), or a standard
stream the work needs is closed
.TP
.B 2
the command line was wrong
.TP
.B 129, 130, 143
stopped by SIGHUP, SIGINT or SIGTERM, after cleaning up
.TP
.B 141
standard output was closed by its reader
"""

_EXAMPLES = """\
.nf
rux \\-9 \\-T0 \\-\\-rm big.tar
rux \\-t *.rux
rux \\-d big.tar.rux
rux \\-\\-train samples/ \\-o events.dict
rux \\-D events.dict \\-B 4K events.log
tar cf \\- dir | rux > dir.tar.rux
ruxcat dir.tar.rux | tar xf \\-
.fi
"""


def manpage() -> str:
    """The manual page rux(1), in troff's man macros."""
    out = [
        '.TH RUX 1 "" "rux" "User Commands"',
        ".SH NAME",
        "rux, unrux, ruxcat \\- compress or decompress files in the rux container format",
        ".SH SYNOPSIS",
        ".B rux",
        "[\\fIOPTION\\fR]... [\\fIFILE\\fR]...",
        ".br",
        ".B unrux",
        "[\\fIOPTION\\fR]... [\\fIFILE\\fR]...",
        ".br",
        ".B ruxcat",
        "[\\fIOPTION\\fR]... [\\fIFILE\\fR]...",
        ".SH DESCRIPTION",
        _DESCRIPTION.rstrip("\n"),
        ".SH OPTIONS",
    ]
    for group, title in _GROUPS.items():
        out.append(f".SS {title}")
        for opt in OPTIONS:
            if opt.group != group or opt.hidden:  # -1 to -9: under --fast and --best
                continue
            out += [".TP", _synopsis(opt), _roman(opt.help)]
    out += [".SH EXIT STATUS", _EXIT_STATUS.rstrip("\n"),
            ".SH EXAMPLES", _EXAMPLES.rstrip("\n")]
    return "\n".join(out) + "\n"


def bash_completion() -> str:
    """A bash completion for rux, unrux and ruxcat: options, and the files each
    operation takes (those with the .rux suffix when reading compressed files)."""
    names = " ".join(name for opt in OPTIONS for name in opt.names)
    # Values that name a file (a dictionary) complete as files; others get nothing.
    file_values = "|".join(name for opt in OPTIONS if opt.arg in _FILE_ARGS for name in opt.names)
    with_values = "|".join(name for opt in OPTIONS if opt.kind == "value" and
                           opt.arg not in _FILE_ARGS for name in opt.names)
    value_letters = "".join(name[1] for opt in OPTIONS if opt.kind == "value"
                            for name in opt.names if name[1] != "-")
    reading = [opt for opt in OPTIONS if opt.dest in _READS_COMPRESSED]
    long_reading = "|".join(name for opt in reading for name in opt.names if name[1] == "-")
    short_reading = "".join(name[1] for opt in reading for name in opt.names if name[1] != "-")
    return f"""\
# bash completion for {PROG}, unrux and ruxcat; made by python -m ruxfile._manpage
# from the command's option table.
_{PROG}() {{
    local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}}
    local word compressed=0 options=1 i
    case $prev in
        {file_values}) COMPREPLY=($(compgen -f -- "$cur")); return ;;  # a file
        {with_values}) return ;;  # a value: nothing to offer
    esac
    [[ ${{COMP_WORDS[0]##*/}} == {PROG} ]] || compressed=1  # unrux, ruxcat
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${{COMP_WORDS[i]}}
        case $word in
            --) options=0; break ;;
            {long_reading}) compressed=1 ;;
            --*) ;;
            -*) word=${{word%%[{value_letters}]*}}
                [[ $word == *[{short_reading}]* ]] && compressed=1 ;;
        esac
    done
    if ((options)) && [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '{names}' -- "$cur"))
    elif ((compressed)); then
        COMPREPLY=($(compgen -f -X '!*.rux' -- "$cur") $(compgen -d -- "$cur"))
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}}
complete -o filenames -F _{PROG} {PROG} unrux ruxcat
"""


def _page_alias() -> str:
    """The manual page of unrux and ruxcat: rux's."""
    return f".so man1/{PROG}.1\n"


def _completion_alias() -> str:
    """The completion file of unrux and ruxcat, which bash-completion loads by the
    command's name: rux's, which completes all three."""
    return (f"# unrux and ruxcat complete as {PROG} does; made by python -m ruxfile._manpage\n"
            f'source "${{BASH_SOURCE[0]%/*}}/{PROG}"\n')


# Each file by its path under share/.
FILES = {
    f"man/man1/{PROG}.1": manpage,
    "man/man1/unrux.1": _page_alias,
    "man/man1/ruxcat.1": _page_alias,
    f"bash-completion/completions/{PROG}": bash_completion,
    "bash-completion/completions/unrux": _completion_alias,
    "bash-completion/completions/ruxcat": _completion_alias,
}


def main(argv: list[str]) -> int:
    check = "--check" in argv
    rest = [a for a in argv if a != "--check"]
    folder = rest[0] if rest else os.path.join("docs", "share")
    stale = []
    for name, make in FILES.items():
        path = os.path.join(folder, name)
        text = make()
        if check:
            try:
                with open(path, encoding="utf-8") as f:
                    same = f.read() == text
            except FileNotFoundError:
                same = False
            if not same:
                stale.append(path)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8", newline="\n") as f:
                f.write(text)
    for path in stale:
        print(f"{path} differs from the option table: run "
              "PYTHONPATH=python python -m ruxfile._manpage", file=sys.stderr)
    return 1 if stale else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
