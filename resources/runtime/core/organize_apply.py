"""organize-apply: the accepted groups written into the case, all or nothing (see core.organize_dossier)."""

from core.organize_common import add_case_argument
from core.organize_dossier import CRASH_LABEL, run_apply  # noqa: F401


def add_arguments(parser):
    add_case_argument(parser)


def run(args):
    return run_apply(args)
