// A command host for the shell's tests: records each call and answers from a
// table, synchronously or later from a thread of its own.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/router/command_host.h"
#include "shell/page_bridge.h"

namespace km::shell::test {

class FakeCommandHost final : public lib::CommandHost {
 public:
  struct Call {
    std::string name;
    Json args;
  };
  ~FakeCommandHost() override {
    for (auto& t : threads_) t.join();
  }
  // "echo" answers its args, "fail" the error "案件不存在", "later" answers
  // {"late": true} from another thread; every other name "未知命令: {name}".
  void invoke(std::string_view name, const Json& args, lib::AnswerCallback done) override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(name), args});
    }
    if (name == "echo") return done(to_ordered(args));
    if (name == "fail") return done(fail("案件不存在"));
    if (name == "later") {
      std::lock_guard lock(mu_);
      threads_.emplace_back([done = std::move(done)] { done(OrderedJson{{"late", true}}); });
      return;
    }
    done(failf("未知命令: {}", name));
  }
  void handle_menu_event(std::string_view item_id) override {
    std::lock_guard lock(mu_);
    menu_events_.emplace_back(item_id);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> menu_events() const {
    std::lock_guard lock(mu_);
    return menu_events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::string> menu_events_;
  std::vector<std::thread> threads_;
};

class RecordingWindow final : public WindowControl {
 public:
  void set_title(const std::string& title) override { titles.push_back(title); }
  void set_menu_item(const std::string& id, const std::string& label, const std::string& menu, bool checked) override {
    menu_items.push_back(id + "|" + label + "|" + menu + (checked ? "|checked" : "|unchecked"));
  }
  std::vector<std::string> titles;
  std::vector<std::string> menu_items;
};

}  // namespace km::shell::test
