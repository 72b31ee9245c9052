/*
 * Sends a batch of annotations in one blocking call, over a stub that all uploads on the client
 * share. The mutex covers only getting or dropping that stub, so the calls themselves can overlap.
 */
#include "vandelor/client/input.h"

#include <fmt/format.h>

#include "internal.h"
#include "vandelor/api/status/status_code.pb.h"
#include "vandelor/utils/logging.h"
#include "vandelor_protocol/base/errors.h"

namespace vandelor::client {

Inputs::Inputs(std::string user_id, std::string app_id, std::string pat, std::string base_url)
    : BaseClient(std::move(user_id), std::move(app_id), std::move(base_url), std::move(pat), "") {}

std::shared_ptr<V2Stub> Inputs::Stub() {
  // If connecting throws, stub_ stays null and the next upload tries again.
  if (!stub_) stub_ = auth_helper->get_stub_and_channel().first;
  return stub_;
}

void Inputs::upload_annotations(const std::vector<vandelor::api::Annotation>& annotations,
                                std::stop_token cancel) {
  if (annotations.empty()) return;
  vandelor::api::PostAnnotationsRequest request;
  *request.mutable_user_app_id() = user_app_id;
  request.mutable_annotations()->Reserve(static_cast<int>(annotations.size()));
  for (const auto& annotation : annotations) *request.add_annotations() = annotation;

  std::shared_ptr<V2Stub> stub;
  {
    // One connection for all uploads; made by the first upload that needs it.
    absl::MutexLock lock(&mu_);
    // This local reference keeps the stub alive for the call even if another upload resets stub_
    // meanwhile.
    stub = Stub();
  }
  CallOptions options{.metadata = auth_helper->metadata(), .timeout = kUploadTimeout};
  vandelor::api::MultiAnnotationResponse response;
  try {
    response = stub->PostAnnotations(request, options, std::move(cancel));
  } catch (const RpcError& e) {
    // Other codes, such as DEADLINE_EXCEEDED or CANCELLED, keep the stub; the failed batch is not
    // resent here.
    if (e.code() == grpc::StatusCode::UNAVAILABLE) {
      absl::MutexLock lock(&mu_);
      // If uploads A and B fail on one stub, A drops it and C reconnects; B then finds a different
      // stub and leaves it in place.
      if (stub_ == stub) stub_.reset();  // reconnect on the next upload
    }
    throw;
  }
  const auto& status = response.status();
  if (status.code() != vandelor::api::status::SUCCESS) {
    throw vandelor_protocol::base::RuntimeError(
        fmt::format("Failed to upload {} annotations: {} {}", annotations.size(),
                    vandelor::api::status::StatusCode_Name(status.code()),
                    internal::redact_secrets(status.description())));
  }
  vandelor::logging::logger().debug("Uploaded %d annotations", static_cast<int>(annotations.size()));
}

}  // namespace vandelor::client
