#include "vandelor/client/stub.h"

#include <grpcpp/client_context.h>

#include "internal.h"
#include "vandelor/api/service.grpc.pb.h"
#include "vandelor/client/errors.h"

namespace vandelor::client {

V2Stub::V2Stub(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}

std::shared_ptr<RunnerItemsCall> V2Stub::ProcessRunnerItems(RequestSource requests, CallOptions options) const {
  return std::make_shared<RunnerItemsCall>(channel_->grpc_channel(), std::move(requests), options);
}

// With no request source, the caller pushes messages with write() and half-closes with
// writes_done().
std::shared_ptr<RunnerItemsCall> V2Stub::ProcessRunnerItems(CallOptions options) const {
  return std::make_shared<RunnerItemsCall>(channel_->grpc_channel(), options);
}

vandelor::api::MultiAnnotationResponse V2Stub::PostAnnotations(const vandelor::api::PostAnnotationsRequest& request,
                                                               const CallOptions& options,
                                                               std::stop_token cancel) const {
  // A generated stub per call: holding one would keep a closed channel's
  // connection alive for as long as this stub lives.
  auto stub = vandelor::api::V2::NewStub(channel_->grpc_channel());
  grpc::ClientContext context;
  internal::apply_call_options(options, &context);
  vandelor::api::MultiAnnotationResponse response;
  // Before the call starts, a cancel makes it fail at once.
  std::stop_callback on_cancel(cancel, [&context] { context.TryCancel(); });
  const grpc::Status status = stub->PostAnnotations(&context, request, &response);
  if (!status.ok()) throw RpcError(status);
  return response;
}

}  // namespace vandelor::client
