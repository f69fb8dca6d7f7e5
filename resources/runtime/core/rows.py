"""Row ids of the case-processing tool: a prefix and 12 hex digits of a
random UUID (the back end's crypto::new_row_id form), and the INSERTs that
draw another id in the rare case a random one is already taken, and the
setting aside of a table's secondary indexes for a load larger than the
table."""

import contextlib
import os
import sqlite3

# Hex digits after an id's prefix.
ID_DIGITS = 12
# Ids tried before an insert gives up.
ID_ATTEMPTS = 8


def new_id(prefix):
    """Returns `prefix` and ID_DIGITS random hex digits (the random part of a
    version 4 UUID's first digits, drawn without the uuid module, whose
    import costs every child a few milliseconds)."""
    return prefix + os.urandom((ID_DIGITS + 1) // 2).hex()[:ID_DIGITS]


def insert_with_id(conn, prefix, sql, params):
    """Runs `sql`, an INSERT whose first parameter is the row's id, with a
    new id and `params`; returns the id. Only a clash on the id itself is
    retried: any other constraint failure is raised."""
    for _ in range(ID_ATTEMPTS):
        row_id = new_id(prefix)
        try:
            conn.execute(sql, (row_id,) + tuple(params))
            return row_id
        except sqlite3.IntegrityError as e:
            if not str(e).startswith("UNIQUE constraint failed:") or not str(e).endswith(".id"):
                raise
    raise sqlite3.IntegrityError("no free id for " + prefix)


def insert_many(conn, sql, rows):
    """Runs `sql`, an INSERT whose first parameter is the row's id, for each
    of `rows` (their ids drawn by the caller, each a four-character prefix
    and random digits) in one executemany, in the order given; on the rare
    clash of an id, the rows one by one, each drawing new ids until free."""
    try:
        conn.execute("SAVEPOINT batch")
        conn.executemany(sql, rows)
        conn.execute("RELEASE batch")
    except sqlite3.IntegrityError:
        conn.execute("ROLLBACK TO batch")
        conn.execute("RELEASE batch")
        for row in rows:
            insert_with_id(conn, row[0][:4], sql, row[1:])


@contextlib.contextmanager
def indexes_set_aside(conn, tables, new_rows):
    """Inside the caller's write transaction: drops the plain secondary
    indexes (made by CREATE INDEX, not unique, not partial) of each of
    `tables` that holds fewer rows than the `new_rows` about to be written,
    and makes them again from their own statements when the block ends.
    Building an index once over the whole table is cheaper than keeping it
    row by row when the load is at least the size of the table; a smaller
    load into a larger table (one new file of a large case, a case among
    many) keeps its indexes. Readers see the committed schema until the
    commit, and a failure rolls the drop back with everything else, so the
    indexes are made again only when the block succeeds."""
    dropped = []
    for table in tables if new_rows > 0 else ():
        # Counted only as far as the load: the count costs what the load does.
        (count,) = conn.execute('SELECT COUNT(*) FROM (SELECT 1 FROM "{}" LIMIT ?)'.format(table),
                                (new_rows,)).fetchone()
        if count >= new_rows:
            continue
        for _seq, name, unique, origin, partial in conn.execute('PRAGMA index_list("{}")'.format(table)).fetchall():
            if origin != "c" or unique or partial:
                continue
            (sql,) = conn.execute("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = ?",
                                  (name,)).fetchone()
            conn.execute('DROP INDEX "{}"'.format(name))
            dropped.append(sql)
    yield
    for sql in dropped:
        conn.execute(sql)
