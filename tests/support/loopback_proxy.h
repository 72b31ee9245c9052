// A TCP proxy on the loopback that can make its connections go silent.
//
// LoopbackProxy listens on 127.0.0.1 (a free port) and forwards every
// connection it accepts to `target` ("127.0.0.1:PORT"), byte for byte in both
// directions. Freeze() stops the forwarding on every connection open at that
// moment, in both directions, without closing or resetting anything: to both
// peers the connection looks alive and idle, as after a silent drop on the
// way. Connections accepted later are forwarded as usual, so a client that
// reconnects gets through.
//
//   vp_test::LoopbackProxy proxy(server.address());
//   ... client on proxy.base_url() ...
//   proxy.Freeze();
//   ... the client reconnects: proxy.accepted() == 2 ...
//
// Thread-safe. Owns one forwarding thread; the destructor closes every
// connection and joins it.
#ifndef VP_TESTS_SUPPORT_LOOPBACK_PROXY_H_
#define VP_TESTS_SUPPORT_LOOPBACK_PROXY_H_

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

namespace vp_test {

class LoopbackProxy {
 public:
  // Starts listening; throws std::runtime_error when it cannot.
  explicit LoopbackProxy(std::string target);
  ~LoopbackProxy();
  LoopbackProxy(const LoopbackProxy&) = delete;
  LoopbackProxy& operator=(const LoopbackProxy&) = delete;

  // "127.0.0.1:PORT"
  std::string address() const;
  // "http://127.0.0.1:PORT", a base for the SDK client.
  std::string base_url() const;

  // Stops forwarding on every connection open now; returns once no further
  // byte moves on them.
  void Freeze();

  // Connections accepted so far (frozen, closed and open ones alike).
  int accepted() const;

 private:
  struct Connection;

  void Loop();
  void Accept() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Wake();

  const std::string target_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_fd_ = -1;  // an eventfd that interrupts the loop's poll()
  std::thread thread_;

  mutable absl::Mutex mu_;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  int accepted_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::unique_ptr<Connection>> connections_ ABSL_GUARDED_BY(mu_);
};

}  // namespace vp_test

#endif  // VP_TESTS_SUPPORT_LOOPBACK_PROXY_H_
