// The record side of a hearing or meeting: the session's stamp and file
// stems, the Markdown record built from the transcript (its texts are
// Chinese in every interface language: it is the lawyer's file), the lines
// handed to the Word minutes, the checklists, the layout preview's samples,
// and the saver that never lets two saves of one record overlap.
import { formatDuration } from "../shared/format";
import { safeCaseStem } from "../shared/fileNames";
import { lineLabel, lineRole, UNASSIGNED, type BasisRef, type LiveSpeaker, type LiveUtterance, type SessionMode, type Transcript } from "./liveLogic";

const two = (n: number) => String(n).padStart(2, "0");

/** The session stamp: 20261214_0930 for the local time the overlay opened. */
export function sessionStamp(d: Date): string {
  return `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}_${two(d.getHours())}${two(d.getMinutes())}`;
}

/** The start time as the minutes carry it: 2026-12-14 09:30. */
export function minutesTime(d: Date): string {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** The record's "now": year/month/day hour:minute:second on a 24-hour clock. */
export function recordNow(d: Date): string {
  return `${d.getFullYear()}/${d.getMonth() + 1}/${d.getDate()} ${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** The local time of day, 09:30:05. */
export function timeOfDay(d: Date): string {
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/**
 * The case name as a piece of a file name: characters no file name may hold
 * and control characters as underscores, cut like other exported names, no
 * leading dots and no trailing dots or spaces (which some file systems drop);
 * "案件" when nothing is left.
 */
export function stemCaseName(name: string | null | undefined): string {
  // eslint-disable-next-line no-control-regex
  const safe = safeCaseStem((name ?? "").replace(/[\u0000-\u001f\u007f]/g, "_"))
    .trim()
    .replace(/^\.+/, "")
    .replace(/[. ]+$/, "");
  return safe === "" ? "案件" : safe;
}

export interface SessionStems {
  record: string;
  minutes: string;
  recording: string;
}

/** The three stems of a session's files. */
export function sessionStems(mode: SessionMode, stamp: string, caseName: string | null | undefined): SessionStems {
  const name = stemCaseName(caseName);
  const noLeadingDot = (s: string) => s.replace(/^\.+/, "");
  return {
    record: noLeadingDot(`${mode === "meeting" ? "会谈记录" : "庭审记录"}_${stamp}_${name}`),
    minutes: noLeadingDot(`会谈笔录_${stamp}_${name}`),
    recording: noLeadingDot(`会谈录音_${stamp}_${name}`),
  };
}

export interface TodoItem {
  id: string;
  text: string;
  done: boolean;
}

/** The checklist shown on leaving (its texts are Chinese only). */
export function initialTodos(mode: SessionMode): TodoItem[] {
  return mode === "court"
    ? [
        { id: "todo_1", text: "签字前核对书记员庭审笔录是否完整记录关键陈述与自认事实", done: false },
        { id: "todo_2", text: "按当庭指定期限提交庭后书面代理意见及补充材料", done: false },
      ]
    : [
        { id: "todo_m1", text: "当场请委托人阅核 Word《会谈笔录》确认无误后签字并捺印", done: false },
        { id: "todo_m2", text: "根据本次会谈线索梳理需委托人补充提交的原件证据清单", done: false },
      ];
}

export interface RecordInput {
  mode: SessionMode;
  caseName: string;
  caseNumber: string | null | undefined;
  /** The record's time of writing (recordNow). */
  now: string;
  elapsedSec: number;
  recordingPath: string | null;
  transcript: Transcript;
  todos: readonly TodoItem[];
}

/** The last part of a path, either separator. */
export function fileNameOf(path: string): string {
  const parts = path.split(/[\\/]/);
  return parts[parts.length - 1] ?? path;
}

/** The Markdown record of the session as it stands. */
export function buildRecord(r: RecordInput): string {
  const meeting = r.mode === "meeting";
  const sugLabel = meeting ? "核实提示" : "回应建议";
  const t = r.transcript;
  // Labels by speaker once, not a search per line: a long hearing is rebuilt at every autosave.
  const labels = new Map(t.speakers.map((s) => [s.id, s.displayLabel]));
  const label = (u: LiveUtterance) => u.overrideLabel || labels.get(u.speakerId) || null;
  const out: string[] = [];
  out.push(meeting ? `# 《${r.caseName}》当事人会谈记录` : `# 《${r.caseName}》庭审记录与复盘`, "");
  out.push(`- **案号**：${r.caseNumber && r.caseNumber.trim() !== "" ? r.caseNumber : "未填写"}`);
  out.push(`- **记录时间**：${r.now}（时长 ${formatDuration(r.elapsedSec)}）`);
  if (meeting && r.recordingPath) out.push(`- **同步录音文件**：\`${fileNameOf(r.recordingPath)}\``);
  out.push("", meeting ? "## 一、 会谈重点核实摘录" : "## 一、 庭审笔录重点核对项", "");
  const notable = t.utterances.filter((u) => u.starred || u.responseSuggestion);
  if (notable.length === 0) {
    out.push(meeting ? "- [ ] 核对委托人陈述核心事实经过与待补充原件线索。" : "- [ ] 核对双方举证质证核心意见与争议焦点记录完整。");
  } else {
    for (const u of notable) {
      out.push(`- [ ] **[+${formatDuration(u.offsetSec)}] ${label(u) ?? "发言人"}**：${u.text}`);
      if (u.responseSuggestion) out.push(`  - ${sugLabel}：${u.responseSuggestion.text}`);
    }
  }
  out.push("", meeting ? "## 二、 会谈后续待办事项" : "## 二、 庭后待办事项", "");
  for (const td of r.todos) out.push(`- [${td.done ? "x" : " "}] ${td.text}`);
  out.push("", "## 三、 实时音字记录", "");
  if (t.utterances.length === 0) out.push("_（暂无记录条目）_");
  for (const u of t.utterances) {
    out.push(`- **[+${formatDuration(u.offsetSec)} | ${u.wallClock}] ${label(u) ?? "未定"}** ${u.starred ? "[重点] " : ""}：${u.text}`);
    if (u.responseSuggestion) out.push(`  - _${sugLabel}：${u.responseSuggestion.text}_`);
  }
  out.push("");
  return out.join("\n");
}

export interface MinutesLine {
  offset_sec: number;
  speaker_id: string;
  speaker_label: string;
  role_category: string;
  text: string;
  starred: boolean;
  lawyer_note: string;
}

/** The lines the Word minutes are written from; none while the transcript is the layout preview. */
export function minutesLines(t: Transcript): MinutesLine[] {
  if (t.preview) return [];
  return t.utterances.map((u) => ({
    offset_sec: u.offsetSec,
    speaker_id: u.speakerId,
    speaker_label: lineLabel(t, u) ?? "与会人",
    role_category: lineRole(t, u) || UNASSIGNED,
    text: u.text,
    starred: u.starred,
    lawyer_note: "",
  }));
}

// ---------------------------------------------------------------------------
// The layout preview.

export interface SampleDoc {
  doc_id: string;
  doc_title: string;
  page_count: number;
  exhibitTag: string | null;
}

const ref = (d: SampleDoc, pageNo: number): BasisRef => ({ docId: d.doc_id, docTitle: d.doc_title, pageNo, highlightTerm: null, ...(d.exhibitTag ? { exhibitTag: d.exhibitTag } : {}) });

/** Sample speakers and lines that show the layout before anyone spoke (texts Chinese only). */
export function previewTranscript(mode: SessionMode, docs: readonly SampleDoc[], elapsedSec: number, wallClock: string, tr: (zh: string, en: string, ja: string) => string): Transcript {
  const A = docs[0] ?? null;
  const B = docs[1] ?? A;
  const line = (id: string, speakerId: string, plus: number, text: string, extra: Partial<LiveUtterance> = {}): LiveUtterance => ({
    id, speakerId, offsetSec: elapsedSec + plus, wallClock, text, starred: false, responseSuggestion: null, ...extra,
  });
  if (mode === "meeting") {
    const speakers: LiveSpeaker[] = [
      { id: "spk_1", clusterIndex: 1, roleCategory: "our_side", displayLabel: tr("承办律师", "Counsel", "担当弁護士") },
      { id: "spk_2", clusterIndex: 2, roleCategory: UNASSIGNED, displayLabel: tr("声纹 #2", "Voice #2", "声紋 #2") },
    ];
    const utterances = [
      line("utt_demo_m1", "spk_1", 4, A ? `今天和您当面核实一下《${A.doc_title}》当时的签署背景与款项实际交付经过。` : "今天和您当面核实一下合同签署经过及争议款项的实际往来情况。"),
      line("utt_demo_m2", "spk_2", 18, B ? `当时在柜台签《${B.doc_title}》的时候，对方业务员口头承诺过宽限期，我手机微信里还有聊天记录。` : "当时签署协议时对方业务员口头承诺过三个月宽限期，我手机微信里还保留着当时的聊天记录。", {
        starred: true,
        responseSuggestion: { text: "请当场固定委托人手机微信原始聊天记录（核对微信号主体实名身份并录屏/截图提取入卷），核查是否与在卷书面条款冲突。", basisRefs: B ? [ref(B, 1)] : [] },
      }),
    ];
    return { speakers, utterances, preview: true };
  }
  const speakers: LiveSpeaker[] = [
    { id: "spk_1", clusterIndex: 1, roleCategory: "judge", displayLabel: tr("审判人员", "Judge", "裁判官") },
    { id: "spk_2", clusterIndex: 2, roleCategory: UNASSIGNED, displayLabel: tr("声纹 #2", "Voice #2", "声紋 #2") },
    { id: "spk_3", clusterIndex: 3, roleCategory: "our_side", displayLabel: tr("我方", "Our Side", "当方") },
  ];
  const basis: BasisRef[] = [];
  if (B) basis.push(ref(B, 1));
  if (A && B && A.doc_id !== B.doc_id) basis.push(ref(A, A.page_count > 1 ? 2 : 1));
  const utterances = [
    line("utt_demo_1", "spk_1", 4, A ? `请各方围绕《${A.doc_title}》的签署履行情况及争议款项发表质证意见。` : "请双方围绕本案核心证据与合同履行情况依次发表意见。"),
    line("utt_demo_2", "spk_2", 19, B ? `关于《${B.doc_title}》，我方认可前期收到过首笔款项，但主张后续变更条款从未达成书面合意。` : "我方认可前期确实收到过首笔款项，但主张双方从未就后续补充条款达成书面合意。", {
      responseSuggestion: { text: "建议当庭提请书记员记明对方认可「已收到首笔款项」的自认事实；同时出示在卷书面文件反驳其「未达成书面合意」之主张。", basisRefs: basis },
    }),
    line("utt_demo_3", "spk_3", 36, "请法庭记明对方当庭自认已收到首笔款项的事实；关于后续合意，请见在卷原件对应页。", { starred: true }),
  ];
  return { speakers, utterances, preview: true };
}

// ---------------------------------------------------------------------------
// Saving.

/**
 * Saves one session's record: a save asked for while another runs waits for
 * it (whose failure is its caller's), so saves never overlap and each one
 * sends the path the one before answered, and the record keeps one file.
 */
export class RecordSaver {
  savedPath: string | null = null;
  private running: Promise<unknown> | null = null;

  constructor(private readonly save: (existingPath: string | null, content: string) => Promise<string>) {}

  /** Saves the content `build` gives once it is this save's turn; answers the saved path. */
  saveNow(build: () => string): Promise<string> {
    return this.inTurn(async () => {
      const path = await this.save(this.savedPath, build());
      this.savedPath = path;
      return path;
    });
  }

  /** Runs `task` once the saves before it are done, and holds later saves until it ends. */
  inTurn<T>(task: () => Promise<T>): Promise<T> {
    const before = this.running;
    const run = (async () => {
      if (before) await before.catch(() => undefined);
      return task();
    })();
    this.running = run;
    void run.then(
      () => this.running === run && (this.running = null),
      () => this.running === run && (this.running = null),
    );
    return run;
  }

  /** Waits for a save in progress, if any (its failure is ignored). */
  idle(): Promise<void> {
    return (this.running ?? Promise.resolve()).then(
      () => undefined,
      () => undefined,
    );
  }

  /** Forgets the saved file (after it was discarded). */
  forget(): void {
    this.savedPath = null;
  }
}

/** Runs `action` once `delayMs` after the last poke; a poke restarts the wait. */
export class Debouncer {
  private timer: ReturnType<typeof setTimeout> | null = null;
  constructor(
    private readonly delayMs: number,
    private readonly action: () => void,
  ) {}

  poke(): void {
    this.cancel();
    this.timer = setTimeout(() => {
      this.timer = null;
      this.action();
    }, this.delayMs);
  }

  cancel(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  /** Runs a pending action now instead of after the delay. */
  flush(): void {
    if (this.timer === null) return;
    this.cancel();
    this.action();
  }
}

export const AUTOSAVE_MS = 2500;
