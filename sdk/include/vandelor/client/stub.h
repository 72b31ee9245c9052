// The API stub: the two calls of service V2 on one Channel.
#ifndef VANDELOR_CLIENT_STUB_H_
#define VANDELOR_CLIENT_STUB_H_

#include <memory>
#include <stop_token>

#include "vandelor/api/service.pb.h"
#include "vandelor/client/channel.h"
#include "vandelor/client/runner_items_call.h"

namespace vandelor::client {

// Thread-safe; shares ownership of its Channel.
class V2Stub {
 public:
  explicit V2Stub(std::shared_ptr<Channel> channel);

  // Opens a ProcessRunnerItems call (see RunnerItemsCall). Throws
  // base::ValueError kChannelClosedError when the channel has been closed, and
  // base::ValueError for metadata that cannot be sent.
  std::shared_ptr<RunnerItemsCall> ProcessRunnerItems(RequestSource requests, CallOptions options) const;
  // The same with a pushed request side (RunnerItemsCall::write).
  std::shared_ptr<RunnerItemsCall> ProcessRunnerItems(CallOptions options) const;

  // The unary PostAnnotations call; blocks until it ends. A stop of `cancel`
  // cancels it (also one requested before the call). Throws RpcError when the
  // call ends with a non-OK status (CANCELLED after a cancel),
  // base::ValueError as above.
  vandelor::api::MultiAnnotationResponse PostAnnotations(const vandelor::api::PostAnnotationsRequest& request,
                                                         const CallOptions& options,
                                                         std::stop_token cancel = {}) const;

  const std::shared_ptr<Channel>& channel() const { return channel_; }

 private:
  const std::shared_ptr<Channel> channel_;
};

}  // namespace vandelor::client

#endif  // VANDELOR_CLIENT_STUB_H_
