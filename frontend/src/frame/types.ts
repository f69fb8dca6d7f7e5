// The parts of the back end's records that the frame reads.
import type { SettingsLike } from "../shared/readiness";

export interface SettingsView extends SettingsLike {
  ui_lang?: string;
  advanced_mode?: boolean;
  onboarding_completed?: boolean;
  [key: string]: unknown;
}

export interface CaseSummary {
  id: string;
  name: string;
  case_number?: string;
  security_level?: string;
  doc_count?: number;
  page_count?: number;
  block_count?: number;
  pending_count?: number;
  low_confidence_pending_count?: number;
  anomaly_count?: number;
  mcp_enabled?: boolean;
  mcp_redact?: boolean;
  redaction_enabled_count?: number;
  [key: string]: unknown;
}

export interface DocumentSummary {
  id: string;
  doc_title?: string;
  page_start?: number | null;
  [key: string]: unknown;
}
