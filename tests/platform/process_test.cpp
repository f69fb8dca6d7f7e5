// The process module against real children: large documents both ways, a
// child that never reads, one that never exits, group kills reaching a
// grandchild, and the launch rules (argv only, environment, descriptors).
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "test_support/processes.h"
#include "test_support/scoped_env.h"
#include "test_support/temp_dir.h"

namespace km::platform {
namespace {

using km::test::process_gone;

using namespace std::chrono_literals;

// An absolute path, so the tests do not depend on which interpreter PATH would offer.
constexpr const char* kPython = "/usr/bin/python3";

// Starts from the sidecar command so that its UTF-8 environment applies to the test scripts as
// well. The arguments are replaced as a whole, and the script is one argument after -c, so it
// needs no shell quoting.
Command python(std::string script) {
  Command c = build_sidecar_command(kPython);
  c.args = {"-c", std::move(script)};
  return c;
}

// The size is in bytes. Numbered lines make a lost, repeated or swapped piece show up in a
// comparison. The final resize can cut through a multi-byte character, so the Python children that
// get this document read it as raw bytes.
std::string big_document(std::size_t size) {
  std::string s;
  s.reserve(size);
  for (std::size_t i = 0; s.size() < size; ++i) s += "行" + std::to_string(i) + " evidence\n";
  s.resize(size);
  return s;
}

TEST(ProcessRun, LargeDocumentThroughACopyingChildDoesNotDeadlock) {
  // cat writes while it reads: unless stdout is drained while stdin is
  // written, both pipes fill and the two processes wait for each other.
  const std::string doc = big_document(8 * 1024 * 1024);
  Command c;
  c.program = "/bin/cat";
  auto out = run(c, {.stdin_document = doc});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_TRUE(out->status.success());
  EXPECT_FALSE(out->stdin_incomplete);
  EXPECT_EQ(out->stdout_text.size(), doc.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 8 MiB documents.
  EXPECT_TRUE(out->stdout_text == doc);
}

TEST(ProcessRun, ChildWritingBothStreamsBeforeReadingItsInput) {
  const std::string doc = big_document(3 * 1024 * 1024);
  // The child writes 4,000,000 and then 2,000,000 bytes before it reads anything, far more than a
  // pipe holds. Both streams have to be drained while the input is still stuck, or neither side
  // gets further.
  auto out = run(python("import sys\n"
                        "sys.stdout.write('o' * 4000000); sys.stdout.flush()\n"
                        "sys.stderr.write('e' * 2000000); sys.stderr.flush()\n"
                        "data = sys.stdin.buffer.read()\n"
                        "sys.stdout.write('|%d' % len(data))\n"),
                 {.stdin_document = doc});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_TRUE(out->status.success()) << out->stderr_text.substr(0, 500);
  // The document has 3145728 bytes, so the child adds "|" and seven digits: 4000008 in all. The
  // number it prints also proves that the whole input arrived.
  EXPECT_EQ(out->stdout_text.size(), 4000000 + 1 + std::to_string(doc.size()).size());
  EXPECT_TRUE(out->stdout_text.ends_with("|" + std::to_string(doc.size())));
  EXPECT_EQ(out->stderr_text.size(), 2000000u);
}

TEST(ProcessRun, ChildThatExitsBeforeReadingItsInput) {
  // The write end then fails with EPIPE; without SIGPIPE ignored this would
  // end the test process itself.
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "echo early; exit 3"};
  // 4 MiB is more than the pipe can take in, so the writer cannot finish before the shell exits.
  auto out = run(c, {.stdin_document = big_document(4 * 1024 * 1024)});
  ASSERT_TRUE(out) << out.error().text;
  // A child that ignores its input is not an error of run(): exit code and output come back as
  // usual, and stdin_incomplete tells that part of the document was not delivered.
  EXPECT_EQ(out->status.code, 3);
  EXPECT_EQ(out->stdout_text, "early\n");
  EXPECT_TRUE(out->stdin_incomplete);
}

TEST(ProcessRun, TimeoutKillsAChildThatNeverExits) {
  Command c;
  c.program = "/bin/sleep";
  c.args = {"1000"};
  const auto start = std::chrono::steady_clock::now();
  auto out = run(c, {.timeout = 200ms});
  ASSERT_TRUE(out) << out.error().text;
  // Running out of time is also a result and not an error, so a caller has to look at timed_out.
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->status.signal, SIGKILL);
  // A wide margin on purpose: it tells a kill from the full 1000 seconds without failing on a busy
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST(ProcessRun, TimeoutHoldsForAChildThatClosedItsOutput) {
  Command c;
  c.program = "/bin/sh";
  // Both output pipes end at once while the process lives on. A deadline kept only while reading
  // output would then be followed by an endless wait. The second exec puts sleep in the shell's
  // place, so the signal reported is that of sleep.
  c.args = {"-c", "exec >/dev/null 2>&1; exec /bin/sleep 1000"};
  auto out = run(c, {.timeout = 300ms});
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->status.signal, SIGKILL);
}

TEST(ProcessSpawn, RelativeProgramIsFoundFromOurFolderNotTheChilds) {
  km::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "work");
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  std::filesystem::create_directories("bin");
  std::filesystem::create_symlink("/bin/pwd", "bin/where");
  Command c;
  // A link to pwd that exists under the temporary folder but not under "work". If the path were
  // looked up after changing into the child's folder, the start would fail.
  c.program = "bin/where";
  c.working_dir = "work";
  auto out = run(c);
  Command missing_dir;
  missing_dir.program = "bin/where";
  missing_dir.working_dir = "no-such-folder";
  auto refused = spawn(missing_dir);
  // The current folder belongs to the whole test process, so it is put back before the first
  // ASSERT. An early return ahead of this line would leave later tests in the temporary folder.
  std::filesystem::current_path(here);
  ASSERT_TRUE(out) << out.error().text;
  // The child prints its folder with links resolved, so the expected path is resolved too.
  EXPECT_EQ(out->stdout_text, std::filesystem::canonical(dir.path() / "work").string() + "\n");
  EXPECT_FALSE(refused) << "a working folder that does not exist is a start failure";
}

