// The court and meeting overlay's rules: the live worker's events, roles and
// merges, hotwords, the Markdown record against its fixtures, file stems,
// saving and autosave, the exit request, and the evidence catalogue.
import courtRecord from "./fixtures/court_record.md?raw";
import meetingRecordEmpty from "./fixtures/meeting_record_empty.md?raw";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  addHotwords, applyLiveEvent, assignLine, assignSpeakerRole, EMPTY_TRANSCRIPT, mergeSpeakers, rolePalette, speakersNeedingRole, splitHotwords,
  type LiveUtterance, type Transcript, workerMessageAfter,
} from "./liveLogic";
import { buildRecord, Debouncer, initialTodos, minutesLines, previewTranscript, RecordSaver, sessionStems, stemCaseName } from "./record";
import { exhibitTag, exitRequestAction, filterCatalogue, pageList, requestedPage, sortCatalogue } from "./exhibits";

const tr = (zh: string) => zh;
const ctx = { elapsedSec: 0, nowMs: 1700000000000, timeOfDay: "09:30:00", random: () => 0.5 };
const run = (events: unknown[], from: Transcript = EMPTY_TRANSCRIPT, c = ctx) => events.reduce<Transcript>((t, e) => applyLiveEvent(t, e, c).transcript, from);
const utt = (extra: Record<string, unknown>) => ({ event: "utterance", text: "发言", ...extra });
const line = (id: string, speakerId: string, extra: Partial<LiveUtterance> = {}): LiveUtterance => ({ id, speakerId, offsetSec: 0, wallClock: "09:00:00", text: id, starred: false, responseSuggestion: null, ...extra });

