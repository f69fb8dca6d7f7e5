// @vitest-environment jsdom
// A hostile Word original: an embedded HTML chunk carrying a script and a
// hyperlink to a javascript: target beside an ordinary https link, and a font
// name that closes its style rule to restyle the page around the preview and
// fetch from outside. Rendered the way the preview renders it, nothing of the
// document can run, reach outside the preview or fetch; its older (VML)
// drawing keeps its picture.
import { renderAsync } from "docx-preview";
import JSZip from "jszip";
import { describe, expect, it } from "vitest";
import { DOCX_OPTIONS, sanitizeDocxCss, sanitizeDocxStyles, sanitizeRenderedDocx } from "./native";

// Older drawings are measured once laid out; the test page has no layout.
const svgProto = SVGElement.prototype as unknown as { getBBox?: () => { x: number; y: number; width: number; height: number } };
svgProto.getBBox ??= () => ({ x: 0, y: 0, width: 50, height: 50 });

const W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships" xmlns:v="urn:schemas-microsoft-com:vml"';
const PNG_B64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const HOSTILE_FONT = "x;}#outside{display:none!important}body{visibility:hidden!important}#km-app::before{content:'FAKE';background:url(https://evil.example/leak)}@import url(https://evil.example/a.css);.q{a:b";
const REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

async function hostileDocx(): Promise<Uint8Array> {
  const zip = new JSZip();
  zip.file("[Content_Types].xml", `<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="html" ContentType="text/html"/><Default Extension="png" ContentType="image/png"/><Override PartName="/word/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>`);
  zip.file("_rels/.rels", `<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="word/document.xml"/></Relationships>`);
  zip.file("word/_rels/document.xml.rels", `<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rIdJs" Type="${REL}/hyperlink" Target="javascript:alert(document.cookie)" TargetMode="External"/><Relationship Id="rIdOk" Type="${REL}/hyperlink" Target="https://example.org/law" TargetMode="External"/><Relationship Id="rIdChunk" Type="${REL}/aFChunk" Target="chunk.html"/><Relationship Id="rIdS" Type="${REL}/styles" Target="styles.xml"/><Relationship Id="rIdImg" Type="${REL}/image" Target="media/a.png"/></Relationships>`);
  zip.file("word/media/a.png", PNG_B64, { base64: true });
  zip.file("word/styles.xml", `<?xml version="1.0" encoding="UTF-8"?><w:styles ${W}><w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/><w:rPr><w:rFonts w:ascii="${HOSTILE_FONT}"/></w:rPr></w:style></w:styles>`);
  zip.file("word/chunk.html", "<html><body><script>parent.__km_pwned = true</script>chunk</body></html>");
  zip.file("word/document.xml", `<?xml version="1.0" encoding="UTF-8"?><w:document ${W}><w:body>
<w:p><w:r><w:t>借款合同正文</w:t></w:r></w:p>
<w:p><w:hyperlink r:id="rIdJs"><w:r><w:t>点此查看</w:t></w:r></w:hyperlink></w:p>
<w:p><w:hyperlink r:id="rIdOk"><w:r><w:t>法条</w:t></w:r></w:hyperlink></w:p>
<w:p><w:hyperlink w:anchor="_Toc1"><w:r><w:t>目录</w:t></w:r></w:hyperlink></w:p>
<w:p><w:r><w:pict><v:shape style="width:50pt;height:50pt"><v:imagedata r:id="rIdImg"/></v:shape></w:pict></w:r></w:p>
<w:altChunk r:id="rIdChunk"/>
<w:sectPr><w:pgSz w:w="11906" w:h="16838"/></w:sectPr></w:body></w:document>`);
  return zip.generateAsync({ type: "uint8array" });
}

async function render(options: Partial<typeof DOCX_OPTIONS> | typeof DOCX_OPTIONS, sanitize: boolean): Promise<HTMLElement> {
  return (await renderBoth(options, sanitize)).body;
}

async function renderBoth(options: Partial<typeof DOCX_OPTIONS> | typeof DOCX_OPTIONS, sanitize: boolean): Promise<{ body: HTMLElement; style: HTMLElement }> {
  const body = document.createElement("div");
  const style = document.createElement("div");
  await renderAsync(await hostileDocx(), body, style, options);
  if (sanitize) {
    sanitizeRenderedDocx(body);
    sanitizeDocxStyles(style);
  }
  return { body, style };
}

const cssOf = (el: ParentNode) => [...el.querySelectorAll("style")].map((s) => s.textContent ?? "").join("\n");

