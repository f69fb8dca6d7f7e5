"""organize-propose: a proposal of how the case's pages are cut into documents (see core.organize_dossier)."""

from core.organize_common import add_case_argument
from core.organize_dossier import CRASH_LABEL, run_propose  # noqa: F401


def add_arguments(parser):
    add_case_argument(parser)
    # Every mode but "llm" is the rules' (the back end sends only these two).
    parser.add_argument("--mode", default="rules")
    parser.add_argument("--config-stdin", action="store_true")


def run(args):
    return run_propose(args)
