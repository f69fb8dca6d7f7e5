// The live session's costs: the worker's CPU per second of audio with the
// test engine pack (floor: 0.05 s per second, the measured prototype), the
// meeting recording's MP3 encoding of one minute beside bare LAME over the
// same samples (target: under 1% of a core), and the back end's downmix,
// resampling and queueing of one minute of 48 kHz stereo beside a plain
// int16-to-float conversion of the same samples (target: at most 50 µs per
// 100 ms of audio), and its resident memory over ten minutes of audio
// (target: growth of at most 2 MiB).
#include <lame/lame.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "court_audio/live_frames.h"
#include "court_audio/meeting_mp3.h"
#include "court_audio/mic_capture.h"
#include "figures.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using namespace km;

double cpu_seconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The resident set in KiB, from /proc/self/statm.
long resident_kib() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::vector<float> minute_of_tone() {
  std::vector<float> v(60 * 16000);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440.0 * i / 16000.0));
  return v;
}

void bench_mp3(const fs::path& dir) {
  const auto tone = minute_of_tone();
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  double t0 = cpu_seconds(RUSAGE_SELF);
  auto w = court_audio::MeetingMp3Writer::open(dir / "bench.mp3", counter);
  if (!w) {
    std::printf("mp3: %s\n", w.error().text.c_str());
    km::bench::report_failure("bench_court_live: MP3 encoding of one minute", w.error().text);
    return;
  }
  for (std::size_t at = 0; at < tone.size(); at += court_audio::kAudioFrameSamples) {
    (void)(*w)->encode(std::span<const float>(tone.data() + at, court_audio::kAudioFrameSamples));
  }
  auto total = (*w)->finish();
  w->reset();
  const double ours = cpu_seconds(RUSAGE_SELF) - t0;

  t0 = cpu_seconds(RUSAGE_SELF);
  lame_global_flags* l = lame_init();
  lame_set_num_channels(l, 1);
  lame_set_mode(l, MONO);
  lame_set_in_samplerate(l, 16000);
  lame_set_out_samplerate(l, 16000);
  lame_set_brate(l, 48);
  lame_init_params(l);
  std::vector<unsigned char> out(16384);
  std::size_t bare_bytes = 0;
  for (std::size_t at = 0; at < tone.size(); at += 1600) {
    int n = lame_encode_buffer_ieee_float(l, tone.data() + at, nullptr, 1600, out.data(), static_cast<int>(out.size()));
    bare_bytes += static_cast<std::size_t>(std::max(0, n));
  }
  bare_bytes += static_cast<std::size_t>(std::max(0, lame_encode_flush(l, out.data(), static_cast<int>(out.size()))));
  lame_close(l);
  const double bare = cpu_seconds(RUSAGE_SELF) - t0;
  std::printf("mp3, one minute of audio: ours %.3f s CPU (%.2f%% of a core), %llu bytes; bare LAME %.3f s, %zu bytes\n",
              ours, ours / 60.0 * 100.0, static_cast<unsigned long long>(total ? *total : 0), bare, bare_bytes);
  // Under 1% of a core: 0.6 s of CPU per minute.
  km::bench::report_figure({.figure = "bench_court_live: MP3 encoding of one minute beside bare LAME, CPU",
                            .unit = "s",
                            .product = ours,
                            .floor = bare,
                            .target_value = 0.6});
}

void bench_audio_path() {
  // One minute of 48 kHz stereo in 10 ms callbacks.
  std::vector<std::int16_t> buf(480 * 2);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::int16_t>((i * 37) % 20000 - 10000);
  auto [tx, rx] = court_audio::WorkerQueue::make(court_audio::kWorkerQueueCapacity);
  std::thread drain([rx = std::move(rx)]() mutable {
    while (auto m = rx.receive()) court_audio::wipe(m->samples);
  });
  auto paused = std::make_shared<std::atomic<bool>>(false);
  auto state = std::make_unique<court_audio::MicCallbackState>(48000, 2, paused, std::move(tx), std::nullopt,
                                                               court_audio::EmitFn{});
  const platform::AudioBuffer b{platform::SampleFormat::kI16, buf.data(), buf.size()};
  // CPU time of this thread: the machine may be busy with other work.
  const double t0 = thread_cpu_seconds();
  for (int i = 0; i < 6000; ++i) state->on_buffer(b);
  const double ours = thread_cpu_seconds() - t0;
  // Ten more minutes: the blocks are reused, so the resident memory stays flat.
  const long rss_before = resident_kib();
  for (int i = 0; i < 60000; ++i) state->on_buffer(b);
  const long rss_growth = resident_kib() - rss_before;
  state.reset();
  drain.join();
  std::printf("ten minutes of capture: resident memory grew by %ld KiB (target at most 2048)\n", rss_growth);
  km::bench::report_figure({.figure = "bench_court_live: resident memory growth over ten minutes of capture",
                            .unit = "KiB",
                            .product = static_cast<double>(rss_growth),
                            .target_value = 2048.0});

  std::vector<float> floats(buf.size());
  volatile float sink = 0;
  const double t1 = thread_cpu_seconds();
  for (int i = 0; i < 6000; ++i) {
    for (std::size_t k = 0; k < buf.size(); ++k) floats[k] = static_cast<float>(buf[k]) / 32768.0f;
    sink = sink + floats[i % floats.size()];
  }
  const double floor = thread_cpu_seconds() - t1;
  const double us_ours = ours * 1e6 / 600.0;
  const double us_floor = floor * 1e6 / 600.0;
  std::printf("audio path per 100 ms of 48 kHz stereo: ours %.2f µs (target ≤ 50); int16→float alone %.2f µs\n", us_ours,
              us_floor);
  km::bench::report_figure(
      {.figure = "bench_court_live: capture path per 100 ms of 48 kHz stereo beside int16-to-float alone",
       .unit = "us",
       .product = us_ours,
       .floor = us_floor,
       .target_value = 50.0});
}

