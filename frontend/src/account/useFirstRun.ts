// The guide's first-run rule at the root: once the settings, the case list
// and the sign-in status are loaded for the first time, a lawyer who has not
// completed the guide sees it, unless already signed in with cases (then the
// guide is marked completed silently). Completing it marks it completed too.
import { useCallback, useEffect, useRef, useState } from "react";
import { bus, EVENT_OPEN_NEW_CASE } from "../shared/bus";
import { backend } from "../shared/client";
import type { AccountStatus, SettingsView } from "../shared/records";
import { firstRunAction, type GuideEnd } from "./accountLogic";

export function useFirstRun(settings: SettingsView | null, caseCount: number, authChecked: boolean, authStatus: AccountStatus | null, setSettings: (s: SettingsView) => void) {
  const [open, setOpen] = useState(false);
  const decided = useRef(false);
  useEffect(() => {
    if (decided.current || !settings || !authChecked) return;
    decided.current = true;
    const action = firstRunAction(settings.onboarding_completed, Boolean(authStatus?.logged_in), caseCount);
    if (action === "mark_completed") backend.updateSettings({ onboarding_completed: true }).then(setSettings).catch(() => undefined);
    else if (action === "show") setOpen(true);
  }, [settings, authChecked, authStatus, caseCount, setSettings]);

  const completedRef = useRef(false);
  completedRef.current = Boolean(settings?.onboarding_completed);
  const done = useCallback(
    (how: GuideEnd) => {
      setOpen(false);
      if (!completedRef.current) backend.updateSettings({ onboarding_completed: true }).then(setSettings).catch(() => undefined);
      if (how === "create_case") bus.emit(EVENT_OPEN_NEW_CASE, {});
    },
    [setSettings],
  );
  return { open, show: useCallback(() => setOpen(true), []), done };
}
