// vandelor-emulator's command line, run as a child process: bad values are
// refused before it listens, naming the flag and the value; a port in use is
// refused; --help explains the item syntax. A failure that a runner posts is
// printed with its stack trace lines.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_runner.h"
#include "vandelor_protocol/base/errors.h"
#include "vandelor_protocol/base/subprocess.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using vandelor_protocol::base::Subprocess;

// Generous: the machine may be loaded, and none of these runs waits on purpose.
constexpr auto kBound = std::chrono::seconds(60);

std::string EmulatorPath() {
  // VP_EMULATOR lets the test run against another build of the program.
  const char* path = std::getenv("VP_EMULATOR");
  // Only an unset variable falls back to VP_EMULATOR_PATH; the variable is read again on each
  // call, so every child process started here follows it.
  return path != nullptr ? path : VP_EMULATOR_PATH;
}

// Meant for command lines that end by themselves: it blocks until the child ends or kBound passes.
// The caller gives the flags only, as the program path is put in front here. After an overrun the
// output is still returned, so the caller's own checks run too.
Subprocess::Output RunEmulator(std::vector<std::string> args) {
  args.insert(args.begin(), EmulatorPath());
  Subprocess child = Subprocess::Spawn(std::move(args), {.stdin_mode = Subprocess::Stdio::kDevNull,
                                                         .stdout_mode = Subprocess::Stdio::kPipe,
                                                         .stderr_mode = Subprocess::Stdio::kPipe});
  Subprocess::Output out = child.communicate(kBound);
  // An empty returncode means the child was still running when the bound passed.
  if (!out.returncode) {
    // The kill must come first: the second communicate has no bound and would otherwise wait for
    // as long as the emulator runs.
    child.kill();
    out = child.communicate();
    // ADD_FAILURE and not FAIL, because a fatal assertion needs a function that returns void.
    ADD_FAILURE() << "the emulator did not end within the bound";
  }
  return out;
}

// The port an emulator started with --port-file wrote down ("" if none within
// the bound); removes the file.
std::string WaitForPort(const std::filesystem::path& port_file) {
  std::string port;
  // The deadline is set once, so the polls share a single bound.
  for (auto deadline = std::chrono::steady_clock::now() + kBound;
       port.empty() && std::chrono::steady_clock::now() < deadline;) {
    // The file is opened afresh on each round. While it is missing or empty the extraction leaves
    // port empty, and the loop tries again.
    std::ifstream(port_file) >> port;
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::filesystem::remove(port_file);
  return port;
}

TEST(EmulatorCommandLine, RefusesBadValuesNamingFlagAndValue) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // part of the stderr text
  } cases[] = {
      {{"--port", "abc"}, "--port 'abc'"},
      {{"--port", "99999"}, "--port '99999'"},
      {{"--port", "-1"}, "--port '-1'"},
      {{"--port", "80x"}, "--port '80x'"},
      {{"--timeout", "abc"}, "--timeout 'abc'"},
      {{"--timeout", "-5"}, "--timeout '-5'"},
      {{"--cancel", "x@abc"}, "--cancel 'x@abc'"},
      {{"--cancel", "@1"}, "--cancel '@1'"},
      {{"--frobnicate"}, "unknown flag '--frobnicate'"},
      {{"--port-file"}, "--port-file needs a value"},
      {{"--item", "bogus:x:y"}, "unknown method 'bogus'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // --exit-when-done: a run that wrongly accepts the line ends by itself.
    std::vector<std::string> args = c.args;
    // The case's own arguments stay last, so {"--port", "abc"} runs as --exit-when-done --timeout
    // 0 --port abc.
    args.insert(args.begin(), {"--exit-when-done", "--timeout", "0"});
    // The --timeout cases bring their own value, so the default pair at positions 1 and 2 goes:
    // --exit-when-done --timeout 0 --timeout abc becomes --exit-when-done --timeout abc.
    if (c.args[0] == "--timeout") args.erase(args.begin() + 1, args.begin() + 3);
    Subprocess::Output out = RunEmulator(args);
    // A bad command line ends with 2, while a port that cannot be opened ends with 1 (see
    // RefusesAPortInUse).
    EXPECT_EQ(out.returncode, 2);
    EXPECT_THAT(out.stderr_data, HasSubstr("vandelor-emulator: " + c.error));
    EXPECT_THAT(out.stdout_data, Not(HasSubstr("listening")));
  }
}

