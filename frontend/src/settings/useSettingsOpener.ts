// How the root opens the settings dialog: every opening names its tab and
// whether it prepares the case's compute channel, and counts up, so opening
// the same tab twice still starts afresh from the current settings.
import { useCallback, useState } from "react";
import type { SettingsTab } from "./settingsLogic";

export interface SettingsOpening {
  open: boolean;
  tab: SettingsTab;
  focusCaseCompute: boolean;
  launchSeq: number;
}

export function useSettingsOpener() {
  const [opening, setOpening] = useState<SettingsOpening>({ open: false, tab: "vlm", focusCaseCompute: false, launchSeq: 0 });
  const open = useCallback((tab: SettingsTab = "vlm", focusCaseCompute = false) => {
    setOpening((o) => ({ open: true, tab, focusCaseCompute, launchSeq: o.launchSeq + 1 }));
  }, []);
  const close = useCallback(() => setOpening((o) => ({ ...o, open: false })), []);
  return { opening, open, close };
}

/** The top bar's settings entries: the general and compute entries open the compute tab, the second for the case. */
export function tabForEntry(entry: "general" | "compute" | "mcp"): [SettingsTab, boolean] {
  if (entry === "mcp") return ["mcp", false];
  return ["vlm", entry === "compute"];
}
