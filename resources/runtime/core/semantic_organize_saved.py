"""semantic-organize-saved: the plan last saved for the case, or null (see core.semantic_organize)."""

from core.organize_common import add_case_argument
from core.semantic_organize import CRASH_LABEL, run_saved  # noqa: F401


def add_arguments(parser):
    add_case_argument(parser)


def run(args):
    return run_saved(args)
