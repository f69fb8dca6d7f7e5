// Stand-ins for the Python side of an import, written into a test's vault:
// one fake engine (installed as all three runners) whose behaviour is read
// from the source file itself, so each queued file of a batch says what its
// engine does, and a fake `core` package whose ingest, extract and unpack-zip
// log their command lines and fail on request. A sink that records events
// and lets a test act on one as it is emitted (on the emitting thread).
//
//   km::test::install_fake_engines(vault);
//   km::test::install_fake_core(vault);
//   km::test::write_scenario(dir / "a.pdf", {{"exit", 4}, {"blocks", false}});
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/files.h"
#include "util/events.h"
#include "util/json.h"

namespace km::test {

// The fake engine. The source file (--input) is a JSON scenario:
//   lines:   printed in order; an object as one JSON line, a text as it is
//            (bytes given as \u00XX are written as those raw bytes), "PID"
//            prints {"event":"child_pid","page":<own pid>}, "GRANDCHILD"
//            starts /bin/sleep in the group and prints its pid as "grandchild"
//   stderr:  written to standard error
//   sleep:   seconds to sleep after the lines
//   blocks:  whether to write blocks.jsonl and qa_report.json (with the
//            source's SHA-256; default true)
//   blocks_text: the content of blocks.jsonl
//   signal / exit: how it ends (default exit 0)
// It records its argv, standard input and working folder in RUN/argv.json and
// appends its argv to <vault>/engine_runs.jsonl.
inline constexpr std::string_view kFakeEngineScript = R"PY(#!/usr/bin/python3
import hashlib, json, os, signal, subprocess, sys, time
args = sys.argv[1:]
def opt(name):
    return args[args.index(name) + 1] if name in args else None
src, out = opt('--input'), opt('--output')
config = sys.stdin.read()
with open(src, encoding='utf-8') as f:
    scenario = json.load(f)
os.makedirs(out, exist_ok=True)
with open(os.path.join(out, 'argv.json'), 'w', encoding='utf-8') as f:
    json.dump({'argv': args, 'stdin': config, 'cwd': os.getcwd()}, f, ensure_ascii=False)
with open('engine_runs.jsonl', 'a', encoding='utf-8') as f:
    f.write(json.dumps(args, ensure_ascii=False) + '\n')
blocks = os.path.join(out, 'blocks.jsonl')
if os.path.exists(blocks):
    os.remove(blocks)
for line in scenario.get('lines', []):
    if line == 'PID':
        line = {'event': 'child_pid', 'page': os.getpid()}
    elif line == 'GRANDCHILD':
        line = {'event': 'grandchild', 'page': subprocess.Popen(['/bin/sleep', '1000']).pid}
    if isinstance(line, str):
        sys.stdout.buffer.write(line.encode('latin-1') + b'\n')
    else:
        sys.stdout.buffer.write(json.dumps(line, ensure_ascii=False).encode('utf-8') + b'\n')
    sys.stdout.flush()
sys.stderr.write(scenario.get('stderr', ''))
sys.stderr.flush()
time.sleep(scenario.get('sleep', 0))
if scenario.get('blocks', True):
    with open(os.path.join(out, 'qa_report.json'), 'w', encoding='utf-8') as f:
        json.dump({'run_config': {'input': src},
                   'source_sha256': hashlib.sha256(open(src, 'rb').read()).hexdigest()}, f, ensure_ascii=False)
    with open(blocks, 'w', encoding='utf-8') as f:
        f.write(scenario.get('blocks_text', '{"record":"document"}\n'))
if scenario.get('signal'):
    os.kill(os.getpid(), scenario['signal'])
sys.exit(scenario.get('exit', 0))
)PY";

