"""embed: computes and stores the vectors of a case's text blocks.

    core.cli --db <db> embed --case-id <id> [--provider local_builtin|openai_compatible]
                             [--model <m>] [--base-url <url>] [--force] [--config-stdin]
                                                    (stdin with --config-stdin: {"api_key"})

"local_builtin" (the default) makes the local text vectors of
core/semantic.py under the model id "local-legal-tfidf-256", offline, and
makes that model the active one: it is the only model the evidence search
reads (--model and --base-url mean nothing to it and are ignored). "openai_compatible" asks an OpenAI-compatible /embeddings endpoint
(--base-url, --model, the key on standard input) and stores its vectors under
their own model id "openai_compatible:<model>", never active, so a remote
model can neither replace nor hide the local index. The endpoint must be one
the case's security level allows; the back end checks this too.

Every block whose text is not empty once spaces are stripped gets a vector
(the index status counts blocks the same way); a block whose stored vector
was made from the same text (SHA-256 of its UTF-8 bytes) is skipped unless
--force. The vectors are computed, or fetched, outside any transaction, and
written in one IMMEDIATE transaction that re-reads the texts: a block edited
meanwhile is vectorised again (local) or left for the next run (remote).

Prints {case_id, provider, model_id, dimensions, total_blocks,
indexed_blocks, skipped_cached, elapsed_ms}. The key is never printed,
neither in the answer nor in a failure text.
"""

import hashlib
import json
import math
import sqlite3
import sys
import time

from core import semantic
from core.common import CliError, connect_readonly, in_write_transaction, print_json

# Standard error reaches the lawyer as it is: a crash is one line too,
# without a traceback and its paths (core.cli reads this).
CRASH_LABEL = "语义索引构建异常"

EXIT_FAILURE = 2

PROVIDER_LOCAL = "local_builtin"
PROVIDER_OPENAI = "openai_compatible"

# Texts sent to a remote endpoint in one request.
REMOTE_BATCH = 32
# Rows written per executemany call inside the one transaction.
WRITE_BATCH = 2000

# The blocks that get a vector; the index status counts the same blocks.
_INDEXED_BLOCKS = ("SELECT id, CAST(content_text AS BLOB) FROM blocks WHERE case_id = ? "
                   "AND LENGTH(TRIM(COALESCE(content_text, ''))) > 0 ORDER BY rowid")


def add_arguments(parser):
    parser.add_argument("--case-id", required=True)
    parser.add_argument("--provider", default=PROVIDER_LOCAL)
    parser.add_argument("--model")
    parser.add_argument("--base-url")
    parser.add_argument("--force", action="store_true")
    parser.add_argument("--config-stdin", action="store_true")


def read_key(stream):
    """The api_key of the standard-input document; never quoted in a failure."""
    raw = stream.read()
    try:
        doc = json.loads(raw.decode("utf-8") if isinstance(raw, bytes) else raw)
    except (UnicodeDecodeError, ValueError):
        raise CliError("向量配置不是有效的 JSON", EXIT_FAILURE)
    if not isinstance(doc, dict):
        raise CliError("向量配置不是 JSON 对象", EXIT_FAILURE)
    key = doc.get("api_key")
    if key is not None and not isinstance(key, str):
        raise CliError("向量配置的 api_key 不是文本", EXIT_FAILURE)
    return (key or "").strip()


def _block_text(raw):
    # Bytes that are not UTF-8 become surrogate escapes: separators for the
    # vectoriser, as the back end's scalar decoder treats them.
    return raw.decode("utf-8", "surrogateescape")


def _hash(raw):
    return hashlib.sha256(raw).hexdigest()


def _case_level(conn, case_id):
    row = conn.execute("SELECT COALESCE(security_level, 'byok') FROM cases WHERE id = ?", (case_id,)).fetchone()
    if row is None:
        raise CliError("案件不存在: {}".format(case_id), EXIT_FAILURE)
    return row[0]


