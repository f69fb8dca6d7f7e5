"""Reading one case for the assistants, over a read-only connection: the
evidence search's term rules, the hits of a query and the text of a page.
The chat agent and the MCP server both read the case through this module,
so a query finds the same blocks in either.

A `view` turns stored text into the text a reader may see (the MCP
server's redaction); with a view, the search runs on the text as seen, so a
term that occurs only inside a replaced name finds nothing, and a query
that holds a replaced name (`view.hides`) finds nothing at once.
"""

import re
import sqlite3
import urllib.parse

# Seconds a read waits for a writer, as the back end's connections do.
BUSY_TIMEOUT_SECONDS = 60
# Characters of block text on either side of a hit's first term.
SNIPPET_CONTEXT = 60
# More text-matching patterns than this for one term and the candidate
# query scans the case instead of naming them all.
MAX_TERM_PATTERNS = 200
# A comma, period or colon between two ASCII digits of a term stands for
# that separator in either width, in any mix: Chinese documents print
# 800，000 and 1，234．56 where a scan or a query has ASCII ones. Up to this
# many such separators in one term the index is asked for every mix (2^4 =
# 16 phrases); past it, for the term as written and each kind in one width
# throughout (at most 9). The same bound as the back end's search
# (term_forms.h), so a query finds the same blocks in either.
SEPARATOR_MIXES_MAX = 4
_WIDE_SEPARATOR = {",": "\uff0c", ".": "\uff0e", ":": "\uff1a"}
_SEPARATOR_KIND = {form: kind for kind, wide in _WIDE_SEPARATOR.items() for form in (kind, wide)}


def open_case_db(path, timeout=BUSY_TIMEOUT_SECONDS):
    """A connection that cannot change the database (read-only URI), with
    rows readable by column name. Raises sqlite3.Error when it cannot be
    opened."""
    uri = "file:" + urllib.parse.quote(path, safe="/") + "?mode=ro"
    conn = sqlite3.connect(uri, uri=True, timeout=timeout, check_same_thread=False)
    conn.row_factory = sqlite3.Row
    return conn


def split_terms(query):
    """Terms as the evidence search cuts them: white space separates, a
    quoted run (" or ') is one term, blanks are dropped."""
    terms, buf, quote = [], [], None

    def end():
        t = "".join(buf).strip()
        if t:
            terms.append(t)
        buf.clear()

    for ch in query.strip():
        if quote:
            if ch == quote:
                end()
                quote = None
            else:
                buf.append(ch)
        elif ch in "\"'":
            end()
            quote = ch
        elif ch.isspace():
            end()
        else:
            buf.append(ch)
    end()
    return terms


def fts_phrase(term):
    return '"' + term.replace('"', '""') + '"'


def _is_digit(ch):
    return "0" <= ch <= "9"


def _parts(term):
    """The term as runs matched as written (text) and separators between
    digits (their kind, a one-item tuple), in order."""
    parts, run = [], []
    for i, ch in enumerate(term):
        kind = _SEPARATOR_KIND.get(ch)
        if kind and 0 < i < len(term) - 1 and _is_digit(term[i - 1]) and _is_digit(term[i + 1]):
            parts.append("".join(run))
            parts.append((kind,))
            run = []
        else:
            run.append(ch)
    if run:
        parts.append("".join(run))
    return parts


def term_forms(term):
    """The forms of `term` the index is asked for, the term as written
    first, each once: every mix of its separators between digits up to the
    bound, else each kind in one width."""
    parts = _parts(term)
    kinds = [p[0] for p in parts if isinstance(p, tuple)]
    if not kinds:
        return [term]
    if len(kinds) <= SEPARATOR_MIXES_MAX:
        slot_of = list(range(len(kinds)))
    else:
        order = list(dict.fromkeys(kinds))
        slot_of = [order.index(k) for k in kinds]
    forms = [term]
    for mask in range(1 << (max(slot_of) + 1)):
        seps = iter(slot_of)
        form = "".join(p if isinstance(p, str) else (_WIDE_SEPARATOR[p[0]] if mask >> next(seps) & 1 else p[0])
                       for p in parts)
        if form not in forms:
            forms.append(form)
    return forms


