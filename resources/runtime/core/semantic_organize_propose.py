"""semantic-organize-propose: a plan of folders and titles by meaning, saved for the case (see core.semantic_organize)."""

from core.organize_common import add_case_argument
from core.semantic_organize import CRASH_LABEL, run_propose  # noqa: F401


def add_arguments(parser):
    add_case_argument(parser)
    parser.add_argument("--config-stdin", action="store_true")


def run(args):
    return run_propose(args)
