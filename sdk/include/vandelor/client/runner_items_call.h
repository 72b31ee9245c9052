// One open ProcessRunnerItems call: a bidirectional stream of
// PostRunnerItemOutputsRequest out and MultiRunnerItemResponse in.
//
// The request side is either pushed or pulled. Pushed (the constructor
// without a source): the owner hands each message to write(), which starts
// the write at once from the owner's thread when none is in flight; the
// completion of a write starts the next queued one, and writes_done()
// half-closes after the last. No thread waits for the owner's messages. The
// call's metadata goes with the first message: nothing is sent before it.
//
// Pulled (with a RequestSource): the request side is pulled from a RequestSource by a sender, one message at
// a time, as gRPC's own request iterators are: the source may block while it
// has nothing to send, and returning nullopt ends the request side (a
// half-close). The sender is a thread of a process-wide pool, borrowed for as
// long as the request side is open: no thread is started per call once the
// pool has as many as calls are open at once. Once the call is done the sender stops
// pulling; a source that is blocked at that moment is left to return on its
// own, and the call's destructor waits for it. A source that may block
// forever must therefore be ended by its owner (for example by pushing an end
// marker into the queue it reads) before the call object is destroyed.
//
// The call runs on gRPC's asynchronous API and is driven by the threads that
// wait on it (a read, a sender waiting for its write, the destructor): a
// message is read, and a write completes, in the thread that waits for it.
// The response side is read on demand: the call holds at most one received
// message that read() has not taken, and reads on only once it is taken, so
// gRPC's flow control holds back a server that sends faster than the owner
// reads. read() hands the messages out in arrival order, each read bounded by
// its own time-out. The state queries take in what has arrived without
// waiting (at most every 200 µs); the end of the call (a cancellation, a
// reset, a transport failure, the deadline) is seen by them while messages
// wait unread, a status sent after messages once those are read. A message
// that cannot be parsed ends the call at once, as cancelled (see read()).
// Pushed messages queued behind a write in flight are started by a backstop
// thread once they have waited a millisecond while nobody waits on the call.
// A background call (CallOptions::background) is only ever taken in by that
// thread.
#ifndef VANDELOR_CLIENT_RUNNER_ITEMS_CALL_H_
#define VANDELOR_CLIENT_RUNNER_ITEMS_CALL_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <grpcpp/channel.h>

#include "vandelor/api/service.pb.h"
#include "vandelor/client/channel.h"
#include "vandelor_protocol/base/clock.h"

namespace vandelor::client {

// A blocking source of requests; nullopt ends the request stream. Called only
// from the call's sender, one call at a time. An exception it throws is logged and cancels
// the call, which then ends with UNKNOWN "Exception iterating requests!".
using RequestSource = std::function<std::optional<vandelor::api::PostRunnerItemOutputsRequest>()>;

// Thread-safe: read(), initial_metadata() and the state queries may be called
// from any thread, cancel() too.
class RunnerItemsCall {
 public:
  using Request = vandelor::api::PostRunnerItemOutputsRequest;
  using Response = vandelor::api::MultiRunnerItemResponse;

  // Opens the call on `channel` and starts pulling `requests`. Normally made
  // by V2Stub::ProcessRunnerItems. Throws base::ValueError for call metadata
  // that gRPC cannot send (the error names the key, never the value).
  RunnerItemsCall(std::shared_ptr<grpc::Channel> channel, RequestSource requests,
                  const CallOptions& options);
  // Opens the call with a pushed request side: nothing is sent before the
  // first write(). Throws as above.
  RunnerItemsCall(std::shared_ptr<grpc::Channel> channel, const CallOptions& options);
  // Cancels the call if it is still running, then waits until gRPC has let go
  // of it and the sender has returned (unless destroyed from inside the
  // request source, where the sender finishes on its own).
  ~RunnerItemsCall();
  RunnerItemsCall(const RunnerItemsCall&) = delete;
  RunnerItemsCall& operator=(const RunnerItemsCall&) = delete;

  // The next message, in arrival order. Returns nullopt once the server has
  // ended the call with OK and every message has been read. Throws RpcError
  // with the call's code and details once the messages are drained when it
  // ended with any other status (DEADLINE_EXCEEDED included). After cancel()
  // it throws RpcError CANCELLED at once, dropping what is still buffered.
  // A message that cannot be parsed ends the call: this then throws RpcError
  // CANCELLED whose details name the message type (never its content), and
  // done() and cancelled() are true.
  // Throws base::TimeoutError when nothing arrives within `timeout` (used as
  // given, so callers pass base::scaled(...)); the call stays usable.
  std::optional<Response> read(vandelor_protocol::base::SteadyClock::duration timeout);

  // The server's initial metadata. Waits at most `timeout` for it (throwing
  // base::TimeoutError after that); empty when the call ended without any.
  std::multimap<std::string, std::string> initial_metadata(
      vandelor_protocol::base::SteadyClock::duration timeout);

  // Started and not yet done.
  bool running() const;
  // The call has ended: the server sent its status, the transport failed, or
  // cancel() was called.
  bool done() const;
  // The call ended because of cancel(), or with the status CANCELLED.
  bool cancelled() const;
  // Cancels the call unless it has already ended. Returns at once; a read
  // blocked in another thread wakes and throws RpcError CANCELLED.
  void cancel();

  // Pushed request side only (see the class comment); messages are sent in
  // the order of the calls, from any thread.
  // Queues `message`; the write starts at once when none is in flight.
  // Returns false, dropping it, once writes are over (half-closed, a write
  // failed, or the call has ended).
  bool write(Request message);
  // Half-closes after the messages queued so far. `on_taken`, unless empty,
  // runs at the moment the half-close starts, when every earlier message has
  // been written (on whichever thread starts it; it must not block or use
  // this call). Returns
  // false once writes are over or already being closed; `on_taken` then
  // never runs.
  bool writes_done(std::function<void()> on_taken = {});

 private:
  class State;

  std::shared_ptr<State> state_;  // shared with the sender
};

}  // namespace vandelor::client

#endif  // VANDELOR_CLIENT_RUNNER_ITEMS_CALL_H_
