-- The case database: every table the back end and the case-processing
-- scripts share, with its indexes and the triggers that keep the full-text
-- index of text blocks in step. Run as one batch on a database without a
-- `cases` table; the back end then adds whatever an older copy of this file
-- lacked (supplementary tables, later columns), so keep the definitions here
-- identical to those the back end adds (tests compare the two).
--
-- Conventions: every id is TEXT; a reference to nothing is NULL, never '';
-- times are DATETIME text defaulting to CURRENT_TIMESTAMP; stored paths are
-- relative to the vault root with "/" between components. Deleting a case
-- deletes its rows everywhere, deleting a document deletes its pages, blocks,
-- checks, events, seals and transactions (foreign keys with ON DELETE
-- CASCADE; every connection turns foreign_keys on).

-- Cases ---------------------------------------------------------------------

CREATE TABLE IF NOT EXISTS cases (
  id TEXT PRIMARY KEY,
  name TEXT,
  case_number TEXT,
  security_level TEXT NOT NULL DEFAULT 'byok'
    CHECK (security_level IN ('saas', 'byok', 'local_only', 'on_premise')),
  mcp_enabled INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  mcp_redact INTEGER NOT NULL DEFAULT 0 CHECK (mcp_redact IN (0, 1)),
  redaction_scanned_at TEXT,
  redaction_scanned_blocks INTEGER NOT NULL DEFAULT 0,
  practice_area TEXT NOT NULL DEFAULT 'general' CHECK (practice_area IN ('general', 'civil', 'criminal', 'administrative', 'non_litigation')),
  source_dir TEXT,
  filing_dir TEXT,
  local_mirror_dir TEXT,
  mirror_synced_at TEXT,
  client_side TEXT NOT NULL DEFAULT 'na' CHECK (client_side IN ('na', 'plaintiff', 'defendant', 'claimant', 'respondent', 'defender', 'victim_rep')),
  filing_profile TEXT,
  party_rules_version INTEGER NOT NULL DEFAULT 0,
  group_name TEXT NOT NULL DEFAULT '',
  trial_stage TEXT NOT NULL DEFAULT 'first_instance',
  trial_stage_source TEXT NOT NULL DEFAULT 'auto',
  case_number_source TEXT NOT NULL DEFAULT 'auto',
  practice_area_source TEXT NOT NULL DEFAULT 'auto',
  client_party_role TEXT NOT NULL DEFAULT '',
  custom_hotwords_json TEXT NOT NULL DEFAULT '[]'
);

CREATE INDEX IF NOT EXISTS idx_cases_created ON cases (created_at DESC, id);

-- Imported files and the documents cut from them ----------------------------

CREATE TABLE IF NOT EXISTS raw_files (
  id TEXT PRIMARY KEY,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  file_name TEXT,
  file_rel_path TEXT,
  file_hash TEXT,
  file_size INTEGER,
  file_type TEXT,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  -- The file as the lawyer sees it in the project folder (stored like
  -- file_rel_path), kept when the start-up repair points file_rel_path at
  -- the verified copy under sources/: re-import, the filing folder's
  -- transcripts and the folder rebases match the project file by it.
  project_path TEXT
);

CREATE INDEX IF NOT EXISTS idx_raw_files_case ON raw_files (case_id, created_at);
CREATE INDEX IF NOT EXISTS idx_raw_files_hash ON raw_files (case_id, file_hash);

-- raw_file_id may be NULL or '' (a document without a stored source), so it
-- carries no foreign key; the store deletes an unused raw file itself.
CREATE TABLE IF NOT EXISTS documents (
  id TEXT PRIMARY KEY,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  raw_file_id TEXT,
  doc_title TEXT,
  doc_type TEXT DEFAULT 'other',
  page_start INTEGER,
  page_end INTEGER,
  markdown_rel_path TEXT,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  submitting_party TEXT DEFAULT '',
  party_reason TEXT DEFAULT '',
  material_role TEXT DEFAULT '',
  evidence_no TEXT DEFAULT '',
  bundle_parent TEXT DEFAULT '',
  pinned_folder_key TEXT DEFAULT '',
  semantic_summary TEXT DEFAULT '',
  proof_purpose TEXT DEFAULT '',
  semantic_group TEXT DEFAULT '',
  canonical_title TEXT DEFAULT '',
  parent_doc_id TEXT DEFAULT '',
  content_simhash TEXT DEFAULT '',
  semantic_rel_kind TEXT DEFAULT '',
  semantic_rel_target_id TEXT DEFAULT '',
  semantic_diff_note TEXT DEFAULT '',
  semantic_updated_at TEXT DEFAULT '',
  semantic_order INTEGER DEFAULT 0,
  entity_scope_status TEXT DEFAULT 'auto',
  pending_entity_count INTEGER DEFAULT 0,
  pending_entity_preview TEXT DEFAULT '[]'
);

