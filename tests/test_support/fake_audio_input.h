// A microphone the test drives: the devices it lists, the configuration it
// reports, failures at each step, and generated samples it plays through the
// stream's callback on its own thread once the stream is started. Shared by
// the live session tests and benchmarks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_input.h"

namespace km::test {

class FakeAudioInput final : public platform::AudioInput {
 public:
  std::vector<platform::AudioInputDevice> devices;
  std::optional<platform::AudioInputDevice> default_device;
  bool list_fails = false;
  platform::AudioInputConfig config{48000, 2, platform::SampleFormat::kI16};
  std::optional<std::string> config_error;
  std::optional<std::string> build_error;
  std::optional<std::string> start_error;
  // start() returns only after this long (a microphone that does not answer).
  std::chrono::milliseconds start_delay{0};
  // Played after the start, `buffer_frames` frames per callback, in the
  // configuration's format (I16 or F32).
  std::vector<std::int16_t> i16;
  std::vector<float> f32;
  std::size_t buffer_frames = 480;
  // Pause between callbacks (zero: as fast as the callback returns).
  std::chrono::microseconds pace{0};
  // While true, a started stream waits before it plays (the test queues
  // something ahead of the audio first).
  std::atomic<bool> hold{false};
  // While set, opening a stream blocks until release_open() (a driver that
  // never returns from the open).
  bool block_open = false;
  std::atomic<int> opens_waiting{0};
  // While set, closing a stream blocks until release_close() (a driver whose
  // stream never stops).
  bool block_close = false;
  std::atomic<int> closes_waiting{0};
  void release_close() {
    {
      std::lock_guard l(open_mu_);
      block_close = false;
    }
    open_cv_.notify_all();
  }
  void release_open() {
    {
      std::lock_guard l(open_mu_);
      block_open = false;
    }
    open_cv_.notify_all();
  }

  std::atomic<int> streams_built{0};
  std::atomic<int> streams_alive{0};
  std::atomic<bool> played_all{false};
  std::string last_device;

  // Two devices, "Z mic" the default, "A mic" the other.
  static std::shared_ptr<FakeAudioInput> with_default(std::string name = "Fake Mic") {
    auto a = std::make_shared<FakeAudioInput>();
    a->devices.push_back({name, 0});
    a->default_device = a->devices.front();
    return a;
  }

  Result<std::vector<platform::AudioInputDevice>> input_devices() override {
    if (list_fails) return fail("cannot list");
    return devices;
  }
  std::optional<platform::AudioInputDevice> default_input_device() override { return default_device; }
  Result<platform::AudioInputConfig> default_input_config(const platform::AudioInputDevice&) override {
    if (config_error) return fail(*config_error);
    return config;
  }
  Result<std::unique_ptr<platform::AudioInputStream>> build_input_stream(
      const platform::AudioInputDevice& device, const platform::AudioInputConfig& cfg,
      platform::AudioStreamCallbacks callbacks) override {
    {
      std::unique_lock l(open_mu_);
      ++opens_waiting;
      open_cv_.wait(l, [&] { return !block_open; });
      --opens_waiting;
    }
    if (build_error) return fail(*build_error);
    last_device = device.name.value_or("");
    ++streams_built;
    return std::unique_ptr<platform::AudioInputStream>(new Stream(*this, cfg, std::move(callbacks)));
  }

 private:
  std::mutex open_mu_;
  std::condition_variable open_cv_;

  class Stream final : public platform::AudioInputStream {
   public:
    Stream(FakeAudioInput& owner, platform::AudioInputConfig cfg, platform::AudioStreamCallbacks cb)
        : owner_(owner), cfg_(cfg), cb_(std::move(cb)) {
      ++owner_.streams_alive;
    }
    ~Stream() override {
      {
        std::unique_lock l(owner_.open_mu_);
        ++owner_.closes_waiting;
        owner_.open_cv_.wait(l, [&] { return !owner_.block_close; });
        --owner_.closes_waiting;
      }
      {
        std::lock_guard l(mu_);
        stop_ = true;
      }
      cv_.notify_all();
      if (player_.joinable()) player_.join();
      --owner_.streams_alive;
    }
    Result<void> start() override {
      if (owner_.start_delay.count() > 0) std::this_thread::sleep_for(owner_.start_delay);
      if (owner_.start_error) return fail(*owner_.start_error);
      player_ = std::thread([this] { play(); });
      return {};
    }

   private:
    bool stopping() {
      std::lock_guard l(mu_);
      return stop_;
    }
    void play() {
      const std::size_t ch = std::max<std::size_t>(1, cfg_.channels);
      const std::size_t step = owner_.buffer_frames * ch;
      const bool f = cfg_.format == platform::SampleFormat::kF32;
      const std::size_t total = f ? owner_.f32.size() : owner_.i16.size();
      while (owner_.hold.load() && !stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (std::size_t at = 0; at < total && !stopping(); at += step) {
        const std::size_t n = std::min(step, total - at);
        platform::AudioBuffer b{cfg_.format, f ? static_cast<const void*>(owner_.f32.data() + at)
                                               : static_cast<const void*>(owner_.i16.data() + at),
                                n};
        cb_.on_data(b);
        if (owner_.pace.count() > 0) std::this_thread::sleep_for(owner_.pace);
      }
      owner_.played_all = true;
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return stop_; });
    }

    FakeAudioInput& owner_;
    platform::AudioInputConfig cfg_;
    platform::AudioStreamCallbacks cb_;
    std::thread player_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
  };
};

}  // namespace km::test
