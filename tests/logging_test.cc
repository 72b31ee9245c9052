/*
 * Tests the shared logger from the outside: what text a call produces, which levels pass, and
 * which request ids each line carries. Most tests open a LogCapture first, log through logger(),
 * then compare the captured lines, so the capture has to exist before the call under test. The
 * conversion and level-parsing tables call their functions directly and need no capture. The
 * LOG_LEVEL test starts a probe process for each case and judges it by its exit code, stdout and
 * stderr.
 */
#include "vandelor/utils/logging.h"

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/log_capture.h"
#include "vandelor_protocol/base/subprocess.h"

namespace {

using vandelor::logging::Level;
using vandelor::logging::logger;
using vp_test::LogCapture;
using vandelor_protocol::base::Subprocess;

// With no values after the text, percent signs are ordinary characters. A message that is already
// assembled can therefore contain "%s" or "% d" without being read as a format.
TEST(Logging, FinishedTextIsNotFormatted) {
  LogCapture capture;
  logger().info("100% done, %s stays");
  // The fatal assertion guards the index on the next line, since element 0 of an empty vector is
  // undefined behaviour.
  ASSERT_EQ(capture.texts(Level::kInfo).size(), 1u);
  EXPECT_EQ(capture.texts(Level::kInfo)[0], "100% done, %s stays");
}

TEST(Logging, PrintfStyleFormatsItsValues) {
  LogCapture capture;
  logger().warning("Starting %d threads for %s", 4, "runner-1");
  // Comparing the whole vector checks the number of warnings and the text at once.
  EXPECT_EQ(capture.texts(Level::kWarning), std::vector<std::string>{"Starting 4 threads for runner-1"});
}

// The conversion decides the form, not the type of the value: the integer 7 under %f gives
// 7.000000, and 2.9 under %d is cut to 2 rather than rounded to 3. Widths count the value's
// characters, so "abc" under %5s gets two leading spaces.
TEST(Logging, ConversionsTakeTheValuesTheLogFormatsPass) {
  using vandelor::logging::detail::ArgFormatter;
  using vandelor::logging::detail::PrintfFormat;
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {PrintfFormat("waited %s s", {ArgFormatter(60)}), "waited 60 s"},
      {PrintfFormat("gap %f", {ArgFormatter(30.5)}), "gap 30.500000"},
      {PrintfFormat("%f and %d", {ArgFormatter(7), ArgFormatter(2.9)}), "7.000000 and 2"},
      {PrintfFormat("100%% of [%5s]", {ArgFormatter("abc")}), "100% of [  abc]"},
      {PrintfFormat("item %s: %3d", {ArgFormatter(std::string("x")), ArgFormatter(42L)}), "item x:  42"},
      // A value that does not fit its conversion is written as plain text.
      {PrintfFormat("n=%d", {ArgFormatter("abc")}), "n=abc"},
      // Too few or too many values: the format as it stands.
      {PrintfFormat("count %d", {}), "count %d"},
      {PrintfFormat("%s and %s", {ArgFormatter(1)}), "%s and %s"},
      {PrintfFormat("done", {ArgFormatter(1)}), "done"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Logging, BadFormatIsLoggedRawInsteadOfThrowing) {
  LogCapture capture;
  EXPECT_NO_THROW(logger().error("%d items", "not a number"));
  // A mismatched value must not lose the message, so one line is still expected. Its wording is
  // left to the "n=%d" case of the conversion table.
  EXPECT_EQ(capture.texts(Level::kError).size(), 1u);
}

TEST(Logging, ExceptionNamesTheFailureBeingHandled) {
  LogCapture capture;
  try {
    throw std::invalid_argument("bad thing");
  } catch (...) {
    // No exception object is passed, so the logger has to find it through the handler that is
    // running. The call therefore belongs inside the catch block.
    logger().exception("Request failed");
  }
  auto errors = capture.texts(Level::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Request failed"), std::string::npos);
  EXPECT_NE(errors[0].find("std::invalid_argument"), std::string::npos);
  EXPECT_NE(errors[0].find("bad thing"), std::string::npos);
}

// The error lines of logger().exception("Request failed") while handling
// what `raise` throws.
std::vector<std::string> ErrorLinesOfExceptionLog(const std::function<void()>& raise) {
  LogCapture capture;
  try {
    raise();
  } catch (...) {
    logger().exception("Request failed");
  }
  return capture.texts(Level::kError);
}

TEST(Logging, ExceptionNamesTheCausesNestedInTheFailure) {
  struct Interrupt {};  // not a std::exception, like the runner's interrupt
  // The default constructor of std::nested_exception stores the exception being handled at that
  // moment. An object of this type must be created inside a catch block to carry a cause.
  struct NestingInterrupt : Interrupt, std::nested_exception {};
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::vector<std::string> expected;  // in this order
  } cases[] = {
      {"a nested cause",
       [] {
         try {
           throw std::out_of_range("File \"model.py\", line 7");
         } catch (...) {
           // Throws an unnamed library type derived from both std::runtime_error and
           // std::nested_exception, so the case expects the text "outer" and no type name for it.
           std::throw_with_nested(std::runtime_error("outer"));
         }
       },
       {"Request failed", "outer", "Caused by: std::out_of_range: File \"model.py\", line 7"}},
      {"a cause nested in a type that is no std::exception",
       [] {
         try {
           throw std::logic_error("where it was");
         } catch (...) {
           throw NestingInterrupt();
         }
       },
       {"Request failed", "NestingInterrupt", "Caused by: std::logic_error: where it was"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> errors = ErrorLinesOfExceptionLog(c.raise);
    ASSERT_EQ(errors.size(), 1u);
    // Each search starts where the previous part was found, which enforces the order: a cause
    // printed ahead of "outer" would be missed and fail the case. The assertion stops the loop
    // before npos could serve as a start position.
    std::size_t at = 0;
    for (const std::string& part : c.expected) {
      at = errors[0].find(part, at);
      ASSERT_NE(at, std::string::npos) << part << " in " << errors[0];
    }
  }
}

// A host language's error shows as that language shows it: its own text
// alone, without the C++ type that carries it or the causes nested in it.
TEST(Logging, AnErrorLoggedAsTextShowsItsOwnTextAlone) {
  // Created inside a handler, this error does hold a nested cause, and what() gives just "boom".
  // The test can thus tell log_text() apart from both other sources of text.
  struct HostError : std::runtime_error, std::nested_exception, vandelor::logging::LoggedAsText {
    HostError() : std::runtime_error("boom") {}
    std::string log_text() const override { return "Traceback (most recent call last):\nValueError: boom"; }
  };
  struct HostInterrupt : vandelor::logging::LoggedAsText {  // no std::exception
    std::string log_text() const override { return "KeyboardInterrupt"; }
  };
  struct Case {
    const char* name;
    std::function<void()> raise;
    const char* shown;
  } cases[] = {
      {"a std::exception with a nested cause",
       [] {
         try {
           throw std::logic_error("the carrier's own cause");
         } catch (...) {
           throw HostError();
         }
       },
       "Traceback (most recent call last):\nValueError: boom"},
      {"no std::exception", [] { throw HostInterrupt(); }, "KeyboardInterrupt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> errors = ErrorLinesOfExceptionLog(c.raise);
    ASSERT_EQ(errors.size(), 1u);
    // Including the newline in the search pins the shown text directly after the message, so no
    // type name or prefix can slip in between.
    EXPECT_NE(errors[0].find(std::string("Request failed\n") + c.shown), std::string::npos) << errors[0];
    EXPECT_EQ(errors[0].find("Caused by"), std::string::npos) << errors[0];
    // "Host" occurs in both local type names and in neither expected text, so one search covers
    // both cases.
    EXPECT_EQ(errors[0].find("Host"), std::string::npos) << "no C++ type name: " << errors[0];
  }
}

TEST(Logging, LevelFiltersLowerLines) {
  LogCapture capture;
  logger().set_level(Level::kWarning);
  logger().debug("hidden %d", 1);
  logger().info("hidden");
  logger().warning("shown");
  logger().fatal("shown too");
  // The threshold is inclusive: warning and fatal pass at kWarning, debug and info are dropped.
  // Reaching this check also shows that fatal() returns to its caller.
  EXPECT_EQ(capture.lines().size(), 2u);
}

// Case is ignored and aliases are accepted, but blanks are not trimmed: " INFO" is no level.
TEST(Logging, ParseLevelTable) {
  struct Case {
    const char* text;
    std::optional<Level> want;  // none: not a level
  } cases[] = {{"DEBUG", Level::kDebug},     {"INFO", Level::kInfo},   {"WARNING", Level::kWarning},
               {"ERROR", Level::kError},     {"FATAL", Level::kFatal}, {"debug", Level::kDebug},
               {"Warning", Level::kWarning}, {"warn", Level::kWarning}, {"critical", Level::kFatal},
               {"", std::nullopt},           {"nonsense", std::nullopt}, {" INFO", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(vandelor::logging::ParseLevel(c.text), c.want) << c.text;
}

// LOG_LEVEL is read when the logger is first used, so each case runs in a
// fresh process.
TEST(Logging, LevelComesFromLogLevelAndAnUnknownValueIsNamedOnce) {
  struct Case {
    std::optional<std::string> value;  // none: unset
    Level want;
    bool warned;
  } cases[] = {{std::nullopt, Level::kInfo, false}, {"", Level::kInfo, false},
               {"debug", Level::kDebug, false},     {"Error", Level::kError, false},
               {"warn", Level::kWarning, false},    {"critical", Level::kFatal, false},
               {"verbose", Level::kInfo, true},     {"DEBUG ", Level::kInfo, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    // The variable is set before the spawn so that the child starts with it. The unset case
    // removes it explicitly, as the environment running the tests may define it.
    vp_test::EnvGuard env;
    if (c.value) {
      env.Set("LOG_LEVEL", *c.value);
    } else {
      env.Unset("LOG_LEVEL");
    }
    Subprocess probe = Subprocess::Spawn({VP_LOG_LEVEL_PROBE}, {.stdin_mode = Subprocess::Stdio::kDevNull,
                                                                .stdout_mode = Subprocess::Stdio::kPipe,
                                                                .stderr_mode = Subprocess::Stdio::kPipe});
    Subprocess::Output out = probe.communicate(std::chrono::seconds(60));
    ASSERT_EQ(out.returncode, 0) << out.stderr_data;
    EXPECT_EQ(out.stdout_data, "level " + std::to_string(static_cast<int>(c.want)) + "\n");
    const std::string warning = "LOG_LEVEL '" + c.value.value_or("") + "' is not a log level";
    std::size_t count = 0;
    // Advancing by one character after each match counts every occurrence, so a repeated warning
    // fails as surely as a missing one.
    for (std::size_t at = out.stderr_data.find(warning); at != std::string::npos;
         at = out.stderr_data.find(warning, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, c.warned ? 1u : 0u) << out.stderr_data;
    // The warning names the aliases too, so "warn" is not taken for a typo.
    if (c.warned) {
      EXPECT_THAT(out.stderr_data, testing::HasSubstr("WARNING or WARN, ERROR, FATAL or CRITICAL"));
    }
    if (!c.warned) {
      // An empty LOG_LEVEL counts as unset here: kInfo and silence, although ParseLevel("") yields
      // no level.
      EXPECT_EQ(out.stderr_data, "");
    }
  }
}

TEST(Logging, ContextIsPerThreadAndOnEveryLine) {
  LogCapture capture;
  vandelor::logging::set_logger_context("req-a", "orig-a");
  logger().info("from main");
  std::thread other([] {
    logger().info("from other before");
    vandelor::logging::set_logger_context("req-b", "orig-b");
    logger().info("from other after");
  });
  // Joining before the next log call fixes the order of the five lines, which the indexes below
  // rely on.
  other.join();
  logger().info("from main again");
  vandelor::logging::clear_logger_context();
  logger().info("cleared");

  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].req_id, "req-a");
  EXPECT_EQ(lines[0].orig_req_id, "orig-a");
  // A new thread starts with an empty context and does not inherit "req-a" from the thread that
  // created it.
  EXPECT_EQ(lines[1].req_id, "");
  EXPECT_EQ(lines[2].req_id, "req-b");
  EXPECT_EQ(lines[2].orig_req_id, "orig-b");
  // Setting "req-b" in the other thread left this thread's context untouched.
  EXPECT_EQ(lines[3].req_id, "req-a");
  EXPECT_EQ(lines[4].req_id, "");
  EXPECT_EQ(lines[4].orig_req_id, "");
}

}  // namespace
