// The one event sink: how back-end work reports to the front end.
// Job runners, the chat, court mode and the settings commands emit named
// events ("import-progress", "chat-event", …) with a JSON record payload; the
// shell's sink broadcasts them to the page, tests use the recording sink.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace km {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Delivers one event; must be callable from any thread and never block long.
  virtual void emit(std::string_view name, const OrderedJson& payload) = 0;
};

// Drops every event (start-up before the shell exists, tools without a page).
class NullEventSink final : public EventSink {
 public:
  void emit(std::string_view, const OrderedJson&) override {}
};

// Keeps every event in order, for tests.
class RecordingEventSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    OrderedJson payload;
  };
  void emit(std::string_view name, const OrderedJson& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload});
  }
  // Returns a copy of the events so far.
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace km