// Covers --cancel with a fractional delay and without one. The ids x and y match no item on this
// line, and the run must still end with 0.
TEST(EmulatorCommandLine, AcceptsGoodValues) {
  Subprocess::Output out =
      RunEmulator({"--port", "0", "--cancel", "x@0.25", "--cancel", "y", "--timeout", "1.5", "--exit-when-done"});
  EXPECT_EQ(out.returncode, 0) << out.stderr_data;
  // Port 0 leaves the choice to the system, so the expected text stops before the number.
  EXPECT_THAT(out.stdout_data, HasSubstr("emulator: listening on 127.0.0.1:"));
}

TEST(EmulatorCommandLine, HelpExplainsTheItemSyntax) {
  Subprocess::Output out = RunEmulator({"--help"});
  EXPECT_EQ(out.returncode, 0);
  for (const char* part : {"unary:ID:TEXT", "generate:ID:TEXT", "stream:ID:A|B|C", "annotate:task-T-N:VIDEO_PATH",
                           "--items FILE", "--cancel ID@SECONDS", "--port N", "--exit-when-done", "base_url"}) {
    EXPECT_THAT(out.stdout_data, HasSubstr(part));
  }
}

TEST(EmulatorCommandLine, RefusesAPortInUse) {
  const std::filesystem::path port_file =
      std::filesystem::temp_directory_path() / ("vp-emulator-port-" + std::to_string(::getpid()));
  // A file left by an earlier process with the same pid would be taken for this emulator's port.
  std::filesystem::remove(port_file);
  // Started without --exit-when-done, so that it still holds the port while the second emulator
  // tries it.
  Subprocess first = Subprocess::Spawn({EmulatorPath(), "--port", "0", "--port-file", port_file.string()},
                                       {.stdin_mode = Subprocess::Stdio::kDevNull,
                                        .stdout_mode = Subprocess::Stdio::kDevNull,
                                        .stderr_mode = Subprocess::Stdio::kDevNull});
  const std::string port = WaitForPort(port_file);
  ASSERT_FALSE(port.empty()) << "the first emulator did not report its port";

  Subprocess::Output second = RunEmulator({"--port", port, "--exit-when-done", "--timeout", "0"});
  EXPECT_EQ(second.returncode, 1);
  EXPECT_THAT(second.stderr_data, HasSubstr("cannot listen on 127.0.0.1:" + port));
  EXPECT_THAT(second.stdout_data, Not(HasSubstr("listening")));

  first.terminate();
  EXPECT_EQ(first.wait(kBound), 0);
}

TEST(EmulatorOutputs, PrintsTheStackTraceOfAFailure) {
  const std::filesystem::path port_file =
      std::filesystem::temp_directory_path() / ("vp-emulator-trace-" + std::to_string(::getpid()));
  std::filesystem::remove(port_file);
  Subprocess emulator = Subprocess::Spawn(
      {EmulatorPath(), "--port", "0", "--port-file", port_file.string(), "--item", "unary:f1:hello",
       "--exit-when-done", "--timeout", "60"},
      {.stdin_mode = Subprocess::Stdio::kDevNull, .stdout_mode = Subprocess::Stdio::kPipe,
       .stderr_mode = Subprocess::Stdio::kPipe});
  const std::string port = WaitForPort(port_file);
  ASSERT_FALSE(port.empty()) << "the emulator did not report its port";

  vp_test::TestRunner runner(vp_test::RunnerOptions("http://127.0.0.1:" + port));
  runner.set_on_predict([](const vp_test::vp::api::RunnerItem&) {
    throw vandelor_protocol::base::ValueError("the model broke");
  });
  // start() gets its own thread because this one has to collect the emulator's output meanwhile.
  std::thread worker([&runner] { runner.start(); });
  Subprocess::Output out = emulator.communicate(kBound);
  // The runner is stopped and joined before the assertion below: a failed ASSERT returns at once,
  // and destroying a thread that is still joinable ends the whole test process.
  runner.stop();
  worker.join();
  ASSERT_TRUE(out.returncode) << "the emulator did not end within the bound";

  EXPECT_THAT(out.stdout_data, HasSubstr("emulator: output for f1: RUNNER_PROCESSING_FAILED"));
  // The trace line names the error's type and text, indented under the output line.
  EXPECT_THAT(out.stdout_data, HasSubstr("\nemulator:     vandelor_protocol::base::ValueError: the model broke\n"));
}

}  // namespace