CREATE INDEX IF NOT EXISTS idx_documents_case ON documents (case_id, doc_title);
CREATE INDEX IF NOT EXISTS idx_documents_raw_file ON documents (raw_file_id);

-- Pages and text blocks -----------------------------------------------------

CREATE TABLE IF NOT EXISTS pages (
  id TEXT PRIMARY KEY,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  doc_id TEXT REFERENCES documents(id) ON DELETE CASCADE,
  raw_file_id TEXT REFERENCES raw_files(id) ON DELETE CASCADE,
  seq_page_num INTEGER NOT NULL DEFAULT 1,
  printed_page_label TEXT,
  overprint_num TEXT,
  image_rel_path TEXT,
  width INTEGER,
  height INTEGER,
  orientation INTEGER,
  layout_overview TEXT,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  reading_direction TEXT NOT NULL DEFAULT 'ltr'
);

CREATE INDEX IF NOT EXISTS idx_pages_doc_seq ON pages (doc_id, seq_page_num);
CREATE INDEX IF NOT EXISTS idx_pages_case ON pages (case_id);
CREATE INDEX IF NOT EXISTS idx_pages_raw_file ON pages (raw_file_id);

-- Blocks keep their rowid: blocks_fts rows carry the rowid of their block.
-- (A VACUUM may renumber rowids of a table without an INTEGER PRIMARY KEY;
-- refill blocks_fts from blocks after one.)
CREATE TABLE IF NOT EXISTS blocks (
  id TEXT PRIMARY KEY,
  raw_file_id TEXT REFERENCES raw_files(id) ON DELETE CASCADE,
  page_id TEXT REFERENCES pages(id) ON DELETE CASCADE,
  doc_id TEXT REFERENCES documents(id) ON DELETE CASCADE,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  block_index INTEGER NOT NULL DEFAULT 0,
  section_key TEXT,
  block_type TEXT DEFAULT 'paragraph',
  content_text TEXT DEFAULT '',
  content_markdown TEXT,
  bbox_x1 REAL,
  bbox_y1 REAL,
  bbox_x2 REAL,
  bbox_y2 REAL,
  timestamp_start_ms INTEGER,
  timestamp_end_ms INTEGER,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_blocks_page ON blocks (page_id, block_index);
CREATE INDEX IF NOT EXISTS idx_blocks_case ON blocks (case_id);
CREATE INDEX IF NOT EXISTS idx_blocks_doc ON blocks (doc_id);
CREATE INDEX IF NOT EXISTS idx_blocks_raw_file ON blocks (raw_file_id);

-- Full-text index of the blocks' plain text, trigram-tokenised so that
-- Chinese text matches by substring. It keeps its own copy of the text and is
-- written only by the triggers below; its rowid is the block's rowid.
CREATE VIRTUAL TABLE IF NOT EXISTS blocks_fts USING fts5(content_text, tokenize = 'trigram');

-- An insert first clears a stale index row of the same rowid: a REPLACE into
-- blocks deletes the old row without firing the delete trigger (unless
-- recursive_triggers is on), which leaves its index row behind. Search joins
-- blocks on rowid and so never returns such a row, but SQLite may hand the
-- rowid out again. Prefer UPDATE or DELETE + INSERT over REPLACE.
CREATE TRIGGER IF NOT EXISTS blocks_fts_after_insert AFTER INSERT ON blocks BEGIN
  DELETE FROM blocks_fts WHERE rowid = new.rowid;
  INSERT INTO blocks_fts (rowid, content_text) VALUES (new.rowid, new.content_text);
END;

CREATE TRIGGER IF NOT EXISTS blocks_fts_after_update AFTER UPDATE OF content_text ON blocks BEGIN
  DELETE FROM blocks_fts WHERE rowid = old.rowid;
  INSERT INTO blocks_fts (rowid, content_text) VALUES (new.rowid, new.content_text);
END;

-- Also fires for blocks removed by a cascade from their case, document or page.
CREATE TRIGGER IF NOT EXISTS blocks_fts_after_delete AFTER DELETE ON blocks BEGIN
  DELETE FROM blocks_fts WHERE rowid = old.rowid;
END;

-- Checks awaiting the lawyer --------------------------------------------------

CREATE TABLE IF NOT EXISTS pending_verifications (
  id TEXT PRIMARY KEY,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  doc_id TEXT REFERENCES documents(id) ON DELETE CASCADE,
  page_id TEXT REFERENCES pages(id) ON DELETE CASCADE,
  block_id TEXT REFERENCES blocks(id) ON DELETE CASCADE,
  item_category TEXT,
  prompt_message TEXT,
  status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'confirmed', 'ignored')),
  lawyer_note TEXT,
  verified_at DATETIME,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_pending_case_status ON pending_verifications (case_id, status, item_category);