TEST(ProcessRun, NoDocumentGivesTheChildAnEmptyInput) {
  // read() returns only at the end of the input, so printing 0 shows that the child got an input
  // that has ended and not one it would wait on.
  auto out = run(python("import sys; print(len(sys.stdin.read()))"));
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->stdout_text, "0\n");
}

TEST(ProcessSpawn, MissingProgramFailsWithTheSystemText) {
  Command c;
  c.program = "/nonexistent/interpreter";
  auto child = spawn(c);
  // The failure to start comes back from spawn() itself, not later as an exit status of a child.
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().text.find("No such file"), std::string::npos) << child.error().text;
}

TEST(ProcessSpawn, ArgumentsReachTheChildVerbatimWithoutAShell) {
  // A shell would expand $HOME and *, run the part in backquotes, split at the semicolon and drop
  // the empty argument.
  const std::vector<std::string> args = {"two words", "$HOME", "a;rm -rf x", "'quoted'", "`id`", "",
                                         "中文参数", "*"};
  Command c = python("import sys; sys.stdout.write('\\0'.join(sys.argv[1:]))");
  c.args.insert(c.args.end(), args.begin(), args.end());
  auto out = run(c);
  ASSERT_TRUE(out) << out.error().text;
  std::string expected;
  // The arguments are joined with NUL, the one byte an argument cannot contain, so their borders
  // stay visible. The empty one shows up as two NULs in a row.
  for (std::size_t i = 0; i < args.size(); ++i) expected += (i ? std::string(1, '\0') : "") + args[i];
  EXPECT_EQ(out->stdout_text, expected);
}

