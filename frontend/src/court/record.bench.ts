// A three-hour hearing: 5,000 utterances of three speakers, a tenth starred
// and some carrying a suggestion. The Markdown record is built at every
// autosave and the live-event rule runs for every new line. Run with
//   npx vitest bench --run src/court/record.bench.ts
// It prints the median cost of building the record (target: at most 20 ms)
// beside its floor measured in the same run (a bare join of 5,000
// preformatted lines), and the median cost of one new utterance appended to
// the 5,000 (target: at most 2 ms).
import { bench, describe } from "vitest";
import { applyLiveEvent, type LiveUtterance, type Transcript } from "./liveLogic";
import { buildRecord, initialTodos } from "./record";

const LINES = 5000;
const speakers = [
  { id: "spk_1", clusterIndex: 1, roleCategory: "judge", displayLabel: "审判人员" },
  { id: "spk_2", clusterIndex: 2, roleCategory: "our_side", displayLabel: "我方·张三" },
  { id: "spk_3", clusterIndex: 3, roleCategory: "unassigned", displayLabel: "声纹 #3" },
];
const utterances: LiveUtterance[] = Array.from({ length: LINES }, (_, i) => ({
  id: `utt_${i}`,
  speakerId: speakers[i % 3].id,
  offsetSec: i * 2,
  wallClock: "10:15:09",
  text: `关于第${i}笔转账，对方主张已于2024年3月5日归还借款本金伍万元并支付相应利息。`,
  starred: i % 10 === 0,
  responseSuggestion: i % 25 === 0 ? { text: "请当庭核对银行流水原件与回单编号。", basisRefs: [] } : null,
}));
const transcript: Transcript = { speakers, utterances, preview: false };
const preformatted = utterances.map((u) => `- **[+00:00 | ${u.wallClock}] 审判人员** ：${u.text}`);
const todos = initialTodos("court");
const ctx = { elapsedSec: 10800, nowMs: 0, timeOfDay: "13:15:09", random: () => 0.5 };
const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? 0;

const floorTimes: number[] = [];
const recordTimes: number[] = [];
const appendTimes: number[] = [];

describe("a hearing of 5,000 utterances", () => {
  bench(
    "floor: join of 5,000 preformatted lines",
    () => {
      const t0 = performance.now();
      preformatted.join("\n");
      floorTimes.push(performance.now() - t0);
    },
    { iterations: 100 },
  );
  bench(
    "the Markdown record",
    () => {
      const t0 = performance.now();
      buildRecord({ mode: "court", caseName: "张三诉李四借款纠纷", caseNumber: "（2026）京0105民初123号", now: "2026/12/14 13:15:09", elapsedSec: 10800, recordingPath: null, transcript, todos });
      recordTimes.push(performance.now() - t0);
    },
    {
      iterations: 100,
      teardown: () => {
        if (!recordTimes.length) return;
        const m = median(recordTimes);
        const floor = median(floorTimes);
        console.log(`court record: median ${m.toFixed(2)} ms for 5,000 lines (target ≤ 20 ms); floor ${floor.toFixed(2)} ms, ratio ${(m / Math.max(floor, 1e-3)).toFixed(1)}`);
      },
    },
  );
  bench(
    "one new utterance appended",
    () => {
      const t0 = performance.now();
      applyLiveEvent(transcript, { event: "utterance", utterance_id: "utt_new", speaker_id: "spk_2", text: "请法庭记明。" }, ctx);
      appendTimes.push(performance.now() - t0);
    },
    {
      iterations: 500,
      teardown: () => {
        if (!appendTimes.length) return;
        console.log(`court append: median ${(median(appendTimes) * 1000).toFixed(0)} µs per utterance into 5,000 (target ≤ 2000 µs)`);
      },
    },
  );
});
