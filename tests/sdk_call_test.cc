// The ProcessRunnerItems call object and the closable channel, against the
// in-process fake API server.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <absl/synchronization/mutex.h>
#include <absl/synchronization/notification.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/time_scale.h"
#include "support/fake_api_server.h"
#include "vandelor/client/base.h"
#include "vandelor_protocol/base/errors.h"

namespace {

namespace api = vandelor::api;
namespace client = vandelor::client;
namespace base = vandelor_protocol::base;
using std::chrono::milliseconds;
using vp_test::FakeApiServer;
using vp_test::Script;

constexpr auto kLongWait = std::chrono::seconds(20);

using TimeScale = vp_test::ScopedTimeScale;

// A blocking request source fed by the test.
class RequestQueue {
 public:
  void Push(std::optional<api::PostRunnerItemOutputsRequest> request) {
    absl::MutexLock lock(&mu_);
    queue_.push_back(std::move(request));
  }
  void End() { Push(std::nullopt); }

  std::optional<api::PostRunnerItemOutputsRequest> Pop() {
    absl::MutexLock lock(&mu_);
    auto ready = [this]() {
      mu_.AssertReaderHeld();
      return !queue_.empty();
    };
    mu_.Await(absl::Condition(&ready));
    auto request = std::move(queue_.front());
    queue_.pop_front();
    return request;
  }

 private:
  absl::Mutex mu_;
  std::deque<std::optional<api::PostRunnerItemOutputsRequest>> queue_ ABSL_GUARDED_BY(mu_);
};

api::PostRunnerItemOutputsRequest Request(const std::string& runner_item_id) {
  api::PostRunnerItemOutputsRequest request;
  request.set_runner_id("runner-1");
  request.set_runner_item_id(runner_item_id);
  return request;
}

api::MultiRunnerItemResponse Response(const std::string& item_id) {
  return vp_test::WorkItem(item_id, api::UNARY_UNARY);
}

class CallTest : public ::testing::Test {
 protected:
  struct Opened {
    std::shared_ptr<client::RunnerItemsCall> call;
    std::shared_ptr<RequestQueue> requests;
  };

  void SetUp() override {
    client::AuthHelper auth("user-1", "app-1", server_.base_url(), "call-test-pat", "");
    std::tie(stub_, channel_) = auth.get_stub_and_channel();
  }

  // Every queue gets its end marker before the calls go, so that no sender
  // stays blocked in its source.
  void TearDown() override {
    for (auto& opened : opened_) opened.requests->End();
    opened_.clear();
  }

  // Opens a call whose request stream starts with one message ("start").
  Opened Open(client::CallOptions options = {}) {
    auto requests = std::make_shared<RequestQueue>();
    requests->Push(Request("start"));
    auto call = stub_->ProcessRunnerItems([requests]() { return requests->Pop(); }, std::move(options));
    opened_.push_back({call, requests});
    return opened_.back();
  }

  FakeApiServer server_;
  std::shared_ptr<client::V2Stub> stub_;
  std::shared_ptr<client::Channel> channel_;
  std::vector<Opened> opened_;
};

TEST_F(CallTest, ReadThatTimesOutLeavesTheCallUsable) {
  // The server answers only after the client's second message, which the
  // client sends after its first read has timed out.
  server_.QueueScript(Script().Expect(2).Send(Response("item-1")).Send(Response("item-2")).Finish());
  Opened opened = Open();

  EXPECT_THROW(opened.call->read(milliseconds(50)), base::TimeoutError);
  EXPECT_TRUE(opened.call->running());

  opened.requests->Push(Request("go"));
  auto first = opened.call->read(kLongWait);
  auto second = opened.call->read(kLongWait);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->runner_items(0).id(), "item-1");
  EXPECT_EQ(second->runner_items(0).id(), "item-2");
  EXPECT_EQ(opened.call->read(kLongWait), std::nullopt);
  EXPECT_TRUE(opened.call->done());
  EXPECT_FALSE(opened.call->cancelled());

  const auto record = server_.call(0);
  ASSERT_EQ(record.received.size(), 2u);
  EXPECT_EQ(record.received[0].runner_item_id(), "start");
  EXPECT_EQ(record.received[1].runner_item_id(), "go");
}

