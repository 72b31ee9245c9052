// Building a runner: arguments and environment, the Runner description, the
// text form, the attribute fallback, the health flags and the work hooks.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/env_guard.h"
#include "support/fake_api_server.h"
#include "support/test_runner.h"
#include "vandelor_protocol/base_runner.h"

namespace {

namespace vp = vandelor_protocol;
namespace api = vandelor::api;
using ::testing::HasSubstr;
using vp_test::TestRunner;

// A derived runner that lacks runner_item_stream.
class RunnerWithoutStream : public vp::BaseRunner {
 public:
  using BaseRunner::BaseRunner;
  api::RunnerItemOutput get_runner_item_output_for_status(const api::status::Status&) override { return {}; }
  api::RunnerItemOutput runner_item_predict(const api::RunnerItem&) override { return {}; }
  // The lone co_return makes this body a coroutine that yields nothing; with no co_ keyword it
  // would be a plain function lacking a return value.
  vp::base::Generator<api::RunnerItemOutput> runner_item_generate(api::RunnerItem) override { co_return; }
};
// Checked at compile time: leaving out the stream hook keeps a runner abstract, while TestRunner,
// which the tests below build, is complete.
static_assert(std::is_abstract_v<RunnerWithoutStream>);
// The inherited constructor does take these options, but an abstract class counts as not
// constructible from anything.
static_assert(!std::is_constructible_v<RunnerWithoutStream, vp::BaseRunnerOptions>);
static_assert(!std::is_abstract_v<TestRunner>);

// A variable the runner reads but this list omits would leak in from the shell that runs the tests
// and change the expected defaults.
const char* const kVariables[] = {"VANDELOR_USER_ID",           "VANDELOR_MAX_BATCH_SIZE",
                                  "MAX_CONN_ERROR_INTERVAL_SEC", "VANDELOR_RUNNER_REPLICA_ID",
                                  "VANDELOR_PAT",                "VANDELOR_SESSION_TOKEN"};

// gtest builds a new fixture object for each test, so env_ starts afresh every time, while the
// static server_ is shared by the whole suite.
class ConstructionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new vp_test::FakeApiServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Every variable the runner reads starts unset.
  void SetUp() override {
    // Runs before the test body, so a variable that a test sets itself comes later and stays in
    // force.
    for (const char* name : kVariables) env_.Unset(name);
  }

  // Points at the running fake server, so the connection made during construction finds a
  // listener.
  vp::BaseRunnerOptions Options() const { return vp_test::RunnerOptions(server_->base_url()); }

  static vp_test::FakeApiServer* server_;
  vp_test::EnvGuard env_;
};

vp_test::FakeApiServer* ConstructionTest::server_ = nullptr;

// What a successful construction leaves, for the fields a case is about.
struct Fields {
  // These defaults describe a runner built from unchanged Options() with no variables set; a row
  // names only the fields it expects to differ.
  std::string user_id = "user-1";
  std::optional<int> batch = 4;  // none: no batch size and no input semaphore
  std::int64_t interval = 1800;
  std::optional<std::string> replica_id = std::nullopt;  // none: a fresh 32-digit hex id
};

// Selects which check a row gets: kNone compares the fields, the other two expect the constructor
// to throw and compare the message.
enum class Failure { kNone, kUserError, kValueError };

struct ConstructionCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;  // variables set for the case
  // Called on a fresh copy of the default options just before construction, so a row's changes
  // can't reach another row.
  std::function<void(vp::BaseRunnerOptions&)> arguments;  // changes to the default arguments
  // Read only when failure is kNone; rows that expect an error leave it empty.
  Fields fields = {};
  Failure failure = Failure::kNone;
  std::string message = "";  // exact for UserError; a part of the text for ValueError
};

