// A page element for one component test (jsdom): components render into it
// inside the language provider, and `unmount` takes them and it away again.
import { act, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { LanguageProvider } from "./language";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export type TestPage = ReturnType<typeof testPage>;

export function testPage() {
  const host = document.createElement("div");
  document.body.appendChild(host);
  const root = createRoot(host);
  const wrap = (ui: ReactNode) => <LanguageProvider>{ui}</LanguageProvider>;
  return {
    host,
    /** Renders `ui`, waiting for what the render starts. */
    render: (ui: ReactNode) => act(async () => root.render(wrap(ui))),
    /** Renders `ui` at once; what it starts settles later. */
    renderNow: (ui: ReactNode) => act(() => root.render(wrap(ui))),
    unmount: () => {
      act(() => root.unmount());
      host.remove();
    },
  };
}