TEST_F(CallTest, CancelFromAnotherThreadUnblocksARead) {
  Opened opened = Open();  // the default script waits for the client
  ASSERT_TRUE(server_.WaitForMessages(0, 1));

  std::optional<grpc::StatusCode> code;
  std::thread reader([&]() {
    try {
      opened.call->read(kLongWait);
    } catch (const client::RpcError& e) {
      code = e.code();
    } catch (...) {
    }
  });
  std::this_thread::sleep_for(milliseconds(100));  // let the read start waiting
  opened.call->cancel();
  reader.join();

  EXPECT_EQ(code, grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(opened.call->cancelled());
  EXPECT_TRUE(opened.call->done());
  EXPECT_FALSE(opened.call->running());
  ASSERT_TRUE(server_.WaitForCallDone(0));
  EXPECT_TRUE(server_.call(0).cancelled);
}

TEST_F(CallTest, CancelDropsWhatIsStillBuffered) {
  absl::Notification both_sent;
  server_.QueueScript(
      Script().Send(Response("item-1")).Send(Response("item-2")).Run([&] { both_sent.Notify(); }));
  Opened opened = Open();
  ASSERT_TRUE(opened.call->read(kLongWait));
  ASSERT_TRUE(both_sent.WaitForNotificationWithTimeout(absl::Seconds(20)));
  std::this_thread::sleep_for(milliseconds(50));  // item-2 now sits in the call's buffer

  opened.call->cancel();
  try {
    opened.call->read(kLongWait);
    FAIL() << "a read after cancel() must fail";
  } catch (const client::RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::CANCELLED);
  }
}

// A message of `bytes` bytes (in its description), numbered by its item id.
api::MultiRunnerItemResponse BigResponse(int index, size_t bytes) {
  api::MultiRunnerItemResponse response = Response("big-" + std::to_string(index));
  response.mutable_status()->set_description(std::string(bytes, 'x'));
  return response;
}

// Asks the state queries for `how_long`, as a result loop does after every
// output; they take in what has arrived.
void AskTheStateFor(client::RunnerItemsCall& call, std::chrono::milliseconds how_long) {
  const auto until = std::chrono::steady_clock::now() + how_long;
  while (std::chrono::steady_clock::now() < until) {
    call.done();
    call.cancelled();
    std::this_thread::sleep_for(milliseconds(2));
  }
}

// Messages are read on demand: a server that sends much more than the reader
// takes sees its writes held up by flow control, and what it sent still
// arrives whole and in order once the reader takes it.
TEST_F(CallTest, ASenderThatOutpacesTheReaderIsHeldBack) {
  // 64 MiB in all: far beyond what gRPC's flow-control windows let through
  // unread (a few MiB on loopback once its bandwidth probes have grown them).
  constexpr int kMessages = 512;
  constexpr size_t kBytes = 128 * 1024;
  std::atomic<int> sent{0};
  Script script;
  for (int i = 0; i < kMessages; ++i) script.Send(BigResponse(i, kBytes)).Run([&sent] { ++sent; });
  server_.QueueScript(script.Finish());
  Opened opened = Open();
  ASSERT_TRUE(opened.call->read(kLongWait));

  AskTheStateFor(*opened.call, milliseconds(300));
  EXPECT_LT(sent.load(), kMessages / 4) << "the call took in what nobody read";
  EXPECT_FALSE(opened.call->done());

  for (int i = 1; i < kMessages; ++i) {
    auto message = opened.call->read(kLongWait);
    ASSERT_TRUE(message) << i;
    EXPECT_EQ(message->runner_items(0).id(), "big-" + std::to_string(i));
    EXPECT_EQ(message->status().description().size(), kBytes);
  }
  EXPECT_EQ(opened.call->read(kLongWait), std::nullopt);
  EXPECT_EQ(sent.load(), kMessages);
}

