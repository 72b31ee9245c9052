/*
 * Tests Generator, a coroutine type whose body advances to its next co_yield on each call of
 * next(). Most tests run counted(), which writes its progress into a Trace held by the test, so
 * they can tell when body code ran and when its locals were destroyed. The Trace has to outlive
 * the generator, because the guard inside the body still writes to it during destruction.
 */
#include "vandelor_protocol/base/generator.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vandelor_protocol::base {
namespace {

using ::testing::ElementsAre;
using ::testing::Optional;

// Records, in order, what a generator body did.
struct Trace {
  std::vector<std::string> events;
};

// Marks its destruction in the trace: the body's RAII guard.
struct Guard {
  Trace* trace;
  ~Guard() { trace->events.push_back("guard released"); }
};

// The guard is a local of the body, so it exists only from the first next() on, and goes when the
// body ends or is destroyed while suspended. With n = 2 the events are started, yield 0, yield 1,
// finished, guard released.
Generator<int> counted(Trace* trace, int n) {
  Guard guard{trace};
  trace->events.push_back("started");
  for (int i = 0; i < n; ++i) {
    trace->events.push_back("yield " + std::to_string(i));
    co_yield i;
  }
  trace->events.push_back("finished");
}

// The co_yield makes this a coroutine, so the exception leaves next() and not the call that
// creates the generator. With n = 1 the first next() gives 0 and the second throws.
Generator<int> failing_after(int n) {
  for (int i = 0; i < n; ++i) co_yield i;
  throw std::runtime_error("body failed");
}

TEST(GeneratorTest, RunsLazilyOneValueAtATime) {
  Trace trace;
  Generator<int> gen = counted(&trace, 2);
  EXPECT_TRUE(trace.events.empty()) << "nothing runs before the first next()";
  EXPECT_THAT(gen.next(), Optional(0));
  EXPECT_THAT(trace.events, ElementsAre("started", "yield 0"));
  EXPECT_THAT(gen.next(), Optional(1));
  // This call resumes the body after its last yield, so the loop ends and the guard is released
  // before nullopt comes back.
  EXPECT_EQ(gen.next(), std::nullopt);
  EXPECT_EQ(gen.next(), std::nullopt) << "stays ended";
  EXPECT_THAT(trace.events,
              ElementsAre("started", "yield 0", "yield 1", "finished", "guard released"));
}

TEST(GeneratorTest, RangeForVisitsEveryValue) {
  Trace trace;
  std::vector<int> seen;
  for (int v : counted(&trace, 3)) seen.push_back(v);
  EXPECT_THAT(seen, ElementsAre(0, 1, 2));

  std::vector<std::string> words;
  // The loop variable refers to the yielded string itself, which is why it can be moved out.
  for (std::string& w : generator_from<std::string>({"a", "b"})) words.push_back(std::move(w));
  EXPECT_THAT(words, ElementsAre("a", "b"));
  EXPECT_EQ(generator_from<int>({}).next(), std::nullopt);
}

TEST(GeneratorTest, DestroyingOrClosingASuspendedGeneratorRunsItsGuards) {
  {
    Trace trace;
    {
      Generator<int> gen = counted(&trace, 5);
      gen.next();
    }
    EXPECT_THAT(trace.events, ElementsAre("started", "yield 0", "guard released"));
  }
  {
    Trace trace;
    Generator<int> gen = counted(&trace, 5);
    gen.next();
    gen.close();
    EXPECT_EQ(trace.events.back(), "guard released");
    EXPECT_EQ(gen.next(), std::nullopt);
  }
  {
    Trace trace;
    { Generator<int> never_started = counted(&trace, 5); }
    EXPECT_TRUE(trace.events.empty()) << "a body that never ran has no guard to release";
  }
}

TEST(GeneratorTest, BodyExceptionComesOutOfNextThenTheGeneratorIsEnded) {
  Generator<int> gen = failing_after(1);
  EXPECT_THAT(gen.next(), Optional(0));
  EXPECT_THROW(gen.next(), std::runtime_error);
  EXPECT_EQ(gen.next(), std::nullopt);
}

TEST(GeneratorTest, MovingHandsOverTheBody) {
  Trace trace;
  Generator<int> first = counted(&trace, 3);
  first.next();
  Generator<int> second = std::move(first);
  // The source of a move behaves like an ended generator, while the body keeps its position and
  // goes on with 1 under its new owner.
  EXPECT_EQ(first.next(), std::nullopt);
  EXPECT_THAT(second.next(), Optional(1));

  Trace other;
  Generator<int> target = counted(&other, 3);
  target.next();
  // The body tracing to `other` is suspended after yield 0, so its guard can only be released by
  // this assignment. The moved body then continues with 2.
  target = std::move(second);  // the replaced body is destroyed
  EXPECT_EQ(other.events.back(), "guard released");
  EXPECT_THAT(target.next(), Optional(2));
}

TEST(GeneratorTest, YieldsMoveOnlyValues) {
  // The lambda object is gone at the end of this statement, before the body first runs. That is
  // harmless only because it captures nothing.
  auto gen = []() -> Generator<std::unique_ptr<int>> { co_yield std::make_unique<int>(3); }();
  auto value = gen.next();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(**value, 3);
}

}  // namespace
}  // namespace vandelor_protocol::base
