#!/usr/bin/python3
"""The case-processing tool's command line: `python -m core.cli --db <db>
[--vault-root <vault>] <subcommand> <options>`.

Each subcommand is a module of this package with `add_arguments(parser)` and
`run(args) -> int`; adding one is one line in SUBCOMMANDS. Only the chosen
module is imported, so a fault in one subcommand cannot break the others.

Output contract, the same for every subcommand: standard output carries
nothing but the subcommand's one JSON document; a handled failure prints one
line on standard error and exits with its own non-zero code (1 or 2, as the
subcommand documents); an unexpected crash prints its traceback on standard
error and exits 3, never 1, which some callers read as a handled failure. A
subcommand whose standard error is shown to the lawyer as it is sets
CRASH_LABEL: its crash is then one line "{CRASH_LABEL}: {error}" (exit 3), so
no traceback, with the script's paths, reaches the page.
"""

import argparse
import os
import sys

from core.common import CliError, one_line

# Subcommand name -> module holding add_arguments(parser) and run(args).
SUBCOMMANDS = {
    "unpack-zip": "core.zip_extract",
    "filing-scan-incremental": "core.filing_scan",
    "filing-finalize-incremental": "core.filing_finalize",
    "extract": "core.extract",
    "ingest": "core.ingest",
    "analyze": "core.analyze",
    "case-profile": "core.case_profile",
    "deliverable-lint": "core.deliverable_lint",
    "filing-audit": "core.filing_audit",
    "correct-term": "core.correct_term",
    "export": "core.export_report",
    "embed": "core.embed",
    "redact-scan": "core.redact_scan",
    "redact-export": "core.redact_export",
    "redact-backup": "core.redact_backup",
    "redact-restore-text": "core.redact_restore_text",
    "redact-restore-file": "core.redact_restore_file",
    "organize-catalogs": "core.organize_catalogs",
    "organize-propose": "core.organize_propose",
    "organize-apply": "core.organize_apply",
    "filing-propose": "core.filing_propose",
    "filing-export": "core.filing_export",
    "semantic-organize-propose": "core.semantic_organize_propose",
    "semantic-organize-saved": "core.semantic_organize_saved",
    "semantic-organize-apply": "core.semantic_organize_apply",
    "semantic-organize-export": "core.semantic_organize_export",
    "deliverable-outline": "core.deliverables",
    "deliverable-draft": "core.deliverables",
    "deliverable-revise": "core.deliverables",
    "deliverable-export-docx": "core.deliverables",
    "deliverable-export-markdown": "core.deliverables",
    "case-graph": "core.case_graph",
    "render-page": "core.page_render",
}

# Exit codes: a usage error, and an unexpected crash.
EXIT_USAGE = 2
EXIT_CRASH = 3

# Global options that take a value.
GLOBAL_VALUE_OPTIONS = ("--db", "--vault-root")

# Set by the back end on a step it starts ahead of its turn (an import's
# ingest and extract, while the step before still runs): the child loads its
# subcommand and reads its options, then waits for GO_LINE on standard input
# before it touches any file; input that ends without it (the step before
# failed, the back end went away) ends the child with nothing done. The
# back end names both in src/sidecar/import/import_file.h.
HOLD_VAR = "KM_CLI_HOLD_UNTIL_GO"
GO_LINE = b"go\n"


# Columns of --help text. A fixed width, because argparse's default asks the
# terminal for its size through shutil, which (with the compressors it
# imports) a child without a terminal paid for at every start.
HELP_WIDTH = 100


def fixed_width_formatter(prog):
    """Returns argparse's help formatter at HELP_WIDTH columns."""
    return argparse.HelpFormatter(prog, width=HELP_WIDTH)


