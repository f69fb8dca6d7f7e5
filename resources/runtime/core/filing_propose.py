"""filing-propose: where each document of the case goes in the numbered
folder scheme (see core.filing)."""

from core.filing import CRASH_LABEL, add_template_arguments, run_propose  # noqa: F401


def add_arguments(parser):
    add_template_arguments(parser)


def run(args):
    return run_propose(args)
