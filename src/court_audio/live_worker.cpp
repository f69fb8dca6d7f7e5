// Start and stop of the live session's worker, its threads and queues.
#include "court_audio/live_worker.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "court_audio/live_frames.h"
#include "court_audio/meeting_mp3.h"
#include "court_audio/mic_capture.h"
#include "platform/process.h"

namespace km::court_audio {

namespace fs = std::filesystem;

namespace {

// The worker process, its own lock taken only by the stop.
struct WorkerProcess {
  std::mutex mu;
  std::unique_ptr<platform::Child> child;
};

// Shared by the output reader and the stop.
struct ReaderFlags {
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> output_ended{false};
};

bool is_ascii_word(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  const auto ws = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Body of "km-court-stdin": writes each message as one frame, wiping every
// buffer that held audio; ends on Stop (after its end frame), on a closed
// queue or on a write error, and then closes the worker's input.
void live_worker_stdin_loop(WorkerQueue::Receiver rx, platform::StdinPipe pipe) {
  std::string buffer;
  buffer.reserve(kAudioFrameSamples * 4);
  while (auto msg = rx.receive()) {
    bool ok = true;
    bool stop = false;
    switch (msg->kind) {
      case LiveWorkerMessage::Kind::kAudio: {
        buffer.clear();
        append_f32_le(msg->samples, buffer);
        wipe(msg->samples);
        msg->samples.clear();
        ok = write_worker_frame(pipe, kFrameAudio, buffer).has_value();
        wipe(buffer);
        buffer.clear();
        break;
      }
      case LiveWorkerMessage::Kind::kFrame:
        ok = write_worker_frame(pipe, msg->type, msg->payload).has_value();
        wipe(msg->payload);
        break;
      case LiveWorkerMessage::Kind::kStop:
        (void)write_worker_frame(pipe, kFrameEnd, {});
        stop = true;
        break;
    }
    if (!ok || stop) break;
  }
  wipe(buffer);
  rx.close([](LiveWorkerMessage& m) {
    wipe(m.samples);
    wipe(m.payload);
  });
  pipe.close();
}

// Body of "km-court-stdout": every line that parses as JSON becomes a
// "court-live-event"; the end of the output without a stop is reported.
void live_worker_stdout_loop(platform::OutputPipe out, std::shared_ptr<EventSink> events,
                             std::shared_ptr<ReaderFlags> flags) {
  platform::LineReader reader(std::move(out), kMaxWorkerLineBytes);
  while (true) {
    auto line = reader.next_line();
    if (!line || !*line) break;
    const std::string_view text = trim(**line);
    if (text.empty()) continue;
    // A line that is not UTF-8 is refused by the parser like broken JSON and
    // skipped; the stream goes on.
    auto value = parse_json(text);
    if (!value) continue;
    try {
      if (events) events->emit("court-live-event", to_ordered(*value));
    } catch (...) {
    }
  }
  flags->output_ended.store(true);
  if (!flags->stop_requested.load() && events) {
    try {
      OrderedJson e = OrderedJson::object();
      e["event"] = "error";
      e["message"] = kWorkerExitedText;
      events->emit("court-live-event", e);
    } catch (...) {
    }
  }
}

// Kills and reaps the worker; never fails.
void kill_worker(WorkerProcess& w) {
  std::lock_guard l(w.mu);
  if (!w.child) return;
  w.child->kill();
  (void)w.child->wait();
}

// The running session's machinery.
class LiveRun final : public state::LiveWorker {
 public:
  std::promise<void> mic_stop;
  bool has_mic_stop = false;
  std::thread mic_thread;
  // Ready once the microphone thread's body has returned (its arguments,
  // with the queue ends, are gone by then).
  std::future<void> mic_done;
  std::thread mp3_thread;
  // An end of the MP3 queue kept only to shut it.
  BlockQueue::Sender blocks;
  std::shared_ptr<std::atomic<bool>> mic_ended = std::make_shared<std::atomic<bool>>(false);
  WorkerQueue::Sender worker_queue;
  std::shared_ptr<WorkerProcess> worker;
  std::shared_ptr<ReaderFlags> flags;
  bool stopped = false;

  ~LiveRun() override { stop(); }

  bool queue_frame(std::uint8_t type, std::string payload, std::chrono::milliseconds wait) override {
    if (!worker_queue) return false;
    LiveWorkerMessage msg{LiveWorkerMessage::Kind::kFrame, {}, type, std::move(payload)};
    const bool sent = worker_queue.send(msg, wait) == SendResult::kSent;
    if (!sent) wipe(msg.payload);
    return sent;
  }

  bool alive() const override { return !(flags && flags->output_ended.load()); }

  // A microphone that does not answer may keep its thread inside the
  // driver for good while the caller holds the session lock: wait a bounded
  // time, then let the thread end on its own (it holds only shared state,
  // its stop signal is already given or dropped, and the ended flag keeps
  // its callbacks quiet). False when it was left.
  bool end_mic_thread() {
    if (mic_ended) mic_ended->store(true);
    if (!mic_thread.joinable()) return true;
    if (mic_done.valid() && mic_done.wait_for(kMicAbandonWait) != std::future_status::ready) {
      mic_thread.detach();
      return false;
    }
    mic_thread.join();
    return true;
  }

  // The MP3 thread drains what is queued and finishes the file. The queue is
  // shut for every sender first, so a callback left inside the driver can
  // neither hold the file open nor add to it after the stop.
  void end_mp3_thread() {
    blocks.shut_all();
    blocks.reset();
    if (mp3_thread.joinable()) mp3_thread.join();
  }

  void stop() override {
    if (stopped) return;
    stopped = true;
    // Quiet the callbacks before anything else: no block or level reading
    // belongs to the session once its stop has begun.
    mic_ended->store(true);
    if (has_mic_stop) {
      try {
        mic_stop.set_value();
      } catch (...) {
      }
      has_mic_stop = false;
    }
    (void)end_mic_thread();
    end_mp3_thread();
    if (flags) flags->stop_requested.store(true);
    if (worker_queue) {
      LiveWorkerMessage end{LiveWorkerMessage::Kind::kStop, {}, 0, {}};
      (void)worker_queue.send(end, kStopSendWait);
      worker_queue.reset();
    }
    if (worker) {
      std::lock_guard l(worker->mu);
      if (worker->child) {
        const auto deadline = std::chrono::steady_clock::now() + kWorkerExitWait;
        while (true) {
          auto done = worker->child->try_wait();
          if (done && *done) break;
          if (std::chrono::steady_clock::now() >= deadline) {
            worker->child->kill();
            (void)worker->child->wait();
            break;
          }
          std::this_thread::sleep_for(kWorkerExitPoll);
        }
      }
    }
  }
};

std::optional<platform::AudioInputDevice> choose_device(platform::AudioInput& audio,
                                                        const std::optional<std::string>& choice) {
  std::string_view wanted = choice ? trim(*choice) : std::string_view{};
  if (!wanted.empty() && wanted != "default") {
    if (auto devices = audio.input_devices()) {
      for (const auto& d : *devices) {
        if (d.name && *d.name == wanted) return d;
      }
    }
  }
  return audio.default_input_device();
}

// Starts `f` on a thread named `name` (as tools like top show it).
template <class F>
Result<std::thread> start_thread(const char* name, F&& f) {
  try {
    return std::thread([name, f = std::forward<F>(f)]() mutable {
      (void)pthread_setname_np(pthread_self(), name);
      f();
    });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

}  // namespace

Result<state::CourtLiveSessionStatus> start_live_worker(state::CourtLiveSession& session,
                                                        const LiveStartRequest& req) {
  // 1–2. The mode, and no recording in court.
  const std::string_view mode_text = trim(req.session_mode);
  std::string mode;
  if (mode_text.empty() || is_ascii_word(mode_text, "court")) {
    mode = state::kCourtSessionMode;
  } else if (is_ascii_word(mode_text, "meeting")) {
    mode = state::kMeetingSessionMode;
  } else {
    return fail("不支持的语音工作台模式: " + req.session_mode);
  }
  if (mode == state::kCourtSessionMode && req.recording_path) {
    return fail("安全拦截：开庭模式严格维持 100% 纯内存零录音，禁止传入任何音频落盘路径！");
  }
  // 3. Never two workers.
  (void)state::stop_live_worker(session);

  // 4. The script.
  const fs::path script = req.vault_root / "core" / "court_live_worker.py";
  {
    std::error_code ec;
    if (!fs::is_regular_file(script, ec)) return fail("未找到本地开庭语音处理脚本: " + script.string());
  }
  // 5–7. The microphone and its format.
  std::shared_ptr<platform::AudioInput> audio = session.audio ? session.audio : platform::system_audio_input();
  auto device = choose_device(*audio, req.mic_choice);
  if (!device) return fail("未检测到可用麦克风输入设备，请检查系统声音输入设置或麦克风权限。");
  const std::string device_name = device->name.value_or(kDefaultMicName);
  auto config = audio->default_input_config(*device);
  if (!config) return fail("无法读取麦克风音频格式（请确认已授予麦克风权限）: " + config.error().text);

  // 8. The worker.
  platform::Command cmd;
  cmd.program = req.python_path;
  cmd.args = {script.string(), "--acoustic-dir", req.acoustic_dir.string(), "--db-path", req.db_path.string(),
              "--case-id", req.case_id, "--session-mode", mode};
  if (req.llm) {
    cmd.args.insert(cmd.args.end(), {"--llm-base-url", req.llm->base_url, "--llm-model", req.llm->model});
  }
  cmd.working_dir = req.vault_root;
  cmd.set_env("PYTHONUNBUFFERED", "1");
  cmd.set_env(platform::kPythonUtf8Var, "1");
  cmd.stdin_mode = platform::Stdio::kPipe;
  cmd.stdout_mode = platform::Stdio::kPipe;
  cmd.stderr_mode = platform::Stdio::kNull;
  auto child = platform::spawn(cmd);
  if (!child) return fail("启动本地语音声纹工作进程失败: " + child.error().text);
  auto worker = std::make_shared<WorkerProcess>();
  platform::StdinPipe stdin_pipe = (*child)->take_stdin();
  platform::OutputPipe stdout_pipe = (*child)->take_stdout();
  worker->child = std::move(*child);
  if (!stdin_pipe.is_open()) {
    kill_worker(*worker);
    return fail("无法打开语音进程输入管道");
  }
  if (!stdout_pipe.is_open()) {
    kill_worker(*worker);
    return fail("无法打开语音进程输出管道");
  }

  auto run = std::make_unique<LiveRun>();
  run->worker = worker;
  run->flags = std::make_shared<ReaderFlags>();

  // 9. The output reader.
  auto reader = start_thread("km-court-stdout", [out = std::move(stdout_pipe), events = req.events, flags = run->flags]() mutable {
    live_worker_stdout_loop(std::move(out), std::move(events), std::move(flags));
  });
  if (!reader) {
    stdin_pipe.close();
    kill_worker(*worker);
    return fail("创建语音事件监听线程失败: " + reader.error().text);
  }
  reader->detach();

  // 10. The queue and its writer.
  auto [tx, rx] = WorkerQueue::make(kWorkerQueueCapacity);
  auto writer = start_thread("km-court-stdin", [rx = std::move(rx), pipe = std::move(stdin_pipe)]() mutable {
    live_worker_stdin_loop(std::move(rx), std::move(pipe));
  });
  if (!writer) {
    run->flags->stop_requested.store(true);
    kill_worker(*worker);
    return fail("创建语音内存管道线程失败: " + writer.error().text);
  }
  writer->detach();
  run->worker_queue = std::move(tx);

  // 11–12. The byte counter and, for a recorded meeting, the MP3 thread.
  auto recorded = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::optional<BlockQueue::Sender> block_tx;
  // Undoes a start that fails from here on: the worker's end and the file.
  auto abandon = [&](const std::string& text) -> Result<state::CourtLiveSessionStatus> {
    (void)run->end_mic_thread();
    block_tx.reset();
    run->end_mp3_thread();
    if (req.recording_path) {
      std::error_code ec;
      fs::remove(*req.recording_path, ec);
    }
    run->flags->stop_requested.store(true);
    LiveWorkerMessage end{LiveWorkerMessage::Kind::kStop, {}, 0, {}};
    (void)run->worker_queue.send(end, kStopSendWait);
    run->worker_queue.reset();
    kill_worker(*worker);
    run->stopped = true;
    return fail(text);
  };
  if (mode == state::kMeetingSessionMode && req.recording_path) {
    auto writer_mp3 = MeetingMp3Writer::open(*req.recording_path, recorded);
    if (!writer_mp3) return abandon(writer_mp3.error().text);
    auto [btx, brx] = BlockQueue::make(kBlockQueueCapacity);
    run->blocks = btx;
    block_tx = std::move(btx);
    auto mp3 = start_thread("km-meeting-mp3", [w = std::move(*writer_mp3), brx = std::move(brx)]() mutable {
      meeting_mp3_loop(std::move(w), std::move(brx));
    });
    if (!mp3) return abandon("创建会谈 MP3 编码线程失败: " + mp3.error().text);
    run->mp3_thread = std::move(*mp3);
  }

  // 13. The microphone thread.
  auto paused = std::make_shared<std::atomic<bool>>(false);
  MicThreadArgs mic;
  mic.audio = audio;
  mic.device = *device;
  mic.config = *config;
  mic.paused = paused;
  mic.ended = run->mic_ended;
  mic.worker = run->worker_queue;
  mic.blocks = std::move(block_tx);
  block_tx.reset();
  if (auto sink = req.events) {
    mic.emit = [sink](std::string_view name, const OrderedJson& payload) { sink->emit(name, payload); };
  }
  mic.stop = run->mic_stop.get_future();
  run->has_mic_stop = true;
  std::future<Result<void>> ready = mic.ready.get_future();
  auto mic_done = std::make_shared<std::promise<void>>();
  run->mic_done = mic_done->get_future();
  auto mic_thread = start_thread("km-court-mic", [m = std::move(mic), mic_done]() mutable {
    court_mic_thread(std::move(m));
    mic_done->set_value();
  });
  if (!mic_thread) return abandon("启动麦克风采音线程失败: " + mic_thread.error().text);
  run->mic_thread = std::move(*mic_thread);

  // 14. Wait for the microphone.
  std::optional<std::string> mic_error;
  bool answered = false;
  if (ready.wait_for(req.mic_ready_wait) == std::future_status::ready) {
    try {
      Result<void> r = ready.get();
      answered = true;
      if (!r) mic_error = r.error().text;
    } catch (const std::future_error&) {
      // The thread ended without answering.
    }
  }
  if (!answered || mic_error) {
    try {
      run->mic_stop.set_value();
    } catch (...) {
    }
    run->has_mic_stop = false;
    return abandon(mic_error.value_or("等待麦克风硬件响应超时，请检查麦克风连接或系统权限。"));
  }

  session.worker = std::move(run);
  session.running = true;
  session.mic_paused = paused;
  session.recorded_bytes = recorded;
  session.device_name = device_name;
  session.llm_endpoint = req.llm ? std::optional<std::string>(req.llm->base_url) : std::nullopt;
  session.session_mode = mode;
  session.recording_wav_path = req.recording_path ? std::optional<std::string>(req.recording_path->string())
                                                  : std::nullopt;
  return state::live_session_status(session);
}

bool send_live_frame(state::CourtLiveSession& session, std::uint8_t type, std::string payload) {
  if (!session.worker) return false;
  return session.worker->queue_frame(type, std::move(payload), kControlSendWait);
}

std::vector<CourtInputDevice> list_court_input_devices_impl(platform::AudioInput& audio) {
  std::optional<std::string> default_name;
  if (auto d = audio.default_input_device()) default_name = d->name;
  std::vector<CourtInputDevice> out;
  if (auto devices = audio.input_devices()) {
    for (const auto& d : *devices) {
      if (!d.name) continue;
      out.push_back({*d.name, *d.name, default_name && !default_name->empty() && *default_name == *d.name});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const CourtInputDevice& a, const CourtInputDevice& b) {
    if (a.is_default != b.is_default) return a.is_default;
    return a.name < b.name;
  });
  return out;
}

}  // namespace km::court_audio