TEST_F(ConstructionTest, ArgumentsAndEnvironmentGiveFieldsOrTheExactError) {
  const std::string kNoUser = "Set VANDELOR_USER_ID as environment variables or pass user_id as input arguments";
  auto none = [](vp::BaseRunnerOptions&) {};
  // An empty user_id argument counts as not given, which is what sends the constructor on to
  // VANDELOR_USER_ID.
  auto no_user = [](vp::BaseRunnerOptions& o) { o.user_id.clear(); };
  // The batch size rows mark the edges of the parser. " 16 " gives 16, yet a lone blank is an
  // error, while an empty value means no batch size at all. 99999999999 fits in 64 bits but not in
  // a 32-bit int, whose maximum is 2147483647; the longer number fits in neither, and both must
  // give the same "too large" text. A poll count of -2 is refused even though
  // VANDELOR_MAX_BATCH_SIZE supplies a valid 2, so the poll count is checked in its own right.
  const std::vector<ConstructionCase> cases = {
      {"user id argument wins over the variable", {{"VANDELOR_USER_ID", "env-user"}},
       [](vp::BaseRunnerOptions& o) { o.user_id = "arg-user"; }, {.user_id = "arg-user"}},
      {"user id from the variable", {{"VANDELOR_USER_ID", "env-user"}}, no_user, {.user_id = "env-user"}},
      {"no user id anywhere", {}, no_user, {}, Failure::kUserError, kNoUser},
      {"empty user id variable", {{"VANDELOR_USER_ID", ""}}, no_user, {}, Failure::kUserError, kNoUser},
      {"batch size follows the poll count", {}, [](vp::BaseRunnerOptions& o) { o.num_parallel_polls = 3; },
       {.batch = 3}},
      {"batch size with blanks around it", {{"VANDELOR_MAX_BATCH_SIZE", " 16 "}}, none, {.batch = 16}},
      {"empty batch size: no batch size", {{"VANDELOR_MAX_BATCH_SIZE", ""}}, none, {.batch = std::nullopt}},
      {"blank batch size is no integer", {{"VANDELOR_MAX_BATCH_SIZE", " "}}, none, {}, Failure::kValueError,
       "VANDELOR_MAX_BATCH_SIZE"},
      {"batch size that is a word", {{"VANDELOR_MAX_BATCH_SIZE", "many"}}, none, {}, Failure::kValueError,
       "'many'"},
      {"batch size with two signs", {{"VANDELOR_MAX_BATCH_SIZE", "+-3"}}, none, {}, Failure::kValueError,
       "VANDELOR_MAX_BATCH_SIZE"},
      {"batch size 0", {{"VANDELOR_MAX_BATCH_SIZE", "0"}}, none, {}, Failure::kValueError, "at least 1"},
      {"negative batch size", {{"VANDELOR_MAX_BATCH_SIZE", "-3"}}, none, {}, Failure::kValueError, "at least 1"},
      {"batch size too large", {{"VANDELOR_MAX_BATCH_SIZE", "99999999999"}}, none, {}, Failure::kValueError,
       "VANDELOR_MAX_BATCH_SIZE is too large"},
      {"batch size beyond 64 bits", {{"VANDELOR_MAX_BATCH_SIZE", "99999999999999999999999"}}, none, {},
       Failure::kValueError, "VANDELOR_MAX_BATCH_SIZE is too large"},
      {"no poll workers", {}, [](vp::BaseRunnerOptions& o) { o.num_parallel_polls = 0; }, {},
       Failure::kValueError, "num_parallel_polls must be at least 1, got 0"},
      {"negative poll workers, batch size set", {{"VANDELOR_MAX_BATCH_SIZE", "2"}},
       [](vp::BaseRunnerOptions& o) { o.num_parallel_polls = -2; }, {}, Failure::kValueError,
       "num_parallel_polls must be at least 1, got -2"},
      {"interval 60", {{"MAX_CONN_ERROR_INTERVAL_SEC", "60"}}, none, {.interval = 60}},
      {"empty interval", {{"MAX_CONN_ERROR_INTERVAL_SEC", ""}}, none, {}, Failure::kValueError,
       "MAX_CONN_ERROR_INTERVAL_SEC"},
      {"interval that is a word", {{"MAX_CONN_ERROR_INTERVAL_SEC", "soon"}}, none, {}, Failure::kValueError,
       "'soon'"},
      {"replica id from the variable", {{"VANDELOR_RUNNER_REPLICA_ID", "replica-7"}}, none,
       {.replica_id = "replica-7"}},
      {"empty replica id is kept", {{"VANDELOR_RUNNER_REPLICA_ID", ""}}, none, {.replica_id = ""}},
      {"unknown runner field", {},
       [](vp::BaseRunnerOptions& o) { o.runner_fields = {{"colour", std::string("blue")}}; }, {},
       Failure::kValueError, "Protocol message Runner has no \"colour\" field."},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One guard per pass: SetUp clears the variables only once per test, so a row's values must
    // end with its own pass.
    vp_test::EnvGuard env;
    for (const auto& [name, value] : c.env) env.Set(name, value);
    vp::BaseRunnerOptions options = Options();
    c.arguments(options);

    switch (c.failure) {
      case Failure::kUserError:
        try {
          TestRunner runner(options);
          // Reached only if the constructor did not throw. The failure is non-fatal, so the
          // remaining rows still run.
          ADD_FAILURE() << "constructed";
        } catch (const vp::UserError& e) {
          EXPECT_EQ(e.what(), c.message);
        }
        // Goes on to the next row; a break would only leave the switch and fall into the field
        // checks below.
        continue;
      case Failure::kValueError:
        try {
          TestRunner runner(options);
          ADD_FAILURE() << "constructed";
        } catch (const vp::base::ValueError& e) {
          EXPECT_THAT(e.what(), HasSubstr(c.message));
        }
        continue;
      case Failure::kNone:
        break;
    }

    TestRunner runner(options);
    EXPECT_EQ(runner.user_id(), c.fields.user_id);
    // Compares two optionals, so a row that expects no batch size passes only if the runner has
    // none either.
    EXPECT_EQ(runner.max_batch_inputs(), c.fields.batch);
    if (c.fields.batch) {
      // The semaphore holds exactly `batch` permits: no more can be asked for.
      vp::utils::MultiAcquireSemaphore* semaphore = runner.input_semaphore();
      // Fatal on purpose, since the next lines dereference the pointer.
      ASSERT_NE(semaphore, nullptr);
      // With a batch of 4, taking 4 at once shows that many permits exist, and the release
      // restores them. Asking for 5 must then throw instead of waiting for a permit that can never
      // come.
      semaphore->acquire(*c.fields.batch);
      semaphore->release(*c.fields.batch);
      EXPECT_THROW(semaphore->acquire(*c.fields.batch + 1), vp::base::ValueError);
    } else {
      EXPECT_EQ(runner.input_semaphore(), nullptr);
    }
    EXPECT_EQ(runner.max_conn_error_interval_sec(), c.fields.interval);
    if (c.fields.replica_id) {
      EXPECT_EQ(runner.runner_replica_id(), *c.fields.replica_id);
    } else {
      // A generated id can't be predicted, so only its form is checked.
      EXPECT_TRUE(vp_test::IsLowerHex(runner.runner_replica_id(), 32)) << runner.runner_replica_id();
    }
    // The rest of the identity is stored as given.
    EXPECT_EQ(runner.runner_id(), "runner-1");
    EXPECT_EQ(runner.nodepool_id(), "nodepool-1");
    EXPECT_EQ(runner.compute_cluster_id(), "cluster-1");
    EXPECT_EQ(runner.runner_info().id(), "runner-1");
    EXPECT_NE(runner.stub(), nullptr) << "the first refresh connects";
  }
}