// The fake `core` package: `python -m core.cli` with the vault as working
// folder appends its argv to <vault>/core_calls.jsonl (started held, as the
// real tool is, only once "go" arrives on its input, and its environment's
// hold variable, if any, beside it in core_held.jsonl). ingest fails (exit 2,
// a padded Chinese text on standard error) when blocks.jsonl holds
// "INGEST_FAIL"; extract fails (exit 3) while <vault>/extract_fails exists;
// unpack-zip unpacks with zipfile and prints the tool's listing; a member
// named "skipped.json" is not unpacked but becomes the listing's `skipped`.
inline constexpr std::string_view kFakeCoreCli = R"PY(import hashlib, json, os, sys, zipfile
argv = sys.argv[1:]
held = os.environ.get('KM_CLI_HOLD_UNTIL_GO')
if held == '1' and sys.stdin.buffer.readline() != b'go\n':
    sys.exit(0)
with open('core_calls.jsonl', 'a', encoding='utf-8') as f:
    f.write(json.dumps(argv, ensure_ascii=False) + '\n')
with open('core_held.jsonl', 'a', encoding='utf-8') as f:
    f.write(json.dumps(held) + '\n')
def opt(name):
    return argv[argv.index(name) + 1] if name in argv else None
if 'ingest' in argv:
    with open(os.path.join(opt('--output-dir'), 'blocks.jsonl'), encoding='utf-8') as f:
        if 'INGEST_FAIL' in f.read():
            sys.stderr.write('  入库坏数据 \n')
            sys.exit(2)
elif 'extract' in argv:
    if os.path.exists('extract_fails'):
        sys.stderr.write('extract broke')
        sys.exit(3)
elif 'unpack-zip' in argv:
    staging = os.path.join(opt('--staging-dir'), 'z')
    os.makedirs(staging, exist_ok=True)
    files, skipped = [], []
    with zipfile.ZipFile(opt('--zip-path')) as z:
        for name in z.namelist():
            if name == 'skipped.json':
                skipped = json.loads(z.read(name))
                continue
            target = os.path.join(staging, name)
            with open(target, 'wb') as f:
                f.write(z.read(name))
            files.append({'path': target, 'file_name': name, 'size_bytes': os.path.getsize(target),
                          'sha256': hashlib.sha256(open(target, 'rb').read()).hexdigest(), 'zip_source': name})
    print(json.dumps({'files': files, 'skipped': skipped}))
)PY";

// Installs the fake engine as the scan, media and office runners of `vault`.
inline void install_fake_engines(const std::filesystem::path& vault) {
  for (const char* rel : {"engines/vlm-scan-transcription/scripts/runner.py",
                          "engines/media-transcription/scripts/media_runner.py",
                          "engines/office-parsing/scripts/office_runner.py"}) {
    write_file(vault / rel, kFakeEngineScript);
  }
}

// Installs the fake `core` package (beside a schema.sql already there).
inline void install_fake_core(const std::filesystem::path& vault) {
  write_file(vault / "core" / "__init__.py", "");
  write_file(vault / "core" / "cli.py", kFakeCoreCli);
}

// Writes a source file whose engine follows `scenario`.
inline void write_scenario(const std::filesystem::path& file, const Json& scenario) {
  write_file(file, dump_compact(scenario));
}

// Returns the JSON lines of a log file (argv arrays), in order.
inline std::vector<Json> json_lines(const std::filesystem::path& file) {
  std::vector<Json> out;
  if (!std::filesystem::exists(file)) return out;
  const std::string text = read_file(file);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) {
      if (auto v = parse_json(std::string_view(text).substr(start, end - start))) out.push_back(*v);
    }
    start = end + 1;
  }
  return out;
}

// Records every event and hands each to `on_event` first, on the thread that
// emits it (so a test can act at an exact point of a run).
class ReactingSink final : public EventSink {
 public:
  std::function<void(std::string_view name, const OrderedJson& payload)> on_event;

  void emit(std::string_view name, const OrderedJson& payload) override {
    if (on_event) on_event(name, payload);
    std::lock_guard lock(mu_);
    events_.push_back(to_free(payload));
  }
  // Returns the payloads so far, as free JSON.
  std::vector<Json> payloads() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Returns "stage/event" of each payload so far, in order.
  std::vector<std::string> steps() const {
    std::vector<std::string> out;
    for (const auto& p : payloads()) out.push_back(p["stage"].get<std::string>() + "/" + p["event"].get<std::string>());
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Json> events_;
};

}  // namespace km::test