def _stored(conn, case_id, model_id):
    """{block_id: (content_hash, dimensions)} of the model's vectors in the case."""
    rows = conn.execute("SELECT block_id, content_hash, dimensions FROM block_vectors "
                        "WHERE case_id = ? AND model_id = ?", (case_id, model_id))
    return {block_id: (content_hash, dims) for block_id, content_hash, dims in rows}


class _Plan:
    """What one run found before writing: the blocks to index with their
    hash, the vectors made for them, and how many were already current."""

    def __init__(self):
        self.total = 0
        self.skipped = 0
        self.todo = []        # (block_id, content_hash, text)
        # content_hash -> (dimensions, stored bytes): packed at once, since a
        # large case's vectors as Python lists would take gigabytes.
        self.vectors = {}


def _plan(db_path, case_id, model_id, force):
    conn = connect_readonly(db_path)
    try:
        level = _case_level(conn, case_id)
        stored = _stored(conn, case_id, model_id)
        plan = _Plan()
        for block_id, raw in conn.execute(_INDEXED_BLOCKS, (case_id,)):
            raw = raw or b""
            plan.total += 1
            digest = _hash(raw)
            if not force and stored.get(block_id, (None,))[0] == digest:
                plan.skipped += 1
                continue
            plan.todo.append((block_id, digest, _block_text(raw)))
        return level, plan
    finally:
        conn.close()


def _write(db_path, case_id, model_id, plan, local, force):
    """Writes the planned vectors in one IMMEDIATE transaction; returns
    (total_blocks, indexed_blocks, skipped_cached, dimensions) as found in it."""

    def work(conn):
        _case_level(conn, case_id)
        stored = _stored(conn, case_id, model_id)
        total, indexed, skipped, rows, keep = 0, 0, 0, [], set()
        dims = semantic.DIMENSIONS if local else None
        for block_id, raw in conn.execute(_INDEXED_BLOCKS, (case_id,)).fetchall():
            raw = raw or b""
            total += 1
            keep.add(block_id)
            digest = _hash(raw)
            if not force and stored.get(block_id, (None,))[0] == digest:
                skipped += 1
                continue
            made = plan.vectors.get(digest)
            if made is None:
                if not local:
                    # Edited after the endpoint was asked; the next run sends it.
                    continue
                made = _local_entry(_block_text(raw))
            rows.append((block_id, case_id, model_id, made[0], made[1], digest))
            indexed += 1
            if dims is None:
                dims = made[0]
        for start in range(0, len(rows), WRITE_BATCH):
            conn.executemany(
                "INSERT INTO block_vectors (block_id, case_id, model_id, dimensions, vector_blob, content_hash, "
                "updated_at) VALUES (?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
                "ON CONFLICT(block_id, model_id) DO UPDATE SET case_id = excluded.case_id, "
                "dimensions = excluded.dimensions, vector_blob = excluded.vector_blob, "
                "content_hash = excluded.content_hash, updated_at = CURRENT_TIMESTAMP",
                rows[start:start + WRITE_BATCH])
        # Vectors of blocks that no longer have text would be counted as
        # indexed and could still be found.
        for block_id in set(stored) - keep:
            conn.execute("DELETE FROM block_vectors WHERE block_id = ? AND model_id = ? AND case_id = ?",
                         (block_id, model_id, case_id))
        if dims is None:
            row = conn.execute("SELECT dimensions FROM block_vectors WHERE case_id = ? AND model_id = ? LIMIT 1",
                               (case_id, model_id)).fetchone()
            dims = row[0] if row else 0
        if local:
            # The search reads only the local model: the status must name it.
            conn.execute("UPDATE embedding_meta SET is_active = 0 WHERE model_id <> ? AND is_active <> 0",
                         (model_id,))
            conn.execute("INSERT INTO embedding_meta (model_id, dimensions, is_active) VALUES (?, ?, 1) "
                         "ON CONFLICT(model_id) DO UPDATE SET dimensions = excluded.dimensions, is_active = 1",
                         (model_id, semantic.DIMENSIONS))
        elif dims:
            conn.execute("INSERT INTO embedding_meta (model_id, dimensions, is_active) VALUES (?, ?, 0) "
                         "ON CONFLICT(model_id) DO UPDATE SET dimensions = excluded.dimensions, is_active = 0",
                         (model_id, dims))
            # With no active model the index status would fall back to the
            # first stored vector's model, this remote one, and report an
            # index the search never reads: name the local model, which
            # then shows how much of the case the search really covers.
            conn.execute("INSERT INTO embedding_meta (model_id, dimensions, is_active) "
                         "SELECT ?, ?, 1 WHERE NOT EXISTS (SELECT 1 FROM embedding_meta WHERE is_active = 1) "
                         "ON CONFLICT(model_id) DO UPDATE SET is_active = 1",
                         (semantic.MODEL_ID, semantic.DIMENSIONS))
        return total, indexed, skipped, dims

    return in_write_transaction(db_path, work)


