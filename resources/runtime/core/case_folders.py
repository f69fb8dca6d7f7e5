"""A case's folders as the incremental sync sees them: the folder to scan
(the project folder, else its offline mirror) and the filing folder, mapped
into the mirror when the project folder cannot be reached."""

import os
import sqlite3

from core.common import CliError
from core.files import is_inside


class CaseFolders:
    def __init__(self, source_dir, filing_dir, mirror_dir):
        self.source_dir = _clean(source_dir)
        self.filing_dir = _clean(filing_dir)
        self.mirror_dir = _clean(mirror_dir)

    def scan_folder(self):
        """The project folder when it is there, else the mirror when it is
        there, else None."""
        for folder in (self.source_dir, self.mirror_dir):
            if folder and os.path.isdir(folder):
                return folder
        return None

    def filing_folder(self):
        """The filing folder on disk, canonical: the stored one when it is
        there; else, while the work happens in the mirror, its place inside
        the mirror; else None."""
        if not self.filing_dir:
            return None
        if os.path.isdir(self.filing_dir):
            return os.path.realpath(self.filing_dir)
        if self.source_dir and self.mirror_dir and os.path.isdir(self.mirror_dir):
            filing = os.path.normpath(self.filing_dir)
            source = os.path.normpath(self.source_dir)
            if is_inside(filing, source):
                mapped = os.path.join(self.mirror_dir, os.path.relpath(filing, source))
                if os.path.isdir(mapped):
                    return os.path.realpath(mapped)
        return None


def _clean(value):
    if not isinstance(value, str):
        return None
    value = value.strip()
    return value or None


def read_case_folders(conn, case_id, failure_code):
    """The case's folders; a CliError "案件不存在: {id}" for an unknown case."""
    try:
        row = conn.execute(
            "SELECT source_dir, filing_dir, local_mirror_dir FROM cases WHERE id = ?", (case_id,)
        ).fetchone()
    except sqlite3.Error as e:
        raise CliError("读取案件目录失败: {}".format(e), failure_code)
    if row is None:
        raise CliError("案件不存在: {}".format(case_id), failure_code)
    return CaseFolders(*row)