describe("live events", () => {
  it.each([
    ["no speaker id gets spk_1", utt({ utterance_id: "u1" }), "spk_1", "声纹 #1"],
    ["spk_12 without a cluster index is voice 12", utt({ utterance_id: "u1", speaker_id: "spk_12" }), "spk_12", "声纹 #12"],
    ["a cluster index wins", utt({ utterance_id: "u1", speaker_id: "spk_x", cluster_index: 4 }), "spk_x", "声纹 #4"],
  ])("%s", (_n, e, id, label) => {
    const t = run([e]);
    expect(t.speakers).toEqual([{ id, clusterIndex: expect.any(Number), roleCategory: "unassigned", displayLabel: label }]);
    expect(t.utterances[0].speakerId).toBe(id);
  });

  it("an utterance: trimmed, a repeated id adds nothing, a blank text nothing, the offset from the overlay's clock", () => {
    const t = run([utt({ utterance_id: "u1", text: "  甲  ", offset_sec: 12.6 }), utt({ utterance_id: "u1", text: "again" }), utt({ utterance_id: "u2", text: "   " })]);
    expect(t.utterances.map((u) => [u.id, u.text, u.offsetSec, u.wallClock])).toEqual([["u1", "甲", 13, "09:30:00"]]);
    expect(run([utt({ text: "x", offset_sec: 5 })], EMPTY_TRANSCRIPT, { ...ctx, elapsedSec: 42 }).utterances[0]).toMatchObject({ offsetSec: 42, id: "utt_1700000000000_iiiii" });
  });

  it("the first real utterance replaces the layout preview's samples", () => {
    const preview = previewTranscript("court", [], 0, "09:00:00", tr);
    const t = run([utt({ utterance_id: "real", speaker_id: "spk_7" })], preview);
    expect(t.preview).toBe(false);
    expect(t.utterances.map((u) => u.id)).toEqual(["real"]);
    expect(t.speakers.map((s) => s.id)).toEqual(["spk_7"]);
  });

  const two: Transcript = { speakers: [{ id: "a", clusterIndex: 1, roleCategory: "unassigned", displayLabel: "声纹 #1" }, { id: "b", clusterIndex: 2, roleCategory: "judge", displayLabel: "审判人员" }], utterances: [line("1", "a"), line("2", "b"), line("3", "a")], preview: false };
  it.each([
    ["equal ids change nothing", { event: "speakers_merged", from_speaker_id: "a", into_speaker_id: "a" }, two],
    ["a missing id changes nothing", { event: "speakers_merged", from_speaker_id: "a" }, two],
    ["without a label the lines move and the second keeps its role", { event: "speakers_merged", from_speaker_id: "a", into_speaker_id: "b" }, { ...two, speakers: [two.speakers[1]], utterances: two.utterances.map((u) => ({ ...u, speakerId: "b" })) }],
    ["with a label the second takes label and role", { event: "speakers_merged", from_speaker_id: "a", into_speaker_id: "b", label: "我方", role_category: "our_side" }, { ...two, speakers: [{ ...two.speakers[1], roleCategory: "our_side", displayLabel: "我方" }], utterances: two.utterances.map((u) => ({ ...u, speakerId: "b" })) }],
  ])("speakers merged: %s", (_n, e, want) => expect(run([e], two)).toEqual(want));

  it("an enrichment corrects the text and keeps only references with a document", () => {
    const t = run([{ event: "utterance_enriched", utterance_id: "2", corrected_text: " 改正 ", response_suggestion: { text: "核对", basisRefs: [{ docId: "d1", pageNo: 0 }, { pageNo: 3 }, { docId: "d2", docTitle: "借条", pageNo: 4, exhibitTag: "原证1", highlightTerm: "伍万" }] } }, { event: "utterance_enriched", utterance_id: "nope", corrected_text: "x" }], two);
    expect(t.utterances[1].text).toBe("改正");
    expect(t.utterances[1].responseSuggestion).toEqual({ text: "核对", basisRefs: [{ docId: "d1", docTitle: "在卷证据", pageNo: 1, highlightTerm: null }, { docId: "d2", docTitle: "借条", pageNo: 4, exhibitTag: "原证1", highlightTerm: "伍万" }] });
    expect(t.utterances.filter((u) => u !== t.utterances[1])).toEqual(two.utterances.filter((_, i) => i !== 1));
  });

  it.each([
    [{ event: "ready" }, null],
    [{ event: "error", message: "麦克风不可用" }, "麦克风不可用"],
    [{ event: "error" }, undefined],
    [{ event: "whatever" }, undefined],
  ])("%j sets the worker message to %j", (e, want) => expect(applyLiveEvent(two, e, ctx).workerMessage).toBe(want));

  it("only a worker that ended on its own asks for the session to stop", () => {
    expect(applyLiveEvent(two, { event: "error", message: "本地语音工作进程已退出" }, ctx)).toMatchObject({ workerMessage: "本地语音工作进程已退出", stopSession: true });
    expect(applyLiveEvent(two, { event: "error", message: "本地语音引擎加载失败 (asr): x" }, ctx).stopSession).toBeUndefined();
  });

  it.each([
    ["本地语音引擎异常退出 (signal 11)", "本地语音工作进程已退出", "本地语音引擎异常退出 (signal 11)；本地语音工作进程已退出"],
    ["语音输入帧格式错误: bad frame magic", "本地语音工作进程已退出", "语音输入帧格式错误: bad frame magic；本地语音工作进程已退出"],
    // A notice is no cause; an exit shown already is not doubled; other messages replace.
    ["本地模型地址不是本机地址，已停用实时校对: x", "本地语音工作进程已退出", "本地语音工作进程已退出"],
    ["本地语音引擎异常退出 (signal 11)；本地语音工作进程已退出", "本地语音工作进程已退出", "本地语音引擎异常退出 (signal 11)；本地语音工作进程已退出"],
    [null, "本地语音工作进程已退出", "本地语音工作进程已退出"],
    ["本地语音引擎异常退出 (signal 11)", null, null],
  ])("over %j, %j shows %j", (shown, next, want) => expect(workerMessageAfter(shown, next)).toBe(want));
});