describe("a hostile Word original", () => {
  it("carries an HTML chunk and a javascript: link the renderer would show by default", async () => {
    const body = await render({ className: "km-docx" }, false);
    expect(body.querySelector("iframe")).not.toBeNull();
    expect([...body.querySelectorAll("a")].some((a) => (a.getAttribute("href") ?? "").startsWith("javascript:"))).toBe(true);
  });

  it("renders with no frame, no script and only the safe links", async () => {
    const body = await render(DOCX_OPTIONS, true);
    expect(body.textContent).toContain("借款合同正文");
    expect(body.querySelectorAll("section.km-docx").length).toBeGreaterThan(0);
    expect(body.querySelectorAll("iframe, script, object, embed")).toHaveLength(0);
    const hrefs = [...body.querySelectorAll("[href]:not(image)")].map((a) => a.getAttribute("href"));
    expect(hrefs).toContain("https://example.org/law");
    expect(hrefs).toContain("#_Toc1");
    expect(hrefs.filter((h) => !/^(https?:|mailto:|#)/iu.test(h ?? ""))).toEqual([]);
  });

  it("lays the pages out in the preview's shadow root, so the document's rules reach nothing outside it", async () => {
    const raw = await renderBoth(DOCX_OPTIONS, false);
    expect(cssOf(raw.style)).toContain("#outside{display:none");
    const { WordOriginalView } = await import("./WordOriginalView");
    const { createElement } = await import("react");
    const { createRoot } = await import("react-dom/client");
    const { act } = await import("react");
    const { LanguageProvider } = await import("../shared/language");
    const bytes = await hostileDocx();
    let bin = "";
    for (const b of bytes) bin += String.fromCharCode(b);
    document.body.innerHTML = '<div id="outside">outside</div><div id="mount"></div>';
    const before = document.querySelectorAll("style").length;
    const root = createRoot(document.getElementById("mount")!);
    (globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
    const payload = { file_name: "hostile.docx", docx_base64: btoa(bin) } as unknown as Parameters<typeof WordOriginalView>[0]["payload"];
    await act(async () => {
      root.render(createElement(LanguageProvider, null, createElement(WordOriginalView, { payload, pageNo: 1, totalPages: 1, zoom: 1, onOpenExternal: () => {} })));
    });
    const host = document.querySelector("#km-word-original .km-docx-host")!;
    for (let i = 0; i < 50 && !host.shadowRoot?.querySelector("section.km-docx"); i++) await act(() => new Promise((r) => setTimeout(r, 20)));
    const shadow = host.shadowRoot!;
    expect(shadow.textContent).toContain("借款合同正文");
    // Nothing of the document's sheet sits in the page itself.
    expect(document.querySelectorAll("style").length).toBe(before);
    expect([...document.styleSheets].map((s) => [...s.cssRules].map((r) => r.cssText).join("")).join("")).not.toContain("outside");
    expect(getComputedStyle(document.getElementById("outside")!).display).not.toBe("none");
    const css = cssOf(shadow);
    expect(css).toContain("#outside");
    expect(css).not.toMatch(/url\(\s*['"]?https?:/iu);
    expect(css).not.toMatch(/@import/iu);
    expect(shadow.querySelectorAll("iframe, script")).toHaveLength(0);
    await act(async () => root.unmount());
  });

  it("keeps the inline picture of an older drawing and refuses every other picture source", async () => {
    const raw = await render(DOCX_OPTIONS, false);
    expect([...raw.querySelectorAll("image")].some((i) => (i.getAttribute("href") ?? "").startsWith("data:image/png"))).toBe(true);
    const body = await render(DOCX_OPTIONS, true);
    const pics = [...body.querySelectorAll("image")].map((i) => i.getAttribute("href") ?? "");
    expect(pics.some((h) => h.startsWith("data:image/png;base64,"))).toBe(true);
    const svg = document.createElementNS("http://www.w3.org/2000/svg", "svg");
    const rows: [string, boolean][] = [
      ["data:image/png;base64,AAAA", true], ["data:image/jpeg;base64,AAAA", true], ["DATA:image/webp;base64,AA", true],
      ["data:image/svg+xml,<svg onload=x>", false], ["https://evil.example/p.png", false], ["javascript:x", false], ["data:text/html,x", false],
    ];
    for (const [href] of rows) {
      const img = document.createElementNS("http://www.w3.org/2000/svg", "image");
      img.setAttribute("href", href);
      svg.append(img);
    }
    const anchor = document.createElement("a");
    anchor.setAttribute("href", "data:image/png;base64,AAAA");
    svg.append(anchor);
    sanitizeRenderedDocx(svg);
    const kept = [...svg.querySelectorAll("image")].map((i) => i.getAttribute("href") !== null);
    expect(kept).toEqual(rows.map(([, want]) => want));
    expect(anchor.getAttribute("href")).toBeNull();
  });

  it("disables every way a style sheet fetches, escaped or not", () => {
    const rows: [string, RegExp | null][] = [
      ["a{background:url(https://evil.example/x)}", /url\(https/iu],
      ["a{background:URL( 'http://evil.example/x' )}", /url\(\s*'http/iu],
      ["a{background:\\75 rl(https://evil.example/x)}", /\burl\(https/iu],
      ["@import url(https://evil.example/a.css);a{b:c}", /@import/iu],
      ["@\\69mport 'https://evil.example/a.css';", /@import/iu],
      ["a{background:image-set('https://evil.example/x' 1x)}", /\bimage-set\(/iu],
      ["a{background:u/**/rl(https://evil.example/x)}", /url\(https/iu],
      ["a{--b:url(data:image/svg+xml,x)}", /url\(data:image\/svg/iu],
    ];
    for (const [css, bad] of rows) expect(sanitizeDocxCss(css), css).not.toMatch(bad!);
    expect(sanitizeDocxCss("a{--x:url(data:image/png;base64,AAAA)}")).toContain("url(data:image/png;base64,AAAA)");
  });
});
