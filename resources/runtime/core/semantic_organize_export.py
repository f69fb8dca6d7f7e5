"""semantic-organize-export: the organized folders written into a target folder, never replacing a file of the lawyer's (see core.semantic_organize)."""

from core.organize_common import add_case_argument
from core.semantic_organize import CRASH_LABEL, run_export  # noqa: F401


def add_arguments(parser):
    add_case_argument(parser)
    parser.add_argument("--target-dir", required=True)
    parser.add_argument("--config-stdin", action="store_true")


def run(args):
    return run_export(args)