class _Parser(argparse.ArgumentParser):
    """An argparse parser whose errors become one-line CliErrors and whose
    help goes to standard error (standard output is reserved for JSON)."""

    def __init__(self, *args, **kwargs):
        kwargs.setdefault("formatter_class", fixed_width_formatter)
        super().__init__(*args, **kwargs)

    def error(self, message):
        raise CliError("{}: {}".format(self.prog, message), EXIT_USAGE)

    def print_help(self, file=None):
        super().print_help(sys.stderr if file is None else file)

    def exit(self, status=0, message=None):
        if message:
            sys.stderr.write(message)
        raise SystemExit(status)


def _value_options(parser):
    """The option strings of `parser` that take a value."""
    names = set()
    for action in parser._actions:
        if action.option_strings and action.nargs != 0:
            names.update(action.option_strings)
    return names


def join_option_values(argv, value_options):
    """Rewrites "--opt value" as "--opt=value" for the given options, so a
    value beginning with "-" (a file name, a case id) is never mistaken for
    an option. Everything after a bare "--" is left alone."""
    out = []
    i = 0
    while i < len(argv):
        token = argv[i]
        if token == "--":
            out.extend(argv[i:])
            break
        if token in value_options and i + 1 < len(argv):
            out.append("{}={}".format(token, argv[i + 1]))
            i += 2
            continue
        out.append(token)
        i += 1
    return out


def split_global(argv):
    """Splits argv into the global options and the subcommand with its own
    options: the subcommand is the first token that is neither a global
    option nor the value of one."""
    i = 0
    while i < len(argv):
        token = argv[i]
        if token in GLOBAL_VALUE_OPTIONS:
            i += 2
        elif token.startswith("-"):
            i += 1
        else:
            return argv[:i], token, argv[i + 1:]
    return argv, None, []


def _global_parser():
    parser = _Parser(
        prog="core.cli",
        allow_abbrev=False,
        description="Case-processing tool. Subcommands: " + ", ".join(SUBCOMMANDS),
    )
    parser.add_argument("--db", required=True, help="the case database file")
    parser.add_argument("--vault-root", help="the vault root (default: the working folder)")
    return parser


def parse(argv):
    """Parses argv; returns (namespace, module)."""
    global_argv, name, rest = split_global(argv)
    parser = _global_parser()
    args = parser.parse_args(join_option_values(global_argv, GLOBAL_VALUE_OPTIONS))
    if name is None:
        raise CliError("core.cli: 缺少子命令（可用: {}）".format(", ".join(SUBCOMMANDS)), EXIT_USAGE)
    module_name = SUBCOMMANDS.get(name)
    if module_name is None:
        raise CliError("core.cli: 未知子命令: {}".format(name), EXIT_USAGE)
    __import__(module_name)  # the bare import statement: importlib costs a child a module load
    module = sys.modules[module_name]
    sub = _Parser(prog="core.cli " + name, allow_abbrev=False)
    module.add_arguments(sub)
    sub.parse_args(join_option_values(rest, _value_options(sub)), namespace=args)
    args.subcommand = name
    return args, module


def released():
    """Whether this child may run: always, unless it was started held
    (HOLD_VAR), then only once GO_LINE arrives. The variable is dropped, so
    children of this one start as usual."""
    if os.environ.pop(HOLD_VAR, None) != "1":
        return True
    return sys.stdin is not None and sys.stdin.buffer.readline() == GO_LINE


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    module = None
    try:
        args, module = parse(argv)
        if not released():
            return 0
        return int(module.run(args) or 0)
    except CliError as e:
        sys.stderr.write(one_line(e.text) + "\n")
        return e.code
    except SystemExit as e:
        # --help ends here; argparse's own exits carry their code.
        return e.code if isinstance(e.code, int) else EXIT_USAGE
    except BaseException as e:  # noqa: BLE001 - a crash must not exit 1
        label = getattr(module, "CRASH_LABEL", None)
        if label:
            sys.stderr.write(one_line("{}: {}: {}".format(label, type(e).__name__, e)) + "\n")
        else:
            import traceback  # only a crash needs it

            traceback.print_exc()
        return EXIT_CRASH


if __name__ == "__main__":
    sys.exit(main())
