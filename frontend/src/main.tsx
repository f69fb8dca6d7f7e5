// Page entry: installs the failure reports, applies the stored language, theme
// and prose font before anything renders, and mounts the crash guard, the
// language provider and the application root into #root.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./index.css";
import { AppRoot } from "./frame/AppRoot";
import { CrashGuard } from "./shared/CrashGuard";
import { applyLang, LanguageProvider } from "./shared/language";
import { prefs } from "./shared/prefs";
import { installFailureReports } from "./shared/report";
import { applySerif, applyTheme } from "./shared/theme";

applyLang(prefs.uiLang());
applyTheme(prefs.themeMode());
applySerif(prefs.serifProse());
installFailureReports(window);

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <CrashGuard>
      <LanguageProvider>
        <AppRoot />
      </LanguageProvider>
    </CrashGuard>
  </StrictMode>,
);