def fts_match(term):
    """The MATCH text of one term: its phrase, or its forms' phrases OR-ed."""
    forms = term_forms(term)
    if len(forms) == 1:
        return fts_phrase(term)
    return "(" + " OR ".join(fts_phrase(f) for f in forms) + ")"


def _finder(term):
    """A function giving where `term` first occurs in a folded text (-1
    when it does not), a separator between digits in either width."""
    folded = _fold(term)
    parts = _parts(folded)
    if len(parts) == 1:
        return lambda text: text.find(folded)
    pattern = re.compile("".join(re.escape(p) if isinstance(p, str) else "[" + p[0] + _WIDE_SEPARATOR[p[0]] + "]"
                                 for p in parts))

    def find(text):
        m = pattern.search(text)
        return m.start() if m else -1
    return find


def like_pattern(term):
    return "%" + term.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_") + "%"


def _fold(text):
    # The index and LIKE both match ASCII letters without regard to case.
    return text.lower()


def snippet(text, terms, width):
    """`width` characters of `text` around the first term found in it (the
    text's start when none is)."""
    folded = _fold(text)
    at = -1
    for t in terms:
        at = _finder(t)(folded)
        if at >= 0:
            break
    if at < 0 or len(text) <= width:
        return text[:width]
    start = max(0, min(at - SNIPPET_CONTEXT, len(text) - width))
    return text[start:start + width]


def _touches(term, token):
    """Whether `term` can match text that overlaps `token` in a redacted
    text: inside it, around it, or across one of its ends."""
    t, k = _fold(term), _fold(token)
    if t in k or k in t:
        return True
    for n in range(1, min(len(t), len(k))):
        if t.endswith(k[:n]) or t.startswith(k[-n:]):
            return True
    return False


def _term_conditions(terms, view):
    """The SQL conditions and values that select every block whose text,
    as seen through `view`, may hold all `terms`: a superset, which the
    caller checks against the seen text when a view changes text."""
    fts, where, params = [], [], []
    for t in terms:
        forms = term_forms(t)
        tokens = [tok for tok in view.tokens() if any(_touches(f, tok) for f in forms)] if view is not None else []
        if not tokens:
            # The term can only match text the view keeps as it is.
            if len(t) >= 3:
                fts.append(fts_match(t))
            else:
                where.append("b.content_text LIKE ? ESCAPE '\\'")
                params.append(like_pattern(t))
            continue
        # Text around a token came from one of its originals in the block.
        patterns = forms + [o for tok in tokens for o in view.originals(tok)]
        if len(patterns) > MAX_TERM_PATTERNS:
            continue
        where.append("(" + " OR ".join("b.content_text LIKE ? ESCAPE '\\'" for _ in patterns) + ")")
        params.extend(like_pattern(p) for p in patterns)
    return fts, where, params


def search_blocks(conn, case_id, query, limit, snippet_chars, view=None):
    """Hits of `query` in the case, at most `limit`: terms of three
    characters or more through the trigram index as quoted phrases (an
    amount's separators in either width, `term_forms`), shorter ones by
    LIKE, every term required. Each hit is {doc_id, doc_title,
    page_no, snippet}, its texts as `view` shows them."""
    terms = split_terms(query)
    if not terms or limit <= 0:
        return []
    if view is not None and view.hides(query):
        # A query holding a replaced name can match no text as seen, and
        # is answered before the database is asked: how long the
        # candidate query took would tell how often the name occurs.
        return []
    fts, where, params = _term_conditions(terms, view)
    if fts:
        source = ("FROM blocks_fts JOIN blocks b ON b.rowid = blocks_fts.rowid "
                  "JOIN pages p ON p.id = b.page_id JOIN documents d ON d.id = b.doc_id ")
        where.insert(0, "blocks_fts MATCH ?")
        params.insert(0, " AND ".join(fts))
        order = "ORDER BY bm25(blocks_fts), b.id"
    else:
        source = "FROM blocks b JOIN pages p ON p.id = b.page_id JOIN documents d ON d.id = b.doc_id "
        order = "ORDER BY d.id, p.seq_page_num, b.block_index, b.id"
    where.append("b.case_id = ?")
    params.append(case_id)
    # A page's layout note is how the engine read it, not the evidence.
    where.append("b.section_key IS NOT 'layout_overview'")
    sql = ("SELECT b.id AS block_id, b.page_id AS page_id, b.doc_id AS doc_id, "
           "COALESCE(d.doc_title, '') AS doc_title, p.seq_page_num AS page_no, "
           "COALESCE(b.content_text, '') AS content_text " + source + "WHERE " + " AND ".join(where) + " " + order)
    if view is None:
        rows = conn.execute(sql + " LIMIT ?", params + [limit])
    else:
        # Rows the view's text no longer matches are passed over, so the
        # candidates are read on until `limit` hits: all of them sorted by
        # one statement cost more than the hits themselves.
        rows = _ranked_in_turn(conn, sql, params, limit)
    # The view's statements (the candidates, the pages of those that run
    # over a seam) read one state of the database.
    own_snapshot = view is not None and not conn.in_transaction
    if own_snapshot:
        conn.execute("BEGIN")
    try:
        return _hits(conn, case_id, rows, terms, limit, snippet_chars, view)
    finally:
        if view is not None:
            rows.close()
        if own_snapshot:
            conn.commit()