// The end of a call is seen by the state queries while messages wait unread:
// the work loop stops handing on outputs for a call that has ended.
TEST_F(CallTest, TheEndOfTheCallIsSeenWhileMessagesWaitUnread) {
  struct Case {
    const char* name;
    client::CallOptions options;
    bool cancel;  // else the call's deadline ends it
    grpc::StatusCode code;
  };
  const Case cases[] = {
      {"cancelled", {}, true, grpc::StatusCode::CANCELLED},
      {"deadline", {.timeout = base::Seconds(0.3)}, false, grpc::StatusCode::DEADLINE_EXCEEDED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    for (int i = 0; i < 16; ++i) script.Send(BigResponse(i, 128 * 1024));
    server_.QueueScript(script.Finish());
    Opened opened = Open(c.options);
    ASSERT_TRUE(opened.call->read(kLongWait));
    AskTheStateFor(*opened.call, milliseconds(50));  // messages now wait
    if (c.cancel) opened.call->cancel();
    const auto until = std::chrono::steady_clock::now() + kLongWait;
    while (!opened.call->done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_TRUE(opened.call->done());
    EXPECT_FALSE(opened.call->running());
    EXPECT_EQ(opened.call->cancelled(), c.cancel);
    try {
      while (opened.call->read(kLongWait)) {
      }
      ADD_FAILURE() << "ended cleanly";
    } catch (const client::RpcError& e) {
      EXPECT_EQ(e.code(), c.code);
    }
  }
}

// A message that cannot be parsed ends the call at once, as cancelled, with
// an error that names the message's type and nothing of its content; the
// messages after it are never handed out.
TEST_F(CallTest, AMessageThatCannotBeParsedEndsTheCallAtOnce) {
  api::MultiRunnerItemResponse spoiled = Response("secret-id\xff");
  for (int i = 0; i < 2; ++i) {
    server_.QueueScript(Script().Send(Response("good")).Send(spoiled).Send(Response("after")));
  }
  for (const bool background : {false, true}) {
    SCOPED_TRACE(background ? "background" : "own queue");
    Opened opened = Open({.background = background});
    auto first = opened.call->read(kLongWait);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->runner_items(0).id(), "good");
    const auto start = std::chrono::steady_clock::now();
    try {
      opened.call->read(kLongWait);
      ADD_FAILURE() << "read on past a message that cannot be parsed";
    } catch (const client::RpcError& e) {
      EXPECT_EQ(e.code(), grpc::StatusCode::CANCELLED);
      EXPECT_THAT(e.details(), ::testing::HasSubstr("could not be parsed (vandelor.api.MultiRunnerItemResponse)"));
      EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr("secret-id")));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(opened.call->done());
    EXPECT_TRUE(opened.call->cancelled());
    EXPECT_THROW(opened.call->read(kLongWait), client::RpcError);
  }
}

TEST_F(CallTest, DoneTurnsTrueWhenTheServerEndsTheCallWithoutARead) {
  server_.QueueScript(Script().Send(Response("item-1")).Finish());
  // The request source stays blocked (no end marker): the call must end anyway.
  Opened opened = Open();
  ASSERT_TRUE(server_.WaitForCallDone(0));
  const auto until = std::chrono::steady_clock::now() + kLongWait;
  while (!opened.call->done() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_TRUE(opened.call->done());
  EXPECT_FALSE(opened.call->running());
  EXPECT_FALSE(opened.call->cancelled());
  // What arrived before the end is still handed out, then the clean end.
  auto message = opened.call->read(kLongWait);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->runner_items(0).id(), "item-1");
  EXPECT_EQ(opened.call->read(kLongWait), std::nullopt);
}

TEST_F(CallTest, MessagesAbove4MiBPassBothWays) {
  const std::string big(5 * 1024 * 1024 + 17, 'x');
  api::MultiRunnerItemResponse big_response = Response("big");
  big_response.mutable_status()->set_description(big);
  server_.QueueScript(Script().Expect(2).Send(big_response).Finish());

  Opened opened = Open();
  api::PostRunnerItemOutputsRequest big_request = Request("big");
  big_request.mutable_status()->set_details(big);
  opened.requests->Push(big_request);

  auto message = opened.call->read(kLongWait);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->status().description().size(), big.size());
  EXPECT_EQ(opened.call->read(kLongWait), std::nullopt);
  const auto record = server_.call(0);
  ASSERT_EQ(record.received.size(), 2u);
  EXPECT_EQ(record.received[1].status().details().size(), big.size());
}

