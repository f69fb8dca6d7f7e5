"""semantic-organize-apply: reviewed plan items written into the case, all or nothing (see core.semantic_organize)."""

from core.organize_common import add_case_argument
from core.semantic_organize import CRASH_LABEL, run_apply  # noqa: F401


def add_arguments(parser):
    add_case_argument(parser)


def run(args):
    return run_apply(args)
