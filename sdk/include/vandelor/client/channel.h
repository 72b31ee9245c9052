// A closable connection to the API, and the options of one call on it.
//
// gRPC's C++ channel cannot be closed by hand; it goes away with its last
// user. Channel adds the close the runner relies on: after close(), opening a
// new call on it fails at once with base::ValueError
// "Cannot invoke RPC: Channel closed!", while calls that are already open run
// on to their own end (they hold the connection until then; nothing cancels
// them). Once the last open call has ended, the connection is released.
#ifndef VANDELOR_CLIENT_CHANNEL_H_
#define VANDELOR_CLIENT_CHANNEL_H_

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/channel.h>

#include "vandelor_protocol/base/clock.h"

namespace vandelor::client {

// Call metadata: (key, value) pairs. Keys are lower-case header names. gRPC
// orders pairs by key on the wire; pairs with the same key keep their order.
using Metadata = std::vector<std::pair<std::string, std::string>>;

// Options of one call.
struct CallOptions {
  Metadata metadata = {};
  // The call's deadline, counted from the moment the call is opened; none
  // means no deadline. Used as given (not time-scaled): it is what the server
  // is told.
  std::optional<vandelor_protocol::base::Seconds> timeout = std::nullopt;
  // Off: a call on a channel in a failure state fails at once instead of
  // waiting for the channel to recover.
  bool wait_for_ready = false;
  // For a long-lived call that mostly waits (the control stream): the thread
  // that waits on it never polls the connection itself; a backstop thread
  // takes in what arrives for it (every millisecond while calls have items
  // in hand or it has just had a message; otherwise it waits for it). A
  // waiting thread that polls while calls have items in hand would become
  // gRPC's poller for every call of the process and hand each of their
  // events over to their own threads.
  bool background = false;
};

// The text of the error a call opened on a closed channel fails with.
inline constexpr char kChannelClosedError[] = "Cannot invoke RPC: Channel closed!";

// Thread-safe.
class Channel {
 public:
  // `target` names the peer in error texts ("host:port").
  Channel(std::shared_ptr<grpc::Channel> channel, std::string target);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Refuses new calls from now on. Idempotent; never throws.
  void close();
  bool closed() const;

  // The gRPC channel to open a new call on.
  // Throws base::ValueError kChannelClosedError after close().
  std::shared_ptr<grpc::Channel> grpc_channel() const;

  const std::string& target() const { return target_; }

 private:
  const std::string target_;

  mutable absl::Mutex mu_;
  std::shared_ptr<grpc::Channel> channel_ ABSL_GUARDED_BY(mu_);  // null once closed
};

}  // namespace vandelor::client

#endif  // VANDELOR_CLIENT_CHANNEL_H_
