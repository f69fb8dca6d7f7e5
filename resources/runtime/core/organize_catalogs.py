"""organize-catalogs: catalogues of evidence found among the case's documents (see core.organize_dossier)."""

from core.organize_common import add_case_argument
from core.organize_dossier import CRASH_LABEL, run_catalogs  # noqa: F401


def add_arguments(parser):
    add_case_argument(parser)
    parser.add_argument("--config-stdin", action="store_true")


def run(args):
    return run_catalogs(args)