describe("roles", () => {
  const persons = [
    { name: "张三", is_our_client: true, person_role: "plaintiff" },
    { name: "李四", is_our_client: false, person_role: "defendant" },
    { name: "王五", is_our_client: false, person_role: "third_party" },
    { name: "法院", is_our_client: false, person_role: "court" },
  ];
  it("the court palette of a criminal case with two opposing persons", () => {
    expect(rolePalette("court", persons, "", "criminal", tr).map((c) => c.label)).toEqual(["审判人员", "公诉人", "我方·张三", "他方1·李四", "他方2·王五", "第三人/证人"]);
    expect(rolePalette("court", [], "", "civil", tr).map((c) => c.label)).toEqual(["审判人员", "我方", "对方", "第三人/证人"]);
  });
  it("the meeting palette with and without the lawyer's name", () => {
    expect(rolePalette("meeting", persons, " 王律师 ", "civil", tr).map((c) => c.label)).toEqual(["承办律师·王律师", "委托人·张三", "家属/随行", "其他与会人"]);
    expect(rolePalette("meeting", [], "", "civil", tr).map((c) => c.label)).toEqual(["承办律师", "委托人", "家属/随行", "其他与会人"]);
  });

  const ours = { roleCategory: "our_side", label: "我方" };
  it("giving a speaker a role another speaker holds leaves one speaker with all the lines", () => {
    const t: Transcript = { speakers: [{ id: "a", clusterIndex: 1, roleCategory: "unassigned", displayLabel: "声纹 #1" }, { id: "b", clusterIndex: 2, roleCategory: "our_side", displayLabel: "我方" }], utterances: [line("1", "a", { overrideRole: "judge", overrideLabel: "x" }), line("2", "a"), line("3", "b")], preview: false };
    const out = assignSpeakerRole(t, "a", ours);
    expect(out.transcript.speakers.map((s) => s.id)).toEqual(["b"]);
    expect(out.transcript.utterances.every((u) => u.speakerId === "b" && !u.overrideRole)).toBe(true);
    expect(out.call).toEqual({ speakerId: "a", roleCategory: "our_side", label: "我方" });
    expect(assignSpeakerRole(t, "a", { roleCategory: "judge", label: "审判人员" }).transcript.speakers[0]).toMatchObject({ id: "a", roleCategory: "judge", displayLabel: "审判人员" });
  });

  it("reassigning one line", () => {
    const solo: Transcript = { speakers: [{ id: "a", clusterIndex: 1, roleCategory: "unassigned", displayLabel: "声纹 #1" }], utterances: [line("1", "a")], preview: false };
    // The only line of an unassigned speaker, to a role nobody holds: the speaker is renamed.
    const renamed = assignLine(solo, "1", { kind: "role", choice: ours });
    expect(renamed.transcript.speakers[0]).toMatchObject({ roleCategory: "our_side", displayLabel: "我方" });
    expect(renamed.transcript.utterances[0].overrideRole).toBeUndefined();
    expect(renamed.call).toEqual({ utteranceId: "1", targetSpeakerId: "", roleCategory: "our_side", label: "我方" });
    // One of two lines: the line gets the role as its own.
    const pair: Transcript = { ...solo, utterances: [line("1", "a"), line("2", "a")] };
    const marked = assignLine(pair, "2", { kind: "role", choice: ours });
    expect(marked.transcript.utterances[1]).toMatchObject({ overrideRole: "our_side", overrideLabel: "我方" });
    expect(speakersNeedingRole(marked.transcript).map((s) => s.id)).toEqual(["a"]);
    // To another speaker: the line moves and its unassigned former speaker of one line goes.
    const withB: Transcript = { speakers: [...solo.speakers, { id: "b", clusterIndex: 2, roleCategory: "unassigned", displayLabel: "声纹 #2" }], utterances: [line("1", "a"), line("2", "b")], preview: false };
    const moved = assignLine(withB, "1", { kind: "speaker", speakerId: "b" });
    expect(moved.transcript.speakers.map((s) => s.id)).toEqual(["b"]);
    expect(moved.call).toEqual({ utteranceId: "1", targetSpeakerId: "b", roleCategory: "unassigned", label: "声纹 #2" });
  });

  it("merging a speaker moves every line and sends one reassignment each", () => {
    const t: Transcript = { speakers: [{ id: "a", clusterIndex: 1, roleCategory: "unassigned", displayLabel: "声纹 #1" }, { id: "b", clusterIndex: 2, roleCategory: "judge", displayLabel: "审判人员" }], utterances: [line("1", "a"), line("2", "a", { overrideRole: "x", overrideLabel: "y" })], preview: false };
    const out = mergeSpeakers(t, "a", "b");
    expect(out.transcript.speakers.map((s) => s.id)).toEqual(["b"]);
    expect(out.calls).toEqual([
      { utteranceId: "1", targetSpeakerId: "b", roleCategory: "judge", label: "审判人员" },
      { utteranceId: "2", targetSpeakerId: "b", roleCategory: "judge", label: "审判人员" },
    ]);
    expect(out.transcript.utterances[1].overrideRole).toBeUndefined();
  });
});

describe("hotwords", () => {
  it.each([
    ["张三，李四;张三", ["张三"], ["张三", "李四"]],
    ["ABC、abc\nDef；def", ["x"], ["x", "ABC", "Def"]],
    [`${"长".repeat(49)},短`, [], ["短"]],
    [" ,，; ", ["x"], null],
  ])("adding %j to %j", (input, custom, want) => expect(addHotwords(custom, input)).toEqual(want));
  it("keeps pieces of 48 characters", () => expect(splitHotwords("字".repeat(48))).toHaveLength(1));
});