TEST_F(CallTest, MetadataArrivesAsSent) {
  const client::Metadata sent = {
      {"x-request-id", "runner-0123456789abcdef-p"},
      {"authorization", "Key call-test-pat"},
      {"x-repeated", "first"},
      {"x-repeated", "second"},
  };
  Opened opened = Open({.metadata = sent});
  ASSERT_TRUE(server_.WaitForMessages(0, 1));

  // gRPC orders metadata by key on the wire; values and the order of pairs
  // that share a key are kept.
  client::Metadata expected = sent;
  std::stable_sort(expected.begin(), expected.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  EXPECT_EQ(server_.call(0).client_metadata, expected);
}

TEST_F(CallTest, MetadataThatGrpcCannotSendIsRefusedWithoutShowingTheValue) {
  const std::string secret_looking = "Key line\nbreak";
  const client::Metadata cases[] = {
      {{"Upper-Case", "v"}},
      {{"grpc-timeout", "1S"}},
      {{"authorization", secret_looking}},
  };
  for (const auto& metadata : cases) {
    SCOPED_TRACE(metadata[0].first);
    try {
      stub_->ProcessRunnerItems([] { return std::nullopt; }, {.metadata = metadata});
      ADD_FAILURE() << "accepted";
    } catch (const base::ValueError& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(metadata[0].first));
      EXPECT_THAT(e.what(), ::testing::Not(::testing::HasSubstr(secret_looking)));
    }
  }
  EXPECT_EQ(server_.call_count(), 0);
}

TEST_F(CallTest, InitialMetadata) {
  // Sent by the server: read as sent.
  server_.QueueScript(Script().SendInitialMetadata({{"req_id", "req-42"}, {"tracing-span-info", "span-7"}}));
  Opened with = Open();
  const auto metadata = with.call->initial_metadata(kLongWait);
  EXPECT_EQ(metadata.count("req_id"), 1u);
  EXPECT_EQ(metadata.find("req_id")->second, "req-42");
  EXPECT_EQ(metadata.find("tracing-span-info")->second, "span-7");

  // Not sent yet: the wait is bounded.
  Opened pending = Open();  // default script: no metadata until the call ends
  EXPECT_THROW(pending.call->initial_metadata(milliseconds(50)), base::TimeoutError);

  // The call ends without any: empty.
  server_.QueueScript(Script().Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "gone")));
  Opened ended = Open();
  EXPECT_TRUE(ended.call->initial_metadata(kLongWait).empty());
}

TEST_F(CallTest, AFailedCallReachesReadAsRpcErrorAfterItsMessages) {
  struct Case {
    const char* name;
    Script script;
    client::CallOptions options;
    int messages_before;
    grpc::StatusCode code;
    std::string details;
  };
  const std::vector<Case> cases = {
      {"server error", Script().Send(Response("a")).Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "no runner")),
       {}, 1, grpc::StatusCode::NOT_FOUND, "no runner"},
      {"unavailable", Script().Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "draining")), {}, 0,
       grpc::StatusCode::UNAVAILABLE, "draining"},
      {"deadline", Script(), {.timeout = base::Seconds(0.2)}, 0, grpc::StatusCode::DEADLINE_EXCEEDED, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.QueueScript(c.script);
    Opened opened = Open(c.options);
    for (int i = 0; i < c.messages_before; ++i) EXPECT_TRUE(opened.call->read(kLongWait));
    try {
      opened.call->read(kLongWait);
      ADD_FAILURE() << "no error";
    } catch (const client::RpcError& e) {
      EXPECT_EQ(e.code(), c.code);
      if (!c.details.empty()) {
        EXPECT_EQ(e.details(), c.details);
      }
      EXPECT_THAT(e.what(), ::testing::HasSubstr(std::string(client::status_code_name(c.code))));
    }
    EXPECT_TRUE(opened.call->done());
    EXPECT_FALSE(opened.call->cancelled());
  }
}

