"""Row ids of the case-processing tool: a prefix and 12 hex digits of a
random UUID (the back end's crypto::new_row_id form), and the INSERTs that
draw another id in the rare case a random one is already taken."""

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
