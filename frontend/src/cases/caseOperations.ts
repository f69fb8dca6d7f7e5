// The root's case operations behind the case dialogs: create (then the
// import queue starts afresh for the new case and its folder is scanned),
// update and delete, each refreshing the case list. A failure rejects with
// the back end's text, which the calling dialog shows.
import { handOffNewCase } from "../import/rootQueue";
import type { ImportQueue } from "../import/queue";
import type { CaseSummary } from "../shared/records";
import type { CaseSubmission } from "./caseForm";

export interface CaseOperationsBackend {
  createCase(
    name: string, caseNumber: string | null, securityLevel: string, practiceArea: string, clientSide: string, filingProfile: null,
    sourceDir: string | null, groupName: string | null, trialStage: string, trialStageSource: string, clientPartyRole: string,
  ): Promise<CaseSummary>;
  updateCase(
    caseId: string, name: string, caseNumber: string | null, securityLevel: string, practiceArea: string, clientSide: string, filingProfile: null,
    sourceDir: string | null, groupName: string | null, trialStage: string, trialStageSource: string, clientPartyRole: string,
  ): Promise<CaseSummary>;
  deleteCase(caseId: string): Promise<unknown>;
}

export interface CaseOperationsDeps {
  backend: CaseOperationsBackend;
  queue: ImportQueue;
  /** Re-reads settings and cases, preferring this case (none: keep the current one or take the first). */
  refresh: (preferred?: string | null) => Promise<unknown>;
  /** No document open, no highlight and no focus box. */
  closeDocument: () => void;
  openImportDialog: () => void;
  dataMutated: (caseId: string) => void;
}

export interface CaseOperations {
  createCase(s: CaseSubmission): Promise<CaseSummary>;
  updateCase(caseId: string, s: CaseSubmission): Promise<CaseSummary>;
  deleteCase(caseId: string): Promise<void>;
}

export function caseOperations(d: CaseOperationsDeps): CaseOperations {
  return {
    async createCase(s) {
      const made = await d.backend.createCase(
        s.name, s.caseNumber, s.securityLevel, s.practiceArea, s.clientSide, null, s.sourceDir, s.groupName, s.trialStage, s.trialStageSource, s.clientPartyRole,
      );
      d.closeDocument();
      await d.refresh(made.id);
      handOffNewCase(d.queue, made.id, s.sourceDir, d.openImportDialog);
      return made;
    },
    async updateCase(caseId, s) {
      const saved = await d.backend.updateCase(
        caseId, s.name, s.caseNumber, s.securityLevel, s.practiceArea, s.clientSide, null, s.sourceDir ?? "", s.groupName ?? "", s.trialStage, s.trialStageSource, s.clientPartyRole,
      );
      await d.refresh(caseId);
      d.dataMutated(caseId);
      return saved;
    },
    async deleteCase(caseId) {
      await d.backend.deleteCase(caseId);
      d.closeDocument();
      await d.refresh(null);
    },
  };
}