describe("the Markdown record", () => {
  const fixture = (name: string) => (name === "court_record.md" ? courtRecord : meetingRecordEmpty);
  it("of a hearing with a starred line carrying a suggestion matches its fixture byte for byte", () => {
    const t: Transcript = {
      speakers: [
        { id: "spk_1", clusterIndex: 1, roleCategory: "judge", displayLabel: "审判人员" },
        { id: "spk_2", clusterIndex: 2, roleCategory: "unassigned", displayLabel: "声纹 #2" },
      ],
      utterances: [
        line("u1", "spk_1", { offsetSec: 4, wallClock: "09:13:10", text: "请双方围绕借条发表意见。" }),
        line("u2", "spk_2", { offsetSec: 30, wallClock: "09:13:36", text: "我方不认可。" }),
        line("u3", "spk_2", { offsetSec: 65, wallClock: "09:14:11", text: "对方已认可收到首笔款项。", starred: true, overrideRole: "our_side", overrideLabel: "我方", responseSuggestion: { text: "请书记员记明自认事实。", basisRefs: [] } }),
      ],
      preview: false,
    };
    const todos = initialTodos("court").map((td, i) => ({ ...td, done: i === 0 }));
    expect(buildRecord({ mode: "court", caseName: "张三诉李四借款纠纷", caseNumber: "（2026）京0105民初123号", now: "2026/12/14 10:15:09", elapsedSec: 3723, recordingPath: null, transcript: t, todos })).toBe(fixture("court_record.md"));
  });
  it("of a meeting without lines holds one open check item and names the recording", () => {
    const text = buildRecord({ mode: "meeting", caseName: "案件", caseNumber: "  ", now: "2026/1/5 08:00:00", elapsedSec: 0, recordingPath: "/cases/x/meeting_records/会谈录音_20260105_0800_案件.mp3", transcript: EMPTY_TRANSCRIPT, todos: initialTodos("meeting") });
    expect(text).toBe(fixture("meeting_record_empty.md"));
    expect(text.split("\n").filter((l) => l.startsWith("- [ ] 核对"))).toHaveLength(1);
  });
  it("hands the minutes every line with its label and role, none from the preview", () => {
    const t: Transcript = { speakers: [{ id: "s", clusterIndex: 1, roleCategory: "judge", displayLabel: "审判人员" }], utterances: [line("1", "s"), line("2", "gone", { starred: true })], preview: false };
    expect(minutesLines(t).map((l) => [l.speaker_label, l.role_category, l.starred, l.lawyer_note])).toEqual([["审判人员", "judge", false, ""], ["与会人", "unassigned", true, ""]]);
    expect(minutesLines(previewTranscript("meeting", [], 0, "09:00:00", tr))).toEqual([]);
  });
});

describe("file stems", () => {
  it.each([
    ["张三诉李四", "庭审记录_20261214_0930_张三诉李四"],
    ["", "庭审记录_20261214_0930_案件"],
    ["../../etc/passwd", "庭审记录_20261214_0930__.._etc_passwd"],
    ["..hidden", "庭审记录_20261214_0930_hidden"],
    ['a:b*c?"<>|\u0007 .', "庭审记录_20261214_0930_a_b_c______"],
    ["...", "庭审记录_20261214_0930_案件"],
  ])("the case name %j", (name, record) => expect(sessionStems("court", "20261214_0930", name).record).toBe(record));
  it("a meeting's three stems", () => {
    expect(sessionStems("meeting", "20261214_0930", "甲/乙")).toEqual({ record: "会谈记录_20261214_0930_甲_乙", minutes: "会谈笔录_20261214_0930_甲_乙", recording: "会谈录音_20261214_0930_甲_乙" });
    expect(stemCaseName("x".repeat(40))).toHaveLength(32);
  });
});