def _ranked_in_turn(conn, sql, params, first):
    """The rows of `sql`, whose ORDER BY orders every row, in that order:
    the first `first` by one statement and, once the caller reads past
    them, the others by a second from where the first stopped."""
    got = 0
    for row in conn.execute(sql + " LIMIT ?", params + [first]):
        got += 1
        yield row
    if got == first:
        yield from conn.execute(sql + " LIMIT -1 OFFSET ?", params + [first])


def _hits(conn, case_id, rows, terms, limit, snippet_chars, view):
    hits = []
    finders = [_finder(t) for t in terms]
    seen_pages = {}
    for row in rows:
        text = row["content_text"]
        title = row["doc_title"]
        if view is not None:
            # A name that runs from one block into the next is replaced as
            # the page reads, not block by block.
            if view.reads_alone(text):
                text = view.text(text)
            else:
                if row["page_id"] not in seen_pages:
                    blocks = page_blocks(conn, case_id, row["page_id"])
                    seen_pages[row["page_id"]] = dict(zip([b for b, _t in blocks],
                                                          view.blocks([t for _b, t in blocks])))
                text = seen_pages[row["page_id"]].get(row["block_id"], view.text(text))
            folded = _fold(text)
            if not all(find(folded) >= 0 for find in finders):
                continue
            title = view.text(title)
        hits.append({"doc_id": row["doc_id"], "doc_title": title, "page_no": row["page_no"],
                     "snippet": snippet(text, terms, snippet_chars)})
        if len(hits) >= limit:
            break
    return hits


def page_blocks(conn, case_id, page_id):
    """(block id, text) of the page's blocks in reading order, its layout
    note left out (how the engine read the page is not the evidence)."""
    return [(r["id"], r["content_text"] or "") for r in conn.execute(
        "SELECT id, content_text FROM blocks WHERE page_id = ? AND case_id = ? "
        "AND section_key IS NOT 'layout_overview' ORDER BY block_index, id", (page_id, case_id))]


def read_page(conn, case_id, doc_id, page_no, max_chars, view=None):
    """The page's text (its blocks in order, one a line, its layout note
    left out, at most `max_chars`), or None when the document is not one
    of the case's or has no such page."""
    doc = conn.execute("SELECT COALESCE(doc_title, '') AS doc_title FROM documents WHERE id = ? AND case_id = ?",
                       (doc_id, case_id)).fetchone()
    if doc is None:
        return None
    page = conn.execute("SELECT id FROM pages WHERE doc_id = ? AND case_id = ? AND seq_page_num = ?",
                        (doc_id, case_id, page_no)).fetchone()
    if page is None:
        return None
    texts = [t for _b, t in page_blocks(conn, case_id, page["id"])]
    title = doc["doc_title"]
    if view is not None:
        # Redacted whole, so a name is never cut at the limit and left half in clear.
        texts, title = view.blocks(texts), view.text(title)
    text = "\n".join(texts)
    return {"doc_id": doc_id, "doc_title": title, "page_no": page_no, "text": text[:max_chars]}