TEST(ProcessSpawn, SidecarCommandSpeaksUtf8WhateverTheLocale) {
  km::test::TempDir dir;
  Command c = python(
      "import os, sys\n"
      "print(os.environ['PYTHONUTF8'], os.environ['PYTHONIOENCODING'], os.environ.get('KM_GONE'))\n"
      "print(os.getcwd())\n"
      "print('证据 ü')\n"
      "sys.stderr.write('错误 ü')\n");
  c.working_dir = dir.path();
  c.set_env("LC_ALL", "C").set_env("LANG", "C");
  ::setenv("KM_GONE", "present", 1);
  // The variable is set in our own environment, which a child inherits by default, so Python
  // prints None only if it was taken out for the child.
  c.env_remove = {"KM_GONE"};
  auto out = run(c);
  ::unsetenv("KM_GONE");
  // Checked after our own variable is removed, so that a failure here does not leave it set for
  // later tests.
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(out->stdout_text,
            "1 utf-8 None\n" + std::filesystem::canonical(dir.path()).string() + "\n证据 ü\n");
  EXPECT_EQ(out->stderr_text, "错误 ü");
}

TEST(ProcessSpawn, NoDescriptorOfOursLeaksIntoTheChild) {
  int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaky, 0);
  // The child lists its own open descriptors. The extra one has no close-on-exec flag, so it is
  // missing from the list only if starting the child closes it explicitly.
  auto out = run(python("import os; print(sorted(int(f) for f in os.listdir('/proc/self/fd')))"));
  ::close(leaky);
  ASSERT_TRUE(out) << out.error().text;
  // 0-2 and the descriptor listdir itself opens.
  EXPECT_EQ(out->stdout_text, "[0, 1, 2, 3]\n");
}

TEST(ProcessSpawn, ChildGetsDefaultSigpipeAndItsOwnGroup) {
  struct sigaction ours{};
  // With no new action given, the call just reports the current one.
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &ours), 0);
  EXPECT_EQ(ours.sa_handler, SIG_IGN) << "ignored from load, before any spawn";
  Command c;
  c.program = "/bin/grep";
  c.args = {"-E", "^SigIgn", "/proc/self/status"};
  auto out = run(c);
  ASSERT_TRUE(out) << out.error().text;
  auto hex = out->stdout_text.substr(out->stdout_text.find(':') + 1);
  unsigned long long ignored = std::stoull(hex, nullptr, 16);
  // The mask is hexadecimal, with signal n at bit n - 1; SIGPIPE is 13 on Linux, so this tests
  // 0x1000. An ignored signal stays ignored across exec, so without a reset in the child the bit
  // would be set.
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << out->stdout_text;

  Command s;
  s.program = "/bin/sleep";
  s.args = {"5"};
  auto child = spawn(s);
  ASSERT_TRUE(child) << child.error().text;
  // A child that leads its own group can be killed together with its descendants without the
  // signal reaching this test process.
  EXPECT_EQ(::getpgid((*child)->pid()), (*child)->pid());
  EXPECT_TRUE((*child)->kill());
  ASSERT_TRUE((*child)->wait());
}

TEST(ProcessChild, KillReachesTheGrandchildAndOnlyAnUnreapedChild) {
  // The id is flushed because Python buffers output to a pipe, and the child then waits without
  // ending. The test would otherwise hang on its first line.
  auto child = spawn(python(
      "import subprocess, sys\n"
      "p = subprocess.Popen(['/bin/sleep', '1000'])\n"
      "print(p.pid, flush=True)\n"
      "p.wait()\n"));
  ASSERT_TRUE(child) << child.error().text;
  LineReader lines((*child)->take_stdout());
  auto first = lines.next_line();
  ASSERT_TRUE(first && *first) << "no grandchild id";
  const pid_t grandchild = std::stoi(**first);

  // Running out of time gives a successful result with no status in it, which is different from a
  // failed wait.
  auto still = (*child)->wait_for(100ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value()) << "the child should still run";

  // The cancel comes from another thread, as a cancel command does.
  std::thread canceller([&] { EXPECT_TRUE((*child)->kill()); });
  canceller.join();
  auto status = (*child)->wait();
  ASSERT_TRUE(status) << status.error().text;
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(process_gone(grandchild));
  // The output ends once the group is gone.
  auto end = lines.next_line();
  // The grandchild inherited the write end of this pipe, so the stream can end only after it has
  // gone as well.
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  // Reaped: its id may belong to someone else now, so nothing is signalled.
  EXPECT_FALSE((*child)->kill());
  // The system hands out an exit status once. A later wait() has to give back the stored one.
  auto again = (*child)->wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *status);
}

