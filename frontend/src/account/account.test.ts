// The sign-in, account and update rules: where a sign-in goes before its
// gateway is saved, what is refused before any request, the lawyer's card,
// when an update check opens the dialog, the installation's failure events
// and the guide's first-run rule.
import { describe, expect, it } from "vitest";
import { cardForm, codeAccepted, emailAccepted, gatewayFieldFromStatus, gatewayOverride, gatewaySavedText, gatewaySaveValue } from "./accountLogic";
import { firstRunAction } from "./accountLogic";
import { barWidth, formatInstallerSize, onOtaEvent, openAfterCheck, signingPlatform, versions } from "./updateLogic";

describe("the gateway a sign-in goes to", () => {
  it.each([
    ["blank", "   ", null],
    ["auto", "auto", null],
    ["AUTO in capitals", " AUTO ", null],
    ["a typed address, trimmed", " https://gw.example.com ", "https://gw.example.com"],
    ["a loopback tunnel", "http://127.0.0.1:8787", "http://127.0.0.1:8787"],
  ])("%s", (_name, field, want) => expect(gatewayOverride(field)).toBe(want));

  it.each([
    ["an empty field saves auto", "  ", "auto"],
    ["an address saves trimmed", " https://gw.example.com/ ", "https://gw.example.com/"],
  ])("%s", (_name, field, want) => expect(gatewaySaveValue(field)).toBe(want));

  it.each([
    ["a manual gateway shows its address", { gateway_mode: "manual", api_base_url: "https://gw.example.com" }, "https://gw.example.com"],
    ["the automatic gateway shows auto", { gateway_mode: "auto", api_base_url: "https://api.kestrelmound.com" }, "auto"],
    ["a manual mode without an address shows auto", { gateway_mode: "manual", api_base_url: "" }, "auto"],
    ["no status shows auto", null, "auto"],
  ])("opening: %s", (_name, status, want) => expect(gatewayFieldFromStatus(status)).toBe(want));

  it("names the region of an automatic gateway and the address of a manual one", () => {
    expect(gatewaySavedText({ gateway_mode: "auto", gateway_region_label: "海外 Cloudflare", api_base_url: "x" })[0]).toContain("海外 Cloudflare");
    expect(gatewaySavedText({ gateway_mode: "manual", gateway_region_label: "", api_base_url: "https://gw" })[1]).toBe("Gateway set manually to: https://gw");
  });
});

describe("what is refused before a request", () => {
  it.each([
    ["", false], ["   ", false], ["lawyer.example.com", false], [" a@b ", true],
  ])("the e-mail %j", (email, ok) => expect(emailAccepted(email)).toBe(ok));

  // The guide wants four characters; the account window any code that is not blank.
  it.each([
    ["123", 4, false], [" 1234 ", 4, true], ["   ", 1, false], ["1", 1, true],
  ])("the code %j with a minimum of %i", (code, min, ok) => expect(codeAccepted(code, min)).toBe(ok));
});

describe("the lawyer's card", () => {
  it("shows and saves 律师 for a stored card without a title, and every missing text as empty", () => {
    expect(cardForm({ lawyer_name: "张三", lawyer_title: "" })).toEqual({
      law_firm_cn: "", law_firm_en: "", law_firm_address: "", law_firm_phone: "", lawyer_name: "张三", lawyer_title: "律师", lawyer_license_no: "", lawyer_phone: "",
    });
    expect(cardForm(null).lawyer_title).toBe("律师");
    expect(cardForm({ lawyer_title: "律师助理" }).lawyer_title).toBe("律师助理");
  });
});

describe("when a check opens the update dialog", () => {
  const offer = (latest: string, force = false) => ({ update_available: true, manifest: {} as never, force_update: force, latest_version: latest });
  it.each([
    ["the start-up check, any update", offer("0.7.0"), "startup", null, true, "0.7.0"],
    ["a periodic check, a new version", offer("0.7.0"), "periodic", "0.6.9", true, "0.7.0"],
    ["a periodic check, the version already announced", offer("0.7.0"), "periodic", "0.7.0", false, "0.7.0"],
    ["a forced update, whatever the reason", offer("0.7.0", true), "periodic", "0.7.0", true, "0.7.0"],
    ["a manual check of an unforced update leaves the dialog as the caller opened it", offer("0.7.0"), "manual", null, false, null],
    ["no manifest", { ...offer("0.7.0"), manifest: null }, "startup", null, false, null],
    ["nothing available", { ...offer("0.7.0"), update_available: false }, "startup", null, false, null],
  ] as const)("%s", (_name, info, reason, last, open, announce) => {
    expect(openAfterCheck(info, reason, last)).toEqual({ open, announce });
  });

  it.each([
    [0, ""], [null, ""], [1536, "2 KB"], [1048576, "1.0 MB"], [52428800 + 104858, "50.1 MB"],
  ])("the installer size of %j bytes reads %j", (bytes, want) => expect(formatInstallerSize(bytes)).toBe(want));

  it("takes the current version as the latest when none is named", () => {
    expect(versions({ current_version: "", latest_version: null }, "0.6.6")).toEqual({ current: "0.6.6", latest: "0.6.6" });
  });

  it.each([
    ["a failure with its error", { stage: "failed", error: "签名不符", message: "m" }, true, "签名不符"],
    ["a failure with only a message", { stage: "failed", error: null, message: "下载中断" }, true, "下载中断"],
    ["a failure with neither", { stage: "failed", error: null, message: "" }, true, null],
    ["progress", { stage: "downloading", error: null, message: "m" }, false, undefined],
  ] as const)("an ota-progress event: %s", (_name, e, failed, error) => {
    const r = onOtaEvent({ downloaded_bytes: 0, total_bytes: 0, percent: 10, ...e });
    expect(r.failed).toBe(failed);
    if (r.failed) expect(r.error).toBe(error);
  });

  it.each([[-5, 2, 2], [50.4, 2, 50.4], [250, 4, 100], [Number.NaN, 4, 4]])("a bar of %d%% (at least %d) is %d wide", (p, min, want) => expect(barWidth(p, min)).toBe(want));

  it.each([
    ["Win32", "", "windows"], ["", "Mozilla/5.0 (Windows NT 10.0)", "windows"], ["MacIntel", "", "mac"], ["Linux x86_64", "Mozilla/5.0 (X11; Linux x86_64)", "other"],
  ])("the signature texts for platform %j speak of %s", (platform, ua, want) => expect(signingPlatform(platform, ua)).toBe(want));
});

describe("the guide's first-run rule", () => {
  it.each([
    ["completed before", true, false, 0, "none"],
    ["signed in with cases", false, true, 2, "mark_completed"],
    ["signed in without cases", false, true, 0, "show"],
    ["signed out with cases", false, false, 3, "show"],
  ] as const)("%s", (_name, completed, signedIn, cases, want) => expect(firstRunAction(completed, signedIn, cases)).toBe(want));
});
