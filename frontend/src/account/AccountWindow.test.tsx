// @vitest-environment jsdom
// The lawyer's card in the account window follows the stored settings, but
// settings that arrive while the lawyer is typing (saved by another step)
// never wipe what was typed; a new opening shows the stored card again.
import { act } from "react";
import { afterEach, beforeEach, expect, it } from "vitest";
import type { SettingsView } from "../shared/records";
import { testPage, type TestPage } from "../shared/testPage";
import { AccountWindow } from "./AccountWindow";

let page: TestPage;
beforeEach(() => {
  localStorage.clear();
  localStorage.setItem("km_ui_lang_v1", "zh");
  page = testPage();
});
afterEach(() => page.unmount());

const settings = (name: string) => ({ lawyer_profile: { lawyer_name: name, lawyer_title: "律师" } }) as unknown as SettingsView;
const show = (open: boolean, s: SettingsView) =>
  page.render(<AccountWindow open={open} status={null} settings={s} onStatusChanged={() => undefined} onSettingsSaved={() => undefined} onClose={() => undefined} />);
const nameField = () => document.querySelector<HTMLInputElement>("#km-card-lawyer_name")!;

it("keeps what the lawyer typed when other settings arrive, and shows the stored card at the next opening", async () => {
  await show(true, settings("李律师"));
  await act(async () => document.querySelector<HTMLButtonElement>("[data-section='card']")!.click());
  expect(nameField().value).toBe("李律师");
  // New settings while the card is untouched: the card follows them.
  await show(true, settings("王律师"));
  expect(nameField().value).toBe("王律师");
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(nameField(), "张三");
    nameField().dispatchEvent(new Event("input", { bubbles: true }));
  });
  await show(true, settings("王律师（另一窗口）"));
  expect(nameField().value).toBe("张三");
  await show(false, settings("王律师（另一窗口）"));
  await show(true, settings("王律师（另一窗口）"));
  await act(async () => document.querySelector<HTMLButtonElement>("[data-section='card']")?.click());
  expect(nameField().value).toBe("王律师（另一窗口）");
});
