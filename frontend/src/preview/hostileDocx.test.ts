// @vitest-environment jsdom
// A hostile Word original: an embedded HTML chunk carrying a script and a
// hyperlink to a javascript: target beside an ordinary https link. Rendered
// the way the preview renders it, nothing of the document can run.
import { renderAsync } from "docx-preview";
import JSZip from "jszip";
import { describe, expect, it } from "vitest";
import { DOCX_OPTIONS, sanitizeRenderedDocx } from "./native";

const W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"';
const REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

async function hostileDocx(): Promise<Uint8Array> {
  const zip = new JSZip();
  zip.file("[Content_Types].xml", `<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Default Extension="html" ContentType="text/html"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>`);
  zip.file("_rels/.rels", `<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="${REL}/officeDocument" Target="word/document.xml"/></Relationships>`);
  zip.file("word/_rels/document.xml.rels", `<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rIdJs" Type="${REL}/hyperlink" Target="javascript:alert(document.cookie)" TargetMode="External"/><Relationship Id="rIdOk" Type="${REL}/hyperlink" Target="https://example.org/law" TargetMode="External"/><Relationship Id="rIdChunk" Type="${REL}/aFChunk" Target="chunk.html"/></Relationships>`);
  zip.file("word/chunk.html", "<html><body><script>parent.__km_pwned = true</script>chunk</body></html>");
  zip.file("word/document.xml", `<?xml version="1.0" encoding="UTF-8"?><w:document ${W}><w:body>
<w:p><w:r><w:t>借款合同正文</w:t></w:r></w:p>
<w:p><w:hyperlink r:id="rIdJs"><w:r><w:t>点此查看</w:t></w:r></w:hyperlink></w:p>
<w:p><w:hyperlink r:id="rIdOk"><w:r><w:t>法条</w:t></w:r></w:hyperlink></w:p>
<w:p><w:hyperlink w:anchor="_Toc1"><w:r><w:t>目录</w:t></w:r></w:hyperlink></w:p>
<w:altChunk r:id="rIdChunk"/>
<w:sectPr><w:pgSz w:w="11906" w:h="16838"/></w:sectPr></w:body></w:document>`);
  return zip.generateAsync({ type: "uint8array" });
}

async function render(options: Partial<typeof DOCX_OPTIONS> | typeof DOCX_OPTIONS, sanitize: boolean): Promise<HTMLElement> {
  const body = document.createElement("div");
  const style = document.createElement("div");
  await renderAsync(await hostileDocx(), body, style, options);
  if (sanitize) sanitizeRenderedDocx(body);
  return body;
}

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
    const hrefs = [...body.querySelectorAll("[href]")].map((a) => a.getAttribute("href"));
    expect(hrefs).toContain("https://example.org/law");
    expect(hrefs).toContain("#_Toc1");
    expect(hrefs.filter((h) => !/^(https?:|mailto:|#)/iu.test(h ?? ""))).toEqual([]);
  });
});
