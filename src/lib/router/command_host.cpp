// The waiting form of a command invocation, for the test harness, tools and
// the benchmarks: blocks until the command has answered.
#include "lib/router/command_host.h"

#include <future>
#include <memory>

namespace km::lib {

CommandAnswer invoke_and_wait(CommandHost& host, std::string_view name, const Json& args) {
  auto promise = std::make_shared<std::promise<CommandAnswer>>();
  auto answer = promise->get_future();
  host.invoke(name, args, [promise](CommandAnswer a) { promise->set_value(std::move(a)); });
  return answer.get();
}

}  // namespace km::lib
