"""The scope rule's shared table (tests/test_support/network_scope_cases.tsv)
held against both Python readers: the case scripts' (core.model_probe) and
the engines' (engine_common.endpoints). The back end's own test reads the
same file, so the three agree on every line."""

import unittest
from pathlib import Path

from core import model_probe
from engines import harness  # noqa: F401  (puts the engines on the import path)
from engine_common import endpoints

TABLE = Path(__file__).resolve().parents[3] / "test_support" / "network_scope_cases.tsv"


def rows():
    out = []
    for line in TABLE.read_text(encoding="utf-8").splitlines():
        if not line or line.startswith("#"):
            continue
        url, host, scope = line.split("\t")
        out.append((url, host, scope))
    return out


class SharedScopeTable(unittest.TestCase):
    def test_the_table_is_there(self):
        self.assertGreater(len(rows()), 20)

    def test_both_readers_give_every_line_its_host_and_scope(self):
        for url, host, scope in rows():
            with self.subTest(url=url):
                self.assertEqual(model_probe.url_host(url), host)
                self.assertEqual(model_probe.network_scope(url), scope)
                self.assertEqual(endpoints.url_host(url), host)
                self.assertEqual(endpoints.network_scope(url), scope)

    def test_a_mapped_loopback_address_gets_no_loopback_rights(self):
        # It is public: a local_only case may not use it, nor may the
        # engines bypass the proxy for it.
        url = "http://[::ffff:127.0.0.1]:11434/v1"
        self.assertFalse(endpoints.allowed_for_level(url, "local_only"))
        self.assertFalse(endpoints.allowed_for_level(url, "on_premise"))
        self.assertTrue(endpoints.allowed_for_level(url, "byok"))


if __name__ == "__main__":
    unittest.main()
