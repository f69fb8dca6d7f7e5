// The browser host over real loopback HTTP for a test: a page bridge over
// `Commands` (any command host), scripted dialogs, no window, the host
// started with the token "t0ken" and a client for its port.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "shell/app_config.h"
#include "shell/browser_host.h"
#include "shell/dialogs.h"
#include "shell/page_bridge.h"

namespace km::test {

template <typename Commands>
struct BrowserHostRig : ::testing::Test {
  shell::AppConfig config = shell::generated_context();
  Commands commands;
  shell::ScriptedDialogs dialogs;
  shell::NoWindow window;
  shell::PageBridge bridge{commands, dialogs, window};
  shell::EventHub hub;
  shell::BrowserHost host{config, bridge, hub};
  std::unique_ptr<httplib::Client> client;

  void SetUp() override {
    ASSERT_TRUE(host.start("t0ken"));
    client = std::make_unique<httplib::Client>("127.0.0.1", host.port());
    client->set_read_timeout(10, 0);
  }
  std::string own_host() const { return "127.0.0.1:" + std::to_string(host.port()); }
  // The headers a page of this host sends with a command.
  httplib::Headers bearer(std::string token = "t0ken") const {
    return {{"Authorization", "Bearer " + token}, {"Origin", "http://" + own_host()}};
  }
  httplib::Result post(const std::string& command, const std::string& body, const httplib::Headers& headers) {
    return client->Post(("/__km/invoke/" + command).c_str(), headers, body, "application/json");
  }
};

}  // namespace km::test
