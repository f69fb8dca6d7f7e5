// What the shared pieces put on the page: the error box's alert with its
// prefix and the back end's text as it came, and an icon button named by its
// label with the icon hidden from assistive technology.
import { Moon } from "lucide-react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { CountBadge } from "./Badge";
import { ErrorBox } from "./ErrorBox";
import { IconButton } from "./IconButton";

describe("ErrorBox", () => {
  it.each([
    ["a text", "删除失败：", "案件不存在: case_1", "删除失败：案件不存在: case_1"],
    ["an Error", "Save failed: ", new Error("disk full"), "Save failed: disk full"],
    ["markup in the text stays text", "保存失败：", "<b>x</b>", "保存失败：&lt;b&gt;x&lt;/b&gt;"],
  ])("shows %s after its prefix as an alert", (_n, prefix, error, want) => {
    const html = renderToStaticMarkup(<ErrorBox prefix={prefix} error={error} />);
    expect(html).toContain('role="alert"');
    expect(html.replace(/<[^>]+>/g, (t) => (t.startsWith("<div") || t === "</div>" ? "" : t))).toBe(want);
  });
  it("shows nothing without a failure", () => {
    expect(renderToStaticMarkup(<ErrorBox prefix="x：" error={null} />)).toBe("");
  });
});

describe("IconButton", () => {
  it("is named and titled by its label, says whether it is pressed, and hides its icon", () => {
    const html = renderToStaticMarkup(<IconButton icon={Moon} label="切换为曜石纯墨（深色模式）" pressed={false} />);
    expect(html).toMatch(/^<button type="button"[^>]* title="切换为曜石纯墨（深色模式）" aria-label="切换为曜石纯墨（深色模式）" aria-pressed="false"/);
    expect(html).toMatch(/<svg[^>]*aria-hidden="true"/);
  });
  it("leaves aria-pressed off a button that is not a toggle", () => {
    expect(renderToStaticMarkup(<IconButton icon={Moon} label="Account" />)).not.toContain("aria-pressed");
  });
});

describe("CountBadge", () => {
  it("writes counts above 99 as 99+", () => {
    expect(renderToStaticMarkup(<CountBadge count={120} tone="warn" label="120" />)).toContain(">99+<");
  });
});
