"""The case as the analysis reads it: the case row, the admitted pages with
their text, references to a page in the form the anomaly list stores, and
bounded excerpts of the case for a model. Shared by analyze, extract's model
mode and the case profile, so all of them read the same pages."""

import sqlite3

from core import fact_rules
from core.common import CliError

# Exit code of every handled failure of the analysis subcommands.
EXIT_FAILURE = 2

# Longest quote kept in an evidence reference, in characters.
QUOTE_CHARS = 120

# The case's admitted documents in reading order, and its blocks grouped by
# document: each document's blocks are in reading order, and the documents
# are put in theirs here, which spares the sort carrying document columns
# through every block. Documents imported in the same second keep the
# order they were written in (rowid), never that of their random ids.
_ADMITTED_DOCUMENTS = (
    "SELECT id, COALESCE(doc_title, ''), COALESCE(doc_type, 'other') FROM documents WHERE case_id = ? "
    "AND COALESCE(TRIM(entity_scope_status), '') != 'excluded' ORDER BY created_at, rowid"
)
_CASE_BLOCKS = (
    "SELECT b.doc_id, b.page_id, p.seq_page_num, b.content_text{} FROM blocks b JOIN pages p ON p.id = b.page_id "
    "WHERE b.case_id = ? AND COALESCE(b.section_key, '') != 'layout_overview' "
    "ORDER BY b.doc_id, p.seq_page_num, b.block_index, b.rowid"
)


class Page:
    """One admitted page: its document, number and the text of its blocks
    (`blocks`: their (block_id, text) in reading order, when read from the
    database)."""

    __slots__ = ("doc_id", "doc_title", "page_id", "page_no", "text", "doc_type", "blocks", "_normalised",
                 "_sentences")

    def __init__(self, doc_id, doc_title, page_id, page_no, text, doc_type="other", blocks=()):
        self.doc_id, self.doc_title, self.page_id, self.page_no, self.text = (
            doc_id, doc_title, page_id, page_no, text)
        self.doc_type = doc_type or "other"
        self.blocks = list(blocks)
        self._normalised = self._sentences = None

    @property
    def normalised(self):
        """The text in the form the fact rules read (made once per page)."""
        if self._normalised is None:
            self._normalised = fact_rules.normalise(self.text)
        return self._normalised

    @property
    def sentences(self):
        """fact_rules.Sentences of the normalised text, shared by the rules
        that read this page."""
        if self._sentences is None:
            self._sentences = fact_rules.Sentences(self.normalised)
        return self._sentences

    def ref(self, quote):
        return evidence_ref(self.doc_id, self.doc_title, self.page_no, quote)


def case_row(conn, case_id):
    """(name, security_level) of the case; CliError when there is none."""
    row = conn.execute("SELECT COALESCE(name, ''), COALESCE(security_level, 'byok') FROM cases WHERE id = ?",
                       (case_id,)).fetchone()
    if row is None:
        raise CliError("案件不存在: {}".format(case_id), EXIT_FAILURE)
    return row


def admitted_pages(conn, case_id, skip_types=(), blocks=True):
    """The case's admitted pages in reading order, each with the text of its
    blocks joined by line breaks; pages without text, and those of
    documents of a type in `skip_types`, are left out. Without `blocks` the
    pages hold no Page.blocks (a reader of the page texts alone spares
    reading every block's id)."""
    documents = {doc_id: (title, doc_type) for doc_id, title, doc_type in conn.execute(_ADMITTED_DOCUMENTS, (case_id,))}
    pages_of = {doc_id: [] for doc_id, (_title, doc_type) in documents.items() if doc_type not in skip_types}
    by_id = {}
    rows = conn.execute(_CASE_BLOCKS.format(", b.id" if blocks else ", NULL"), (case_id,))
    for doc_id, page_id, page_no, text, block_id in rows:
        doc_pages = pages_of.get(doc_id)
        if doc_pages is None or not isinstance(text, str) or not text.strip():
            continue
        page = by_id.get(page_id)
        if page is None:
            title, doc_type = documents[doc_id]
            page = by_id[page_id] = Page(doc_id, title, page_id, int(page_no or 1), [], doc_type)
            doc_pages.append(page)
        page.text.append(text)
        if blocks:
            page.blocks.append((block_id, text))
    pages = [page for doc_pages in pages_of.values() for page in doc_pages]
    for page in pages:
        page.text = "\n".join(page.text)
    return pages


def evidence_ref(doc_id, doc_title, page_no, quote):
    """One entry of evidence_refs_json: the page a finding rests on. Every
    key must hold its type (texts, an integer page): the back end reads a
    list with one malformed entry as no list at all."""
    quote = " ".join((quote or "").split())
    if len(quote) > QUOTE_CHARS:
        quote = quote[:QUOTE_CHARS - 1] + "…"
    return {"doc_id": str(doc_id), "doc_title": doc_title if isinstance(doc_title, str) else "",
            "page_no": int(page_no), "quote": quote}


def excerpt_chunks(pages, chunk_chars, max_chunks):
    """The case cut into at most `max_chunks` excerpts of at most
    `chunk_chars` characters, each page headed by its document id and page
    number so a model can point back at it. A page longer than a chunk is
    cut; what does not fit in `max_chunks` is left out (the second value
    says whether anything was)."""
    chunks, current, size = [], [], 0
    truncated = False
    for page in pages:
        head = "[doc_id={} page_no={} 《{}》]\n".format(page.doc_id, page.page_no, page.doc_title)
        body = page.text
        room = chunk_chars - len(head)
        if len(body) > room:
            body, truncated = body[:room], True
        piece = head + body + "\n"
        if current and size + len(piece) > chunk_chars:
            chunks.append("".join(current))
            current, size = [], 0
            if len(chunks) == max_chunks:
                return chunks, True
        current.append(piece)
        size += len(piece)
    if current:
        if len(chunks) == max_chunks:
            return chunks, True
        chunks.append("".join(current))
    return chunks, truncated


def page_index(conn, case_id):
    """{(doc_id, page_no): doc_title} of the case's admitted pages, to check
    the pages a model names."""
    rows = conn.execute(
        "SELECT d.id, COALESCE(d.doc_title, ''), p.seq_page_num FROM pages p JOIN documents d ON d.id = p.doc_id "
        "WHERE d.case_id = ?1 AND COALESCE(TRIM(d.entity_scope_status), '') != 'excluded'", (case_id,))
    return {(doc_id, int(page_no or 1)): title for doc_id, title, page_no in rows}


def database_error(what, error):
    """A sqlite3 error as the one-line failure of `what`."""
    assert isinstance(error, sqlite3.Error)
    return CliError("{}: {}".format(what, error), EXIT_FAILURE)