def _local_entry(text):
    return semantic.DIMENSIONS, semantic.vector_bytes(semantic.local_tfidf_vector(text))


def _remote_vectors(base_url, model, key, texts):
    """The endpoint's vectors for `texts`, in order; CliError on any failure
    (the text never holds the key or a block's text)."""
    # Only a remote run needs the HTTP client: the local one never loads it.
    from core import embed_remote
    try:
        return embed_remote.embeddings(base_url, model, key, texts)
    except embed_remote.EndpointError as e:
        raise CliError(str(e), EXIT_FAILURE)


def run(args):
    started = time.monotonic()
    provider = args.provider
    local = provider == PROVIDER_LOCAL
    if not local and provider != PROVIDER_OPENAI:
        raise CliError("不支持的向量提供方: {}".format(provider), EXIT_FAILURE)
    key = read_key(sys.stdin.buffer) if args.config_stdin else ""
    base_url = (args.base_url or "").strip()
    model = (args.model or "").strip()
    if local:
        model_id = semantic.MODEL_ID
    else:
        if not base_url:
            raise CliError("向量提供方 {} 需要 --base-url".format(provider), EXIT_FAILURE)
        if not model:
            raise CliError("向量提供方 {} 需要 --model".format(provider), EXIT_FAILURE)
        model_id = "{}:{}".format(provider, model)

    try:
        level, plan = _plan(args.db, args.case_id, model_id, args.force)
        if local:
            for _, digest, text in plan.todo:
                if digest not in plan.vectors:
                    plan.vectors[digest] = _local_entry(text)
        else:
            from core import llm_client
            llm_client.check_endpoint(base_url, level)
            pending = list({digest: text for _, digest, text in plan.todo}.items())
            dims = None
            for start in range(0, len(pending), REMOTE_BATCH):
                batch = pending[start:start + REMOTE_BATCH]
                vectors = _remote_vectors(base_url, model, key, [text for _, text in batch])
                for (digest, _), values in zip(batch, vectors):
                    if dims is None:
                        dims = len(values)
                    if len(values) != dims:
                        raise CliError("向量接口返回的维度不一致（{} 与 {}）".format(dims, len(values)), EXIT_FAILURE)
                    plan.vectors[digest] = (len(values), semantic.vector_bytes(values))
        total, indexed, skipped, dims = _write(args.db, args.case_id, model_id, plan, local, args.force)
    except sqlite3.Error as e:
        raise CliError("读写案件数据库失败: {}".format(e), EXIT_FAILURE)

    print_json({"case_id": args.case_id, "provider": provider, "model_id": model_id, "dimensions": dims,
                "total_blocks": total, "indexed_blocks": indexed, "skipped_cached": skipped,
                "elapsed_ms": int(math.floor((time.monotonic() - started) * 1000))})
    return 0