void bench_worker(const fs::path& dir) {
  fs::path pack = std::getenv("KM_COURT_TEST_PACK") ? fs::path(std::getenv("KM_COURT_TEST_PACK"))
                                                     : fs::path(KM_SOURCE_ROOT) / "build-cache" / "court_test_pack";
  if (!fs::exists(pack / "engine.json")) {
    std::printf("worker: skipped, no test pack at %s (make setup)\n", pack.c_str());
    km::bench::report_failure("bench_court_live: worker CPU per second of audio", "no test pack at " + pack.string());
    return;
  }
  // Two espeak sentences with silences, at 22,050 Hz, through the back end's
  // own resampler into frames.
  std::vector<float> mono22(22050, 0.0f);
  for (const auto& [voice, text] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"-v", "en-us", "-p", "25"}, "the court will now hear the case of smith against jones"},
           {{"-v", "en-us+f3", "-p", "80"}, "the witness may step down"}}) {
    platform::Command cmd;
    cmd.program = "/usr/bin/espeak-ng";
    cmd.args = voice;
    cmd.args.insert(cmd.args.end(), {"-s", "140", "--stdout", text});
    auto out = platform::run(cmd);
    if (!out || !out->status.success()) {
      std::printf("worker: skipped, espeak-ng failed\n");
      km::bench::report_failure("bench_court_live: worker CPU per second of audio", "espeak-ng failed");
      return;
    }
    const std::string& wav = out->stdout_text;
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2) {
      const auto s = static_cast<std::int16_t>(static_cast<unsigned char>(wav[i]) | (static_cast<unsigned char>(wav[i + 1]) << 8));
      mono22.push_back(static_cast<float>(s) / 32768.0f);
    }
    mono22.insert(mono22.end(), 33075, 0.0f);
  }
  court_audio::Resampler16k r(22050);
  std::vector<float> mono16;
  for (std::size_t at = 0; at < mono22.size(); at += 441) {
    const std::size_t n = std::min<std::size_t>(441, mono22.size() - at);
    court_audio::resample_to_16k(r, std::span<const float>(mono22.data() + at, n), mono16);
  }
  std::string frames;
  std::size_t blocks = 0;
  for (std::size_t at = 0; at + court_audio::kAudioFrameSamples <= mono16.size(); at += court_audio::kAudioFrameSamples) {
    std::string payload;
    court_audio::append_f32_le(std::span<const float>(mono16.data() + at, court_audio::kAudioFrameSamples), payload);
    frames += court_audio::frame_header(court_audio::kFrameAudio, 6400) + payload;
    ++blocks;
  }
  frames += court_audio::frame_header(court_audio::kFrameEnd, 0);
  platform::Command cmd;
  cmd.program = "/usr/bin/python3";
  cmd.args = {(fs::path(KM_SOURCE_ROOT) / "resources/runtime/core/court_live_worker.py").string(), "--acoustic-dir",
              pack.string(), "--db-path", (dir / "none.db").string(), "--case-id", "c", "--session-mode", "court"};
  // The engine's loading (decoder and detector models) is paid once per
  // session: a run with no audio measures it, the difference is the audio's.
  double t0 = cpu_seconds(RUSAGE_CHILDREN);
  (void)platform::run(cmd, {.stdin_document = court_audio::frame_header(court_audio::kFrameEnd, 0)});
  const double startup = cpu_seconds(RUSAGE_CHILDREN) - t0;
  t0 = cpu_seconds(RUSAGE_CHILDREN);
  auto out = platform::run(cmd, {.stdin_document = frames});
  const double cpu = cpu_seconds(RUSAGE_CHILDREN) - t0;
  const double seconds = static_cast<double>(blocks) / 10.0;
  int utterances = 0;
  if (out) {
    for (std::size_t at = 0; (at = out->stdout_text.find("\"utterance\"", at)) != std::string::npos; ++at) ++utterances;
  }
  std::printf("worker with the test pack: %.3f s CPU for %.1f s of audio, %.3f s of it loading the engine: "
              "%.3f s per second of audio (floor 0.05, target at most 0.25), %d utterances\n",
              cpu, seconds, startup, (cpu - startup) / seconds, utterances);
  // The prototype's 0.05 s per second is a past measurement, not one of
  // this run: the absolute target only.
  km::bench::report_figure({.figure = "bench_court_live: worker CPU per second of audio with the test engine pack",
                            .unit = "s",
                            .product = (cpu - startup) / seconds,
                            .target_value = 0.25});
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("km-bench-live-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  bench_worker(dir);
  bench_mp3(dir);
  bench_audio_path();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
