// Reports of uncaught failures to the back end's client log. Reporting never
// raises a failure of its own: a failed report is dropped.
import { backend } from "./client";
import type { FrontendLogPayload } from "./records";

const STACK_LIMIT = 1200;

function named(e: unknown): string | null {
  if (e && typeof e === "object" && "message" in e) {
    const err = e as { name?: unknown; message?: unknown };
    return `${String(err.name ?? "Error")}: ${String(err.message)}`;
  }
  return null;
}

/** The payload for an uncaught window error. */
export function windowErrorReport(ev: { error?: unknown; message?: string; lineno?: number; colno?: number }): FrontendLogPayload {
  const err = ev.error;
  const stack = err && typeof err === "object" && "stack" in err ? String((err as { stack?: unknown }).stack ?? "") : "";
  return {
    severity: "error",
    category: "frontend",
    event_name: "ui_uncaught_error",
    error_code: "UI_ERROR",
    message: named(err) ?? (ev.message || "Window error"),
    detail_json: { lineno: ev.lineno ?? 0, colno: ev.colno ?? 0, stack: stack.slice(0, STACK_LIMIT) },
  };
}

/** The payload for an unhandled promise rejection. */
export function rejectionReport(reason: unknown): FrontendLogPayload {
  const text = reason === undefined || reason === null ? "" : String(reason);
  return {
    severity: "error",
    category: "frontend",
    event_name: "ui_unhandled_rejection",
    error_code: "PROMISE_REJECTION",
    message: named(reason) ?? (text || "Unhandled rejection"),
  };
}

/** The payload for a render failure caught by the crash guard. */
export function renderCrashReport(error: unknown, componentStack: string | null | undefined): FrontendLogPayload {
  return {
    severity: "fatal",
    category: "crash",
    event_name: "react_error_boundary",
    error_code: "REACT_RENDER_CRASH",
    message: named(error) ?? String(error),
    detail_json: { component_stack: (componentStack ?? "").slice(0, STACK_LIMIT) },
  };
}

/** Sends a report; its failure is ignored. */
export function sendReport(payload: FrontendLogPayload): void {
  try {
    backend.reportClientLog(payload).catch(() => undefined);
  } catch {
    /* reporting must never fail */
  }
}

/** Installs the two window-wide failure listeners. */
export function installFailureReports(target: Window): void {
  target.addEventListener("error", (ev) => sendReport(windowErrorReport(ev)));
  target.addEventListener("unhandledrejection", (ev) => sendReport(rejectionReport(ev.reason)));
}
