// The inputs client: uploads annotations for a user's app.
#ifndef VANDELOR_CLIENT_INPUT_H_
#define VANDELOR_CLIENT_INPUT_H_

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include "vandelor/api/resources.pb.h"
#include "vandelor/client/base.h"

namespace vandelor::client {

// Thread-safe; concurrent uploads share one connection.
class Inputs : public BaseClient {
 public:
  // The deadline of one upload call (sent to the server as is).
  static constexpr vandelor_protocol::base::Seconds kUploadTimeout{60.0};

  // `base_url` empty means kDefaultApiBase. Connects lazily, on the first
  // upload. Errors of BaseClient pass out unchanged.
  Inputs(std::string user_id, std::string app_id, std::string pat, std::string base_url);

  // Uploads `annotations` as one batch in one PostAnnotations call, with the
  // client's user and app ids, and returns when the API has answered. Does
  // nothing for an empty batch. A stop of `cancel` cancels the call. Throws
  // RpcError when the connection or the call fails (CANCELLED after a
  // cancel), base::RuntimeError when the API answers with a status other
  // than SUCCESS.
  void upload_annotations(const std::vector<vandelor::api::Annotation>& annotations, std::stop_token cancel = {});

 private:
  std::shared_ptr<V2Stub> Stub() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  absl::Mutex mu_;
  // Made on first use; dropped after a transport failure so the next upload reconnects.
  std::shared_ptr<V2Stub> stub_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vandelor::client

#endif  // VANDELOR_CLIENT_INPUT_H_
