// A command router over the state of state_harness.h: the one harness the
// command tests call commands through, as the front end calls them.
//
//   km::test::AppHarness h;
//   h.build_state();
//   h.route();
//   EXPECT_EQ(h.answer("list_cases"), "[]");
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "lib/router/command_router.h"
#include "test_support/state_harness.h"
#include "util/json.h"

namespace km::test {

struct AppHarness : StateHarness {
  std::unique_ptr<lib::CommandRouter> router;

  // Makes `router` route to the state; `config.state` is set here.
  void route(lib::RouterConfig config = {}) {
    config.state = state;
    router = std::make_unique<lib::CommandRouter>(std::move(config));
  }

  // Returns the answer of `name` with the argument object `args`.
  lib::CommandAnswer call_with(std::string_view name, const Json& args) {
    return lib::invoke_and_wait(*router, name, args);
  }
  // Returns the answer of `name` with the arguments in the JSON text `args_text`.
  lib::CommandAnswer call(std::string_view name, std::string_view args_text = "{}") {
    auto args = parse_json(args_text);
    if (!args) {
      ADD_FAILURE() << "bad test JSON: " << args_text;
      return fail("bad test JSON: " + args.error().text);
    }
    return call_with(name, *args);
  }

  // The answer as compact JSON, or "error: {text}".
  static std::string text_of(const lib::CommandAnswer& a) {
    return a ? dump_compact(*a) : "error: " + a.error().text;
  }
  std::string answer(std::string_view name, std::string_view args_text = "{}") { return text_of(call(name, args_text)); }
  std::string answer_with(std::string_view name, const Json& args) { return text_of(call_with(name, args)); }
};

}  // namespace km::test
