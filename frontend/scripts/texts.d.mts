// Types of texts.mjs for the tests that use it.
export declare const FRONTEND_SRC: string;
export declare const LANGUAGE_NAMES: string[];
export declare const SIMPLIFIED_ONLY: string;
export interface TextTriple { place: string; zh: string; en: string; ja: string }
export declare function foreignText(text: string, lang: "en" | "ja"): string[];
export declare function collectTexts(srcDir?: string): TextTriple[];
export declare function faultyTexts(triples: TextTriple[]): (TextTriple & { reason: string })[];