TEST_F(ConstructionTest, ReplicaIdsDifferPerRunner) {
  // SetUp has unset VANDELOR_RUNNER_REPLICA_ID, so both runners generate an id from otherwise
  // equal options.
  TestRunner first(Options());
  TestRunner second(Options());
  EXPECT_NE(first.runner_replica_id(), second.runner_replica_id());
}

TEST_F(ConstructionTest, ConnectionErrorBudgetStartsNow) {
  // Read before construction, so that the stored time can be bracketed between this value and a
  // second reading taken afterwards.
  const double before = vp::base::wall_time();
  TestRunner runner(Options());
  // Held while the test reads the error count and the last connection time directly.
  absl::MutexLock lock(&runner._error_lock);
  EXPECT_EQ(runner._conn_error_count, 0);
  EXPECT_GE(runner._last_successful_conn_time, before);
  EXPECT_LE(runner._last_successful_conn_time, vp::base::wall_time());
}

TEST_F(ConstructionTest, TextFormListsTheGivenFieldsAndId) {
  struct TextCase {
    std::string name;
    std::vector<vp::RunnerField> fields;
    std::string text;
  };
  const std::vector<TextCase> cases = {
      {"only the id", {}, "Runner Details: \nid=runner-1\n"},
      {"extra fields come first, in order",
       {{"description", std::string("a model")}, {"num_replicas", std::int64_t{3}}},
       "Runner Details: \ndescription=a model, num_replicas=3, id=runner-1\n"},
      {"a given id keeps its place and takes the runner id",
       {{"id", std::string("other")}, {"description", std::string("d")}},
       "Runner Details: \nid=runner-1, description=d\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vp::BaseRunnerOptions options = Options();
    options.runner_fields = c.fields;
    TestRunner runner(options);
    EXPECT_EQ(runner.to_string(), c.text);
    // Holds in the third case too, where the given id "other" is replaced by the runner id in the
    // description as well as in the text.
    EXPECT_EQ(runner.runner_info().id(), "runner-1");
  }
}

TEST_F(ConstructionTest, AttributeFallbackAnswersFromTheDescription) {
  vp::BaseRunnerOptions options = Options();
  options.runner_fields = {{"description", std::string("a model")}, {"num_replicas", std::int64_t{2}}};
  TestRunner runner(options);

  EXPECT_EQ(runner.runner_attribute("description"), "a model");
  // Attributes come back as text: the integer 2 is read as "2".
  EXPECT_EQ(runner.runner_attribute("num_replicas"), "2");
  EXPECT_TRUE(runner.has_runner_attribute("description"));
  // The work loop's pool is nowhere before the loop makes one.
  EXPECT_FALSE(runner.has_runner_attribute("pool"));
  EXPECT_EQ(runner.pool(), nullptr);
  try {
    // Asking for an unknown name throws and does not return an empty text, so has_runner_attribute
    // is the way to test for one first.
    runner.runner_attribute("pool");
    ADD_FAILURE() << "no error";
  } catch (const vp::AttributeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("'pool'"));
  }
}

