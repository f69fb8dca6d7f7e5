// Platform wording: the file manager's name and the modifier key, by the
// platform the page runs on.

export type PagePlatform = "windows" | "mac" | "linux";

export function pagePlatform(ua: string = typeof navigator !== "undefined" ? navigator.userAgent : ""): PagePlatform {
  if (/Windows/i.test(ua)) return "windows";
  if (/Mac OS X|Macintosh/i.test(ua)) return "mac";
  return "linux";
}

/** "⌘" on a Mac, else "Ctrl". */
export function modKeyLabel(p: PagePlatform = pagePlatform()): string {
  return p === "mac" ? "⌘" : "Ctrl";
}

/** The shortcut of Ctrl/Command with `letter` as a tooltip shows it: "⌘B" on a Mac, "Ctrl+B" elsewhere. */
export function shortcutLabel(letter: string, p: PagePlatform = pagePlatform()): string {
  const key = letter.toUpperCase();
  return p === "mac" ? `⌘${key}` : `Ctrl+${key}`;
}

/**
 * The file manager's name in Chinese, English and Japanese, as it reads inside
 * a sentence ("Show in Finder", "Drag directly from the file manager"): Linux
 * has no one program's name, so it is the common noun with its article.
 */
export function fileManagerName(p: PagePlatform = pagePlatform()): [string, string, string] {
  if (p === "windows") return ["资源管理器", "Explorer", "エクスプローラー"];
  if (p === "mac") return ["访达", "Finder", "Finder"];
  return ["文件管理器", "the file manager", "ファイルマネージャー"];
}
