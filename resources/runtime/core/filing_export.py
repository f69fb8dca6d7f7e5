"""filing-export: the case written as a numbered dossier into a target
folder, never replacing or deleting a file of the lawyer's (see
core.filing and core.organize_common.FolderExport)."""

from core.filing import CRASH_LABEL, add_template_arguments, run_export  # noqa: F401


def add_arguments(parser):
    add_template_arguments(parser)
    parser.add_argument("--target-dir", required=True)
    parser.add_argument("--config-stdin", action="store_true")
    parser.add_argument("--md-only", action="store_true")


def run(args):
    return run_export(args)
