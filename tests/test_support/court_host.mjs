// What the court and meeting browser tests set up beside the program: the
// test acoustic pack, and a microphone ALSA feeds from spoken sentences.
import { execFileSync } from "node:child_process";
import { rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { repoRoot } from "./serve_host.mjs";

/** The acoustic pack: `given`, or the one scripts/setup.sh assembles (made
 * here when missing). Without the registry the pack cannot be had: the test
 * ends, failing under CI=true and saying so, passing elsewhere. */
export function courtTestPack(given, work) {
  const pack = given ?? join(repoRoot, "build-cache", "court_test_pack");
  try {
    execFileSync("bash", [join(repoRoot, "tests", "court", "make_test_pack.sh"), pack], { stdio: "inherit" });
  } catch (e) {
    console.log(`${process.env.CI === "true" ? "not ok" : "ok"} - the court test pack could not be assembled (npm registry unreachable?): ${e}`);
    rmSync(work, { recursive: true, force: true });
    process.exit(process.env.CI === "true" ? 1 : 0);
  }
  return pack;
}

/** ALSA's default device in `home`: silent playback, capture read at 16 kHz
 * mono from `sentences` spoken by espeak-ng with pauses between, the whole
 * `repeat` times (the file capture is not paced: the worker hears only part
 * of what the file holds). */
export function fileMicrophone(home, work, sentences, repeat = 3) {
  const speech = join(work, "speech.raw");
  execFileSync("/usr/bin/python3", ["-c", `
import audioop, subprocess, sys, wave, io
out = bytearray(b"\\0\\0" * 16000)
for s in sys.argv[3:]:
    wav = subprocess.run(["espeak-ng", "-v", "en-us", "-s", "130", "--stdout", s], check=True, capture_output=True).stdout
    w = wave.open(io.BytesIO(wav))
    pcm = w.readframes(w.getnframes())
    if w.getnchannels() == 2:
        pcm = audioop.tomono(pcm, 2, 0.5, 0.5)
    pcm, _ = audioop.ratecv(pcm, 2, 1, w.getframerate(), 16000, None)
    out += pcm + b"\\0\\0" * 24000
open(sys.argv[1], "wb").write(bytes(out) * int(sys.argv[2]))
`, speech, String(repeat), ...sentences]);
  writeFileSync(join(home, ".asoundrc"), `
pcm.kmfile { type file slave.pcm "kmnull" file "/dev/null" infile "${speech}" format "raw" }
pcm.kmnull { type null }
pcm.kmcapture { type plug slave { pcm "kmfile" rate 16000 channels 1 format S16_LE } }
pcm.!default { type asym playback.pcm "kmnull" capture.pcm "kmcapture" }
`);
}