TEST(ProcessChild, ReleasedChildKeepsRunningAndIsReapedWhenItEnds) {
  Command c;
  c.program = "/bin/sleep";
  c.args = {"0.4"};
  auto child = spawn(c);
  ASSERT_TRUE(child) << child.error().text;
  const pid_t pid = (*child)->pid();
  // Destroys the handle, not the process.
  child->reset();
  // Signal 0 delivers nothing and just checks that the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "released, not killed";
  // Once it ends the background reaper collects it: no zombie stays.
  bool gone = false;
  // Allows at least 5 seconds for a sleep of 0.4. A zombie keeps its /proc entry, so the entry
  // disappears only once the process has been reaped.
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !std::filesystem::exists("/proc/" + std::to_string(pid));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(ProcessLines, EventStreamLinesAsTheChildPrintsThem) {
  // Covers a CRLF ending, whose carriage return is dropped, an empty line, which is kept, and a
  // last line without a line feed, which is still delivered.
  Command c = python("import sys\nsys.stdout.write('a\\r\\n\\nb\\n{\"event\": \"页\"}\\nlast')");
  auto child = spawn(c);
  ASSERT_TRUE(child) << child.error().text;
  LineReader lines((*child)->take_stdout());
  // Takes stderr while the lines are read, so the child cannot block on a full error pipe.
  OutputCollector err((*child)->take_stderr());
  std::vector<std::string> got;
  while (true) {
    auto line = lines.next_line();
    ASSERT_TRUE(line) << line.error().text;
    // An empty optional means the end of the stream; an empty line arrives as an empty string.
    if (!*line) break;
    got.push_back(**line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"a", "", "b", "{\"event\": \"页\"}", "last"}));
  EXPECT_EQ(err.finish(), "");
  auto status = (*child)->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(ProcessLines, ABoundedCollectorKeepsTheLastBytes) {
  struct Case {
    const char* name;
    // 0 stands for no bound, not for keeping nothing.
    std::size_t keep_last;
    std::string expected;
  };
  // 20007 bytes, so a bound of 100 leaves 93 times "a" and then "the end".
  const std::string all = std::string(20000, 'a') + "the end";
  const Case cases[] = {
      {"no bound", 0, all},
      {"the last 100 bytes", 100, all.substr(all.size() - 100)},
      {"a bound above the output", 1 << 20, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flush between the two writes lets them arrive separately, so the bound has to hold
    // across reads.
    auto child = spawn(python("import sys\nsys.stderr.write('a' * 20000)\nsys.stderr.flush()\nsys.stderr.write('the end')"));
    ASSERT_TRUE(child) << child.error().text;
    OutputCollector err((*child)->take_stderr(), c.keep_last);
    ASSERT_TRUE((*child)->wait());
    // The stream has ended with the child; the limit only bounds a hang.
    EXPECT_EQ(err.text_within(std::chrono::seconds(60)), c.expected);
    // Asking for the text earlier does not use it up; finish() returns the same bytes.
    EXPECT_EQ(err.finish(), c.expected);
  }
  // A descendant holding the pipe open: what was read comes back at the limit.
  auto child = spawn(python("import subprocess, sys\nsys.stderr.write('started')\nsys.stderr.flush()\n"
                            "subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(5)'], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)"));
  ASSERT_TRUE(child) << child.error().text;
  OutputCollector err((*child)->take_stderr(), 64);
  ASSERT_TRUE((*child)->wait());
  EXPECT_EQ(err.text_within(std::chrono::milliseconds(200)), "started");
}

TEST(ProcessLines, StreamingWithAFedDocumentAndCancel) {
  // The chat and court shape: a document on stdin, lines out, cancelled
  // while it still runs.
  auto child = spawn([] {
    Command c = python(
        "import sys, time\n"
        "doc = sys.stdin.buffer.read()\n"
        "print('got', len(doc), flush=True)\n"
        "while True:\n"
        "    print('tick', flush=True); time.sleep(0.05)\n");
    // take_stdin() below needs a pipe to hand over.
    c.stdin_mode = Stdio::kPipe;
    return c;
  }());
  ASSERT_TRUE(child) << child.error().text;
  // The document is written in the background while this thread reads lines. The child answers
  // only after its input has ended, so the feeder must also close the pipe when it is done.
  StdinFeeder feeder((*child)->take_stdin(), big_document(2 * 1024 * 1024));
  OutputCollector err((*child)->take_stderr());
  LineReader lines((*child)->take_stdout());
  auto first = lines.next_line();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "got " + std::to_string(2 * 1024 * 1024));
  EXPECT_TRUE(feeder.finish());
  auto tick = lines.next_line();
  ASSERT_TRUE(tick && *tick);
  EXPECT_EQ(**tick, "tick");
  (*child)->kill();
  // Ticks written before the kill may still be in the pipe, so lines are read until the stream
  // ends.
  while (true) {
    auto line = lines.next_line();
    ASSERT_TRUE(line);
    if (!*line) break;
  }
  auto status = (*child)->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
}

TEST(ProcessLines, FramesWrittenOneByOneAndAnsweredLineByLine) {
  // The live-worker shape: our writer sends frames, the child answers each.
  Command c = python(
      "import sys\n"
      "for line in sys.stdin: print('ack', len(line.strip()), flush=True)\n");
  c.stdin_mode = Stdio::kPipe;
  auto child = spawn(c);
  ASSERT_TRUE(child) << child.error().text;
  StdinPipe in = (*child)->take_stdin();
  LineReader out((*child)->take_stdout());
  for (int i = 1; i <= 3; ++i) {
    // Each frame is answered before the next is sent. The second is 2000 letters and a line feed;
    // the child strips the line feed and replies "ack 2000".
    ASSERT_TRUE(in.write_all(std::string(static_cast<std::size_t>(i) * 1000, 'f') + "\n"));
    auto line = out.next_line();
    ASSERT_TRUE(line && *line);
    EXPECT_EQ(**line, "ack " + std::to_string(i * 1000));
  }
  // Closing the pipe is what ends the child's loop. Without it the next read would wait for a line
  // that does not come.
  in.close();
  auto end = out.next_line();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  auto status = (*child)->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  // Writing to a child that has gone fails instead of killing us.
  Command gone;
  gone.program = "/bin/true";
  gone.stdin_mode = Stdio::kPipe;
  auto dead = spawn(gone);
  ASSERT_TRUE(dead) << dead.error().text;
  StdinPipe dead_in = (*dead)->take_stdin();
  // Waiting first makes sure the reader has gone. A frame written earlier could still fit into the
  // pipe and the write would succeed.
  ASSERT_TRUE((*dead)->wait());
  auto refused = dead_in.write_all("frame\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "子进程已关闭标准输入");
}

TEST(ProcessFeeder, DestroyingAFeederStopsAWriterBlockedOnAChildThatNeverReads) {
  Command c;
  c.program = "/bin/sleep";
  c.args = {"1000"};
  c.stdin_mode = Stdio::kPipe;
  auto child = spawn(c);
  ASSERT_TRUE(child) << child.error().text;
  {
    // The document is larger than the pipe, and the short sleep gives the writer time to fill it
    // and block. The kill comes after this scope, so the destructor cannot rely on the child's
    // death to free the writer.
    StdinFeeder feeder((*child)->take_stdin(), big_document(4 * 1024 * 1024));
    std::this_thread::sleep_for(50ms);
  }  // must return although the pipe is full
  (*child)->kill();
  ASSERT_TRUE((*child)->wait());
}

// A desktop tool is found in the folders of PATH in order: only an
// executable regular file counts, and relative entries never (the answer
// must not depend on the working folder).
TEST(ProcessFindOnPath, FirstExecutableInAbsoluteFolders) {
  km::test::TempDir dir;
  const auto make = [&](const std::string& rel, std::filesystem::perms perms) {
    const auto p = dir.path() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n";
    std::filesystem::permissions(p, perms);
  };
  // Readable and writable but not executable, so the search has to go past it.
  make("plain/tool", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  make("first/tool", std::filesystem::perms::owner_all);
  make("second/tool", std::filesystem::perms::owner_all);
  // A folder of the right name. Its execute bit means that it may be entered, so checking that bit
  // alone would take it for a program.
  std::filesystem::create_directories(dir.path() / "folder" / "tool");
  const std::string d = dir.path().string();
  const std::string cwd = std::filesystem::current_path().string();
  std::filesystem::create_directories(dir.path() / "rel");
  make("rel/tool", std::filesystem::perms::owner_all);
  struct Case {
    std::string path, name;
    std::optional<std::filesystem::path> want;
  };
  // The first case passes over plain and folder and stops at first, although second would do too.
  // In "::" the empty entries, which a shell reads as the current folder, are skipped. The
  // relative entry leads to a real executable, so the empty answer comes from the rule and not
  // from a missing file.
  const Case cases[] = {
      {d + "/plain:" + d + "/folder:" + d + "/first:" + d + "/second", "tool", dir.path() / "first/tool"},
      {"::" + d + "/second", "tool", dir.path() / "second/tool"},
      {d + "/plain", "tool", std::nullopt},
      {d + "/first", "first/tool", std::nullopt},
      {d + "/first", "", std::nullopt},
      {std::filesystem::relative(dir.path() / "rel", cwd).string(), "tool", std::nullopt},
  };
  for (const auto& c : cases) {
    km::test::ScopedEnv path("PATH", c.path);
    EXPECT_EQ(find_on_path(c.name), c.want) << c.path << " " << c.name;
  }
  // With no PATH at all, no default list of folders steps in, so not even sh is found.
  km::test::ScopedEnv none("PATH", std::nullopt);
  EXPECT_EQ(find_on_path("sh"), std::nullopt);
}

}  // namespace
}  // namespace km::platform

namespace km::platform {
namespace {

// A line cap: an over-long line is skipped whole, wherever the pipe cuts it,
// and the lines around it arrive as they were.
TEST(ProcessLineReader, SkipsLinesOverTheCap) {
  struct Case {
    const char* what;
    const char* script;
    std::vector<std::string> want;
    // Counts lines, not bytes or pieces: 300000 letters come in over many reads and still add 1.
    std::size_t skipped = 1;
  } cases[] = {
      {"long line between short ones",
       "import sys\nsys.stdout.write('a\\n' + 'x' * 300000 + '\\nb\\n')\n", {"a", "b"}},
      {"a long last line without its line feed", "import sys\nsys.stdout.write('a\\n' + 'y' * 300000)\n", {"a"}},
      {"exactly the cap is kept", "import sys\nsys.stdout.write('z' * 1000 + '\\nq\\n')\n",
       {std::string(1000, 'z'), "q"}, 0},
      {"a long line written slowly", "import sys, time\nfor i in range(30):\n    sys.stdout.write('w' * 100); sys.stdout.flush(); time.sleep(0.001)\nsys.stdout.write('\\nend\\n')\n",
       {"end"}},
  };
  // The slow case sends 30 pieces of 100 bytes. Each is far below the cap of 1000, but they form
  // one line of 3000, so the length has to be added up across reads. The line of exactly 1000
  // shows that its line feed is not counted.
  for (const auto& c : cases) {
    Command cmd;
    cmd.program = "/usr/bin/python3";
    cmd.args = {"-c", c.script};
    // Nothing here reads stderr, so it is not given a pipe that could fill up.
    cmd.stderr_mode = Stdio::kNull;
    auto child = spawn(cmd);
    ASSERT_TRUE(child) << child.error().text;
    LineReader lines((*child)->take_stdout(), 1000);
    std::vector<std::string> got;
    while (true) {
      auto line = lines.next_line();
      ASSERT_TRUE(line);
      if (!*line) break;
      got.push_back(**line);
    }
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(lines.skipped_lines(), c.skipped) << c.what;
    (void)(*child)->wait();
  }
}

}  // namespace
}  // namespace km::platform
