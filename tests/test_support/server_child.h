// A local test server run as a child of the test: a Python script that
// prints the port it listens on as its first line and serves until its
// standard input closes, which the destructor does (killing it after 5 s).
//
//   km::test::ServerChild model("tests/jobs/fake_chat_model.py", {log.string()});
//   route.base_url = model.base_url();
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace km::test {

class ServerChild {
 public:
  // `script` relative to the source root, `args` after it.
  ServerChild(const std::string& script, const std::vector<std::string>& args) {
    platform::Command cmd;
    cmd.program = "/usr/bin/python3";
    cmd.args = {(std::filesystem::path(KM_SOURCE_ROOT) / script).string()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.stdin_mode = platform::Stdio::kPipe;
    cmd.stdout_mode = platform::Stdio::kPipe;
    cmd.stderr_mode = platform::Stdio::kInherit;
    auto started = platform::spawn(cmd);
    if (!started) return;
    child_ = std::move(*started);
    stdin_ = child_->take_stdin();
    platform::LineReader lines(child_->take_stdout());
    auto first = lines.next_line();
    if (first && *first) port_ = std::stoi(**first);
  }
  ~ServerChild() {
    stdin_.close();
    if (child_ && !child_->wait_for(std::chrono::seconds(5)).value_or(std::nullopt)) {
      child_->kill();
      (void)child_->wait();
    }
  }
  ServerChild(const ServerChild&) = delete;
  ServerChild& operator=(const ServerChild&) = delete;

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  int port() const { return port_; }

 private:
  std::unique_ptr<platform::Child> child_;
  platform::StdinPipe stdin_;
  int port_ = 0;
};

}  // namespace km::test