TEST_F(ConstructionTest, ConstructionClearsTheHealthFlagsButAMissingUserLeavesThem) {
  using Flags = vp::utils::HealthProbeRequestHandler;
  // The flags are static and outlive any runner. Earlier constructions may have left them false,
  // so they are raised first to make a later change visible.
  auto set_all = [] {
    Flags::is_alive = true;
    Flags::is_ready = true;
    Flags::is_startup = true;
  };

  set_all();
  {
    vp::BaseRunnerOptions options = Options();
    options.user_id.clear();
    // The runner needs a name here: TestRunner(options); would declare a variable called options
    // and pass it nothing.
    EXPECT_THROW(TestRunner runner(options), vp::UserError);
  }
  // Still raised, so the user id check must come before the step that clears the flags.
  EXPECT_TRUE(Flags::is_alive);
  EXPECT_TRUE(Flags::is_ready);
  EXPECT_TRUE(Flags::is_startup);

  TestRunner runner(Options());
  EXPECT_FALSE(Flags::is_alive);
  EXPECT_FALSE(Flags::is_ready);
  EXPECT_FALSE(Flags::is_startup);
}

TEST_F(ConstructionTest, AFailedFirstConnectionIsLoggedNotRaised) {
  // Declared before the runner so that waits during its construction are already shortened.
  vp_test::ScopedTimeScale fast(0.005);
  // Port 1 on the loopback: nothing listens there.
  TestRunner runner(vp_test::RunnerOptions("http://127.0.0.1:1"));
  // The constructor returns normally with neither stub nor channel, so code using a runner must be
  // ready for a null stub.
  EXPECT_EQ(runner.stub(), nullptr);
  EXPECT_EQ(runner.channel(), nullptr);
}

// The BaseRunner:: qualifier in each call bypasses virtual dispatch; without it the overrides in
// TestRunner would run.
TEST_F(ConstructionTest, BaseVersionsOfTheHooksThrowNotImplemented) {
  TestRunner runner(Options());
  api::RunnerItem item;
  struct HookCase {
    std::string text;
    std::function<void()> call;
  };
  const std::vector<HookCase> cases = {
      {"set_runner_item_output_status() not implemented in base class.",
       [&] { runner.BaseRunner::get_runner_item_output_for_status(api::status::Status()); }},
      {"runner_item_predict() not implemented", [&] { runner.BaseRunner::runner_item_predict(item); }},
      {"runner_item_generate() not implemented", [&] { runner.BaseRunner::runner_item_generate(item); }},
      {"runner_item_stream() not implemented",
       [&] { runner.BaseRunner::runner_item_stream(vp::base::Generator<api::RunnerItem>()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      // The error must come from the call itself: the hooks' results are dropped, so one raised
      // only on reading a generator would go unseen.
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const vp::base::NotImplementedError& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

}  // namespace
