/*
 * Guards a shared gRPC channel with a mutex so that one thread can close it while others fetch it;
 * a null channel_ is the closed state.
 */
#include "vandelor/client/channel.h"

#include "vandelor_protocol/base/errors.h"

namespace vandelor::client {

Channel::Channel(std::shared_ptr<grpc::Channel> channel, std::string target)
    : target_(std::move(target)), channel_(std::move(channel)) {}

void Channel::close() {
  std::shared_ptr<grpc::Channel> released;
  {
    absl::MutexLock lock(&mu_);
    // The move leaves channel_ null, so a second close() finds nothing to release.
    released = std::move(channel_);
  }
  // `released` goes here, outside the lock; open calls keep their own reference.
}

bool Channel::closed() const {
  absl::MutexLock lock(&mu_);
  return channel_ == nullptr;
}

std::shared_ptr<grpc::Channel> Channel::grpc_channel() const {
  absl::MutexLock lock(&mu_);
  if (!channel_) throw vandelor_protocol::base::ValueError(kChannelClosedError);
  return channel_;
}

}  // namespace vandelor::client
