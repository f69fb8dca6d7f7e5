// The interface language: its normalisation, its application to the document
// and the window title, the module-level current language for code outside
// components, and the LanguageContext provider kept in step with the settings.
import { createContext, ReactNode, useCallback, useContext, useEffect, useMemo, useRef, useState } from "react";
import { setWindowTitle } from "../backend/host";
import { backend } from "./client";
import { getCurrentLang, pickText, setCurrentLang } from "./currentLang";
import { prefs, UiLang } from "./prefs";
import { docTypeLabel, pendingCategoryLabel, redactionCategoryLabel, sectionTitle, timelineEventTypeLabel } from "./vocab/evidence";

export { getCurrentLang, pickText };

export const UI_LANGUAGES: { id: UiLang; short: string; label: string; docLang: string }[] = [
  { id: "zh", short: "中", label: "简体中文", docLang: "zh-CN" },
  { id: "en", short: "EN", label: "English", docLang: "en" },
  { id: "ja", short: "日", label: "日本語", docLang: "ja" },
];

/** "en"/"en-*" → en; "ja"/"jp"/"ja-*" → ja; anything else → zh. */
export function normalizeLang(value: unknown): UiLang {
  const v = typeof value === "string" ? value.trim().toLowerCase() : "";
  if (v === "en" || v.startsWith("en-")) return "en";
  if (v === "ja" || v === "jp" || v.startsWith("ja-")) return "ja";
  return "zh";
}

/** The window and document title for a language. */
export function brandTitle(lang: string): string {
  if (lang === "en") return "kESTRELmOUND";
  if (lang === "ja") return "kESTRELmOUND / ケストレルマウンド";
  return "kESTRELmOUND / 隼丘";
}

/** Makes `lang` current: document language and title, and the window title (failure ignored). */
export function applyLang(lang: UiLang): void {
  setCurrentLang(lang);
  const row = UI_LANGUAGES.find((l) => l.id === lang) ?? UI_LANGUAGES[0];
  const title = brandTitle(lang);
  if (typeof document !== "undefined") {
    document.documentElement.lang = row.docLang;
    document.title = title;
  }
  if (typeof window !== "undefined" && window.__km_host__) {
    setWindowTitle(title).catch(() => undefined);
  }
}

/** Next language in menu order. */
export function nextLang(lang: UiLang): UiLang {
  return lang === "zh" ? "en" : lang === "en" ? "ja" : "zh";
}

/**
 * What to do once the settings answered at start: the language to adopt and
 * store (nothing was stored and the settings name another), or the language to
 * tell the back end (one was stored and the settings hold something else).
 */
export function reconcileStartLang(
  stored: boolean,
  current: UiLang,
  settingsUiLang: unknown,
): { adopt?: UiLang; tellBackend?: UiLang } {
  if (!stored) {
    const fromSettings = normalizeLang(settingsUiLang);
    return fromSettings !== current ? { adopt: fromSettings } : {};
  }
  return settingsUiLang !== current ? { tellBackend: current } : {};
}

export type Tr = (zh: string, en: string, ja: string) => string;

export interface LanguageValue {
  lang: UiLang;
  brandTitle: string;
  setLang: (value: unknown) => void;
  cycleLang: () => void;
  tr: Tr;
  /** The vocabulary labels most views need, bound to the current language. */
  docTypeLabel: (type: unknown) => string;
  sectionTitle: (key: unknown) => string;
  timelineEventTypeLabel: (type: unknown) => string;
  pendingCategoryLabel: (category: unknown) => string;
  redactionCategoryLabel: (category: unknown) => string;
}

function valueFor(lang: UiLang, setLang: (v: unknown) => void, cycleLang: () => void): LanguageValue {
  return {
    lang,
    brandTitle: brandTitle(lang),
    setLang,
    cycleLang,
    tr: (zh, en, ja) => pickText(lang, zh, en, ja),
    docTypeLabel: (t) => docTypeLabel(t, lang),
    sectionTitle: (k) => sectionTitle(k, lang),
    timelineEventTypeLabel: (t) => timelineEventTypeLabel(t, lang),
    pendingCategoryLabel: (c) => pendingCategoryLabel(c, lang),
    redactionCategoryLabel: (c) => redactionCategoryLabel(c, lang),
  };
}

const LanguageContext = createContext<LanguageValue | null>(null);

/** The provider around the application root; see the start rule in `reconcileStartLang`. */
export function LanguageProvider({ children }: { children: ReactNode }) {
  const [lang, setLangState] = useState<UiLang>(() => {
    const l = prefs.uiLang();
    applyLang(l);
    return l;
  });
  const langRef = useRef(lang);
  langRef.current = lang;

  useEffect(() => {
    applyLang(lang);
  }, [lang]);

  useEffect(() => {
    let cancelled = false;
    const stored = prefs.hasUiLang();
    backend
      .getSettings()
      .then((s) => {
        if (cancelled) return;
        const r = reconcileStartLang(stored, langRef.current, s?.ui_lang);
        if (r.adopt) {
          prefs.setUiLang(r.adopt);
          setLangState(r.adopt);
        }
        if (r.tellBackend) backend.updateSettings({ ui_lang: r.tellBackend }).catch(() => undefined);
      })
      .catch(() => undefined);
    return () => {
      cancelled = true;
    };
  }, []);

  const setLang = useCallback((value: unknown) => {
    const l = normalizeLang(value);
    applyLang(l);
    prefs.setUiLang(l);
    setLangState(l);
    backend.updateSettings({ ui_lang: l }).catch(() => undefined);
  }, []);
  const cycleLang = useCallback(() => setLang(nextLang(langRef.current)), [setLang]);
  const value = useMemo(() => valueFor(lang, setLang, cycleLang), [lang, setLang, cycleLang]);
  return <LanguageContext.Provider value={value}>{children}</LanguageContext.Provider>;
}

/** The language value; outside the provider it is bound to the module-level language. */
export function useLanguage(): LanguageValue {
  const v = useContext(LanguageContext);
  return (
    v ??
    valueFor(
      getCurrentLang(),
      (x) => applyLang(normalizeLang(x)),
      () => undefined,
    )
  );
}