CREATE INDEX IF NOT EXISTS idx_pending_doc ON pending_verifications (doc_id);
CREATE INDEX IF NOT EXISTS idx_pending_page ON pending_verifications (page_id);
CREATE INDEX IF NOT EXISTS idx_pending_block ON pending_verifications (block_id);

-- Extracted facts -------------------------------------------------------------
-- A person outlives the document it was first seen in; seals, transactions
-- and events go with their document. A removed page or block only clears the
-- reference.

CREATE TABLE IF NOT EXISTS entities_persons (
  id TEXT PRIMARY KEY,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  name TEXT,
  id_card_or_code TEXT,
  person_role TEXT,
  contact_info TEXT,
  first_seen_doc_id TEXT REFERENCES documents(id) ON DELETE SET NULL,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  is_our_client INTEGER NOT NULL DEFAULT 0 CHECK (is_our_client IN (0, 1)),
  role_locked INTEGER NOT NULL DEFAULT 0 CHECK (role_locked IN (0, 1)),
  counterclaim_role TEXT,
  appellate_role TEXT
);

CREATE INDEX IF NOT EXISTS idx_persons_case ON entities_persons (case_id, person_role);
CREATE INDEX IF NOT EXISTS idx_persons_doc ON entities_persons (first_seen_doc_id);