TEST_F(CallTest, ARequestSourceThatThrowsEndsTheCall) {
  int pulls = 0;
  auto call = stub_->ProcessRunnerItems(
      [&pulls]() -> std::optional<api::PostRunnerItemOutputsRequest> {
        if (pulls++ == 0) return Request("start");
        throw std::runtime_error("queue broke");
      },
      {});
  try {
    while (call->read(kLongWait)) {
    }
    ADD_FAILURE() << "ended cleanly";
  } catch (const client::RpcError& e) {
    EXPECT_EQ(e.code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(e.details(), "Exception iterating requests!");
  }
  EXPECT_TRUE(call->done());
}

TEST_F(CallTest, DeadlineIsSentAsGiven) {
  struct Case {
    std::optional<base::Seconds> timeout;
    std::optional<double> remaining;
  };
  const Case cases[] = {{base::Seconds(1845), 1845.0}, {std::nullopt, std::nullopt}};
  TimeScale scale(0.001);  // must not shrink what the server is told
  int index = 0;
  for (const auto& c : cases) {
    Opened opened = Open({.timeout = c.timeout});
    ASSERT_TRUE(server_.WaitForMessages(index, 1));
    const auto record = server_.call(index++);
    if (c.remaining) {
      ASSERT_TRUE(record.deadline_remaining);
      // gRPC rounds a deadline up to a few significant digits on the wire.
      EXPECT_NEAR(record.deadline_remaining->count(), *c.remaining, 20.0);
    } else {
      EXPECT_FALSE(record.deadline);
    }
  }
}

TEST_F(CallTest, DestroyingAnOpenCallCancelsIt) {
  {
    Opened opened = Open();
    ASSERT_TRUE(server_.WaitForMessages(0, 1));
    opened.requests->End();
    opened_.clear();
  }  // the last reference goes here
  ASSERT_TRUE(server_.WaitForCallDone(0));
  EXPECT_TRUE(server_.call(0).cancelled);
}

// The last reference to a call may go inside its own request source, on the
// sender's thread: the destructor cannot wait for that sender, which finishes
// on its own once the source returns.
TEST_F(CallTest, DestroyingACallFromInsideItsRequestSourceDoesNotHang) {
  server_.QueueScript(Script().Expect(1).Send(Response("item")).ExpectHalfClose().Finish());
  struct Shared {
    std::shared_ptr<client::RunnerItemsCall> call;
    absl::Notification go;
    absl::Notification destroyed;
    int pulls = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->call = stub_->ProcessRunnerItems(
      [shared]() -> std::optional<api::PostRunnerItemOutputsRequest> {
        if (shared->pulls++ == 0) return Request("start");
        shared->go.WaitForNotification();
        shared->call.reset();  // the last reference
        shared->destroyed.Notify();
        return std::nullopt;
      },
      {});
  EXPECT_TRUE(shared->call->read(kLongWait));
  shared->go.Notify();  // the test thread no longer touches the call
  EXPECT_TRUE(shared->destroyed.WaitForNotificationWithTimeout(absl::FromChrono(kLongWait)));
  ASSERT_TRUE(server_.WaitForCallDone(0));
}

TEST_F(CallTest, AClosedChannelRefusesNewCallsWhileOpenOnesFinish) {
  server_.QueueScript(Script().Expect(2).Send(Response("after-close")).Finish());
  Opened open_before = Open();
  ASSERT_TRUE(server_.WaitForMessages(0, 1));

  channel_->close();
  EXPECT_TRUE(channel_->closed());
  try {
    stub_->ProcessRunnerItems([] { return std::nullopt; }, {});
    ADD_FAILURE() << "a new call opened on a closed channel";
  } catch (const base::ValueError& e) {
    EXPECT_STREQ(e.what(), "Cannot invoke RPC: Channel closed!");
  }
  EXPECT_THROW(stub_->PostAnnotations(api::PostAnnotationsRequest(), {}), base::ValueError);

  // The call opened before the close still sends, receives and ends normally.
  open_before.requests->Push(Request("after-close"));
  auto message = open_before.call->read(kLongWait);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->runner_items(0).id(), "after-close");
  EXPECT_EQ(open_before.call->read(kLongWait), std::nullopt);
  EXPECT_FALSE(open_before.call->cancelled());
  EXPECT_EQ(server_.call_count(), 1);
}

TEST_F(CallTest, CallsOneAfterAnotherReuseTheirSenderThreads) {
  // Each call's request source notes how many calls its thread has served.
  // A thread started per call never gets past the first; reused threads,
  // however many are idle (earlier tests leave some), serve more than one of
  // calls that outnumber them.
  constexpr int kCalls = 20;
  std::vector<int> served_by_thread;
  for (int i = 0; i < kCalls; ++i) {
    server_.QueueScript(Script().Expect(1).Send(Response("item")).Finish());
    int pulls = 0;
    auto call = stub_->ProcessRunnerItems(
        [&served_by_thread, &pulls]() -> std::optional<api::PostRunnerItemOutputsRequest> {
          thread_local int calls_served = 0;
          if (pulls++ > 0) return std::nullopt;
          served_by_thread.push_back(++calls_served);
          return Request("start");
        },
        {});
    EXPECT_TRUE(call->read(kLongWait));
    EXPECT_EQ(call->read(kLongWait), std::nullopt);
  }  // each call is gone, with its sender, before the next opens
  ASSERT_EQ(served_by_thread.size(), static_cast<size_t>(kCalls));
  EXPECT_GT(*std::max_element(served_by_thread.begin(), served_by_thread.end()), 1);
}

// A pushed request side: writes started by the pushing thread and chained by
// their completions, in order, then the half-close after the last.
TEST_F(CallTest, PushedMessagesGoOutInOrderThenTheHalfClose) {
  constexpr int kMessages = 200;  // a burst: most are queued behind a write in flight
  server_.QueueScript(Script().Expect(kMessages).ExpectHalfClose().Send(Response("item")).Finish());
  auto call = stub_->ProcessRunnerItems(client::CallOptions{});
  for (int i = 0; i < kMessages; ++i) EXPECT_TRUE(call->write(Request("m" + std::to_string(i))));
  std::atomic<int> taken{0};
  EXPECT_TRUE(call->writes_done([&taken] { ++taken; }));
  // Nothing goes after the half-close was queued, and it is queued once.
  EXPECT_FALSE(call->write(Request("late")));
  EXPECT_FALSE(call->writes_done([&taken] { taken += 100; }));

  EXPECT_TRUE(call->read(kLongWait));
  EXPECT_EQ(call->read(kLongWait), std::nullopt);
  EXPECT_EQ(taken.load(), 1);
  ASSERT_TRUE(server_.WaitForCallDone(0));
  const auto record = server_.call(0);
  EXPECT_TRUE(record.half_closed);
  ASSERT_EQ(record.received.size(), static_cast<size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(record.received[i].runner_item_id(), "m" + std::to_string(i));
}

TEST_F(CallTest, APushedRequestSideRefusesWritesOnceTheCallIsOver) {
  struct Case {
    const char* name;
    bool cancel;  // else the server ends the call
  };
  for (const Case& c : {Case{"server ends", false}, Case{"cancelled", true}}) {
    SCOPED_TRACE(c.name);
    const int index = server_.call_count();
    if (!c.cancel) server_.QueueScript(Script().Expect(1).Finish());
    auto call = stub_->ProcessRunnerItems(client::CallOptions{});
    ASSERT_TRUE(call->write(Request("start")));
    ASSERT_TRUE(server_.WaitForMessages(index, 1));
    if (c.cancel) {
      call->cancel();
    } else {
      EXPECT_EQ(call->read(kLongWait), std::nullopt);
    }
    // Writes close once the response side has ended; a write may still be
    // accepted just before, and fails on the wire.
    const auto until = std::chrono::steady_clock::now() + kLongWait;
    while (call->write(Request("after")) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_FALSE(call->write(Request("after")));
    bool taken = false;
    EXPECT_FALSE(call->writes_done([&taken] { taken = true; }));
    EXPECT_FALSE(taken);
    EXPECT_TRUE(call->done());
  }  // the call goes here: its destructor must not wait for an end marker
}

TEST_F(CallTest, DestroyingAPushedCallWithItsRequestSideOpenCancelsIt) {
  {
    auto call = stub_->ProcessRunnerItems(client::CallOptions{});
    ASSERT_TRUE(call->write(Request("start")));
    ASSERT_TRUE(server_.WaitForMessages(0, 1));
  }
  ASSERT_TRUE(server_.WaitForCallDone(0));
  EXPECT_TRUE(server_.call(0).cancelled);
}

// Nobody reads or asks about these calls while the server waits: what they
// need comes in and goes out all the same.
TEST_F(CallTest, ACallNobodyWaitsOnStillSendsItsQueuedMessagesAndTheHalfClose) {
  // Larger together than the connection's first flow-control window: the
  // writes go out only as the server's window updates are taken in.
  constexpr int kMessages = 8;
  const std::string big(1024 * 1024, 'x');
  server_.QueueScript(Script().Expect(kMessages).ExpectHalfClose().Finish());
  auto call = stub_->ProcessRunnerItems(client::CallOptions{});
  for (int i = 0; i < kMessages; ++i) {
    api::PostRunnerItemOutputsRequest message = Request("m" + std::to_string(i));
    message.mutable_status()->set_details(big);
    ASSERT_TRUE(call->write(std::move(message)));
  }
  ASSERT_TRUE(call->writes_done());
  // gRPC itself would get them going again only after seconds (its backup
  // poller); the bound is generous for a loaded machine.
  ASSERT_TRUE(server_.WaitForCallDone(0, std::chrono::seconds(4)));
  const auto record = server_.call(0);
  EXPECT_TRUE(record.half_closed);
  EXPECT_EQ(record.received.size(), static_cast<size_t>(kMessages));
}

TEST_F(CallTest, ABackgroundCallReceivesWhileItsReaderOnlyWaits) {
  server_.QueueScript(Script().Expect(1).Send(Response("item-1")).Expect(1).Send(Response("item-2")).Finish());
  client::CallOptions options;
  options.background = true;
  Opened opened = Open(options);
  auto first = opened.call->read(kLongWait);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->runner_items(0).id(), "item-1");
  // The pulled request side of a background call goes out too.
  opened.requests->Push(Request("go"));
  auto second = opened.call->read(kLongWait);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->runner_items(0).id(), "item-2");
  EXPECT_EQ(opened.call->read(kLongWait), std::nullopt);
  EXPECT_FALSE(opened.call->cancelled());
}

// The context switches so far (voluntary and not) of this process's thread
// named `name`; -1 when there is none.
long ThreadSwitches(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string thread_name;
    if (!std::getline(comm, thread_name) || thread_name != name) continue;
    std::ifstream status(task.path() / "status");
    long switches = 0;
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        switches += std::stol(line.substr(line.find(':') + 1));
      }
    }
    return switches;
  }
  return -1;
}