describe("saving", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("two changes 1 s apart produce one save 2.5 s after the second", () => {
    const saves: number[] = [];
    const d = new Debouncer(2500, () => saves.push(Date.now()));
    const start = Date.now();
    d.poke();
    vi.advanceTimersByTime(1000);
    d.poke();
    vi.advanceTimersByTime(2499);
    expect(saves).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(saves).toEqual([start + 3500]);
    vi.advanceTimersByTime(10000);
    expect(saves).toHaveLength(1);
  });

  it("a save asked for while another runs is sent after the first answered, with its path; a failure does not stop the next", async () => {
    const calls: { existing: string | null; content: string; resolve: (p: string) => void; reject: (e: unknown) => void }[] = [];
    const saver = new RecordSaver((existing, content) => new Promise((resolve, reject) => calls.push({ existing, content, resolve, reject })));
    let version = "v1";
    const first = saver.saveNow(() => version);
    version = "v2";
    const second = saver.saveNow(() => version);
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((c) => [c.existing, c.content])).toEqual([[null, "v1"]]);
    calls[0].resolve("/case/court_records/a.md");
    await first;
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((c) => [c.existing, c.content])).toEqual([[null, "v1"], ["/case/court_records/a.md", "v2"]]);
    calls[1].reject("磁盘已满");
    await expect(second).rejects.toBe("磁盘已满");
    const third = saver.saveNow(() => "v3");
    await vi.advanceTimersByTimeAsync(0);
    expect(calls[2].existing).toBe("/case/court_records/a.md");
    calls[2].resolve("/case/court_records/a.md");
    await expect(third).resolves.toBe("/case/court_records/a.md");
  });
});

describe("the exit request", () => {
  it.each([
    [{ hasLines: true, preview: false, recordingPath: null }, "dialog"],
    [{ hasLines: false, preview: false, recordingPath: null }, "leave"],
    [{ hasLines: true, preview: true, recordingPath: null }, "leave"],
    // An empty meeting keeps its recording: the lawyer decides in the dialog.
    [{ hasLines: false, preview: false, recordingPath: "/p/会谈录音.mp3" }, "dialog"],
    [{ hasLines: true, preview: true, recordingPath: "/p/会谈录音.mp3" }, "dialog"],
  ] as const)("%j", (s, want) => expect(exitRequestAction(s)).toBe(want));
});

describe("the evidence catalogue", () => {
  const doc = (doc_title: string, file_name: string | null, doc_type: string | null = null) => ({ doc_title, file_name, doc_type });
  it.each([
    [doc("借款合同", "原证3.pdf"), "原证3"],
    [doc("Ex. 12-A bank slip", null), "Ex. 12-A"],
    [doc("exhibit 4", null), "exhibit 4"],
    [doc("甲第十二号 收条", null), "甲第十二号"],
    [doc("借条", "借条.pdf"), null],
    [doc("EXHIBIT B", null), "EXHIBIT B"],
    [doc("附件", "Annex Ex. 3.pdf"), "Ex. 3"],
    [doc("附件", "annex.pdf"), null],
    [doc("展会合同", "Exhibition_contract.pdf"), null],
    [doc("Exhibit Alpha", null), null],
    [doc("Ex.pdf", null), null],
  ])("%j carries the tag %j", (d, tag) => expect(exhibitTag(d)).toBe(tag));

  it("lists tagged exhibits first, then by title", () => {
    const docs = [doc("借条", "a.pdf"), doc("借款合同", "原证3.pdf"), doc("安排", "b.pdf"), doc("被证1 回单", null)];
    expect(sortCatalogue(docs).map((d) => d.doc_title)).toEqual(["被证1 回单", "借款合同", "安排", "借条"]);
  });
  it("filters by title, file name or type in lower case", () => {
    const docs = [doc("借款合同", "a.pdf"), doc("收条", "合同附件.PDF"), doc("Bank", "b.xlsx", "CONTRACT"), doc("其他", "c.pdf")];
    expect(filterCatalogue(docs, " 合同 ").map((d) => d.doc_title)).toEqual(["借款合同", "收条"]);
    expect(filterCatalogue(docs, "Contract").map((d) => d.doc_title)).toEqual(["Bank"]);
  });
  it("asks for page 5 of a 5-page document when page 9 is selected; neighbours from the page list", () => {
    expect(requestedPage(9, 5)).toBe(5);
    expect(requestedPage(0, 5)).toBe(1);
    expect(pageList({ total_doc_pages: 5, page_numbers_in_doc: [1, 2, 3, 4, 5], seq_page_num: 5 }, 5, 9)).toEqual({ total: 5, list: [1, 2, 3, 4, 5], current: 5, prev: 4, next: null });
    expect(pageList(null, 3, 2)).toEqual({ total: 3, list: [1, 2, 3], current: 2, prev: 1, next: 3 });
  });
});