CREATE TABLE IF NOT EXISTS entities_events (
  id TEXT PRIMARY KEY,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  doc_id TEXT REFERENCES documents(id) ON DELETE CASCADE,
  page_id TEXT REFERENCES pages(id) ON DELETE SET NULL,
  block_id TEXT REFERENCES blocks(id) ON DELETE SET NULL,
  event_date_raw TEXT,
  event_date_sort TEXT,
  date_precision TEXT,
  event_time TEXT,
  event_location TEXT,
  involved_persons TEXT,
  event_title TEXT,
  event_summary TEXT,
  event_type TEXT,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_events_case_date ON entities_events (case_id, event_date_sort);
CREATE INDEX IF NOT EXISTS idx_events_doc ON entities_events (doc_id);
CREATE INDEX IF NOT EXISTS idx_events_page ON entities_events (page_id);
CREATE INDEX IF NOT EXISTS idx_events_block ON entities_events (block_id);

CREATE TABLE IF NOT EXISTS entities_stamps (
  id TEXT PRIMARY KEY,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  doc_id TEXT REFERENCES documents(id) ON DELETE CASCADE,
  block_id TEXT REFERENCES blocks(id) ON DELETE SET NULL,
  entity_name TEXT,
  stamp_type TEXT,
  color TEXT,
  overlapping_text TEXT,
  is_cross_page INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_stamps_case ON entities_stamps (case_id);
CREATE INDEX IF NOT EXISTS idx_stamps_doc ON entities_stamps (doc_id);
CREATE INDEX IF NOT EXISTS idx_stamps_block ON entities_stamps (block_id);

CREATE TABLE IF NOT EXISTS entities_finance (
  id TEXT PRIMARY KEY,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  doc_id TEXT REFERENCES documents(id) ON DELETE CASCADE,
  block_id TEXT REFERENCES blocks(id) ON DELETE SET NULL,
  trans_date TEXT,
  trans_ref TEXT,
  direction TEXT,
  payer_name TEXT,
  payer_account TEXT,
  payee_name TEXT,
  payee_account TEXT,
  amount_cents INTEGER NOT NULL DEFAULT 0,
  currency TEXT,
  summary TEXT,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_finance_case_date ON entities_finance (case_id, trans_date);
CREATE INDEX IF NOT EXISTS idx_finance_doc ON entities_finance (doc_id);
CREATE INDEX IF NOT EXISTS idx_finance_block ON entities_finance (block_id);

-- Embedding models; the active one is the active row with the newest created_at.
CREATE TABLE IF NOT EXISTS embedding_meta (
  model_id TEXT PRIMARY KEY,
  dimensions INTEGER NOT NULL,
  is_active INTEGER NOT NULL DEFAULT 0 CHECK (is_active IN (0, 1)),
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

-- Tables the back end also adds to older databases ---------------------------
-- Keep these statements identical to the back end's own copies.

CREATE TABLE IF NOT EXISTS case_anomalies (
  id TEXT PRIMARY KEY,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  anomaly_type TEXT NOT NULL CHECK (anomaly_type IN ('amount_mismatch', 'date_conflict', 'party_or_stamp_mismatch', 'evidence_gap', 'factual_contradiction', 'procedural_risk')),
  severity TEXT NOT NULL DEFAULT 'medium' CHECK (severity IN ('high', 'medium', 'low')),
  title TEXT NOT NULL,
  description TEXT NOT NULL,
  evidence_refs_json TEXT NOT NULL DEFAULT '[]',
  detection_mode TEXT NOT NULL DEFAULT 'rules' CHECK (detection_mode IN ('rules', 'llm')),
  status TEXT NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'confirmed', 'dismissed')),
  lawyer_note TEXT,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_anomalies_case_status ON case_anomalies (case_id, status, severity);

CREATE TABLE IF NOT EXISTS block_vectors (
  block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  model_id TEXT NOT NULL,
  dimensions INTEGER NOT NULL,
  vector_blob BLOB NOT NULL,
  content_hash TEXT NOT NULL,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (block_id, model_id)
);
CREATE INDEX IF NOT EXISTS idx_block_vectors_case_model ON block_vectors (case_id, model_id);

CREATE TABLE IF NOT EXISTS case_redaction_entries (
  id TEXT PRIMARY KEY,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  category TEXT NOT NULL CHECK (category IN ('person', 'org', 'authority', 'id_number', 'phone', 'bank_account', 'case_number', 'address', 'account_id', 'custom')),
  original_text TEXT NOT NULL,
  aliases_json TEXT NOT NULL DEFAULT '[]',
  token TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1 CHECK (enabled IN (0, 1)),
  source TEXT NOT NULL DEFAULT 'auto' CHECK (source IN ('auto', 'manual')),
  hit_count INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  UNIQUE (case_id, token)
);
CREATE INDEX IF NOT EXISTS idx_redaction_case_enabled ON case_redaction_entries (case_id, enabled, category);

CREATE TABLE IF NOT EXISTS case_deliverables (
  id TEXT PRIMARY KEY,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  doc_kind TEXT NOT NULL CHECK (doc_kind IN ('complaint', 'defense', 'evidence_catalog', 'cross_exam', 'attorney_opinion', 'trial_outline', 'lawyer_letter', 'legal_opinion')),
  title TEXT NOT NULL,
  stance TEXT NOT NULL DEFAULT 'plaintiff',
  client_party TEXT,
  opposing_party TEXT,
  court_stage TEXT NOT NULL DEFAULT 'first_instance',
  strategy_note TEXT,
  outline_json TEXT,
  content_markdown TEXT NOT NULL DEFAULT '',
  table_rows_json TEXT,
  lint_json TEXT,
  status TEXT NOT NULL DEFAULT 'outline' CHECK (status IN ('outline', 'draft', 'final')),
  model_id TEXT,
  total_tokens INTEGER DEFAULT 0,
  version_no INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_deliverables_case_kind ON case_deliverables (case_id, doc_kind, updated_at DESC);

CREATE TABLE IF NOT EXISTS case_groups (
  name TEXT PRIMARY KEY,
  sort_order INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS page_block_translations (
  block_id TEXT NOT NULL REFERENCES blocks(id) ON DELETE CASCADE,
  page_id TEXT NOT NULL REFERENCES pages(id) ON DELETE CASCADE,
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  target_lang TEXT NOT NULL CHECK (target_lang IN ('zh', 'ja', 'en')),
  source_hash TEXT NOT NULL,
  translated_markdown TEXT NOT NULL,
  model_used TEXT,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (block_id, target_lang)
);
CREATE INDEX IF NOT EXISTS idx_pbt_page_lang ON page_block_translations (page_id, target_lang);

CREATE TABLE IF NOT EXISTS case_ignored_files (
  case_id TEXT NOT NULL REFERENCES cases(id) ON DELETE CASCADE,
  file_hash TEXT NOT NULL,
  file_name TEXT NOT NULL,
  file_path TEXT NOT NULL DEFAULT '',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (case_id, file_hash)
);

CREATE TABLE IF NOT EXISTS case_semantic_plans (
  case_id TEXT PRIMARY KEY REFERENCES cases(id) ON DELETE CASCADE,
  instruction TEXT NOT NULL DEFAULT '',
  mode TEXT NOT NULL DEFAULT 'rules',
  custom_folders_json TEXT NOT NULL DEFAULT '[]',
  plan_json TEXT NOT NULL DEFAULT '{}',
  total_tokens INTEGER NOT NULL DEFAULT 0,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);

-- The case relationship graph the profile shows, with the fingerprint of the
-- records it was drawn from (a changed fingerprint means it is out of date).
CREATE TABLE IF NOT EXISTS case_graphs (
  case_id TEXT PRIMARY KEY REFERENCES cases(id) ON DELETE CASCADE,
  graph_json TEXT NOT NULL DEFAULT '{}',
  data_fingerprint TEXT NOT NULL DEFAULT '',
  model_id TEXT,
  total_tokens INTEGER NOT NULL DEFAULT 0,
  updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