// With no call holding an item the backstop blocks in its queue instead of
// looking every few milliseconds, also while a call whose item is answered
// (its request side closed) waits for the API to end it, as the work loop
// keeps such calls.
TEST_F(CallTest, TheBackstopSleepsWhileNoCallHasAnItemInHand) {
  absl::Notification go;
  server_.QueueScript(Script()
                          .Expect(1)
                          .Run([&go] { go.WaitForNotificationWithTimeout(absl::FromChrono(kLongWait)); })
                          .Send(Response("after-the-quiet")));
  Opened control = Open({.background = true});
  ASSERT_TRUE(server_.WaitForMessages(0, 1));
  server_.QueueScript(Script().Expect(1).Send(Response("item")).ExpectHalfClose(kLongWait));
  auto work = stub_->ProcessRunnerItems(client::CallOptions{});
  ASSERT_TRUE(work->write(Request("start")));
  ASSERT_TRUE(work->read(kLongWait));
  ASSERT_TRUE(work->write(Request("result")));
  ASSERT_TRUE(work->writes_done());
  ASSERT_TRUE(server_.WaitForMessages(1, 2));

  // Back to sleep within a second of the last item.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  const long before = ThreadSwitches("call-backstop");
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long woken = ThreadSwitches("call-backstop") - before;
  EXPECT_LT(woken, 20) << "wake-ups of the backstop in one idle second";
  EXPECT_FALSE(work->done()) << "the kept call is still open";

  // A sleeping backstop still takes in what comes for a background call.
  go.Notify();
  auto message = control.call->read(kLongWait);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->runner_items(0).id(), "after-the-quiet");
}

}  // namespace
