// A gRPC server with the runner's preset settings, offered to the host.
//
// GRPCServer fixes the channel options (the largest message the server
// accepts, the HTTP/2 ping and keep-alive policy and, when one is given, the
// default compression), bounds the number of calls served at once by the
// host's worker count plus an allowance for waiting calls, and adds listening
// ports, plain or secured by TLS with a key and a certificate chain read from
// the files that TLS_KEY_PATH and TLS_CERT_PATH name.
//
// The host builds one, adds its ports, registers its services and starts it:
//
//   GRPCServer server(GRPCServerOptions{.max_workers = 8});
//   std::size_t p = server.add_port_to_server("0.0.0.0:0");
//   server.RegisterService(&service);
//   server.start();
//   int bound = server.port(p);  // the real port, also for ":0"
//   server.wait();
//
// gRPC binds the ports only when the server is built, so add_port_to_server
// records a port and returns its index; port(index) reports the port that was
// actually bound once start() has returned.
//
// Nothing inside the runner library creates or links a GRPCServer.
#ifndef VANDELOR_PROTOCOL_UTILS_GRPC_SERVER_H_
#define VANDELOR_PROTOCOL_UTILS_GRPC_SERVER_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpc/compression.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "vandelor_protocol/base/clock.h"

namespace vandelor_protocol::utils {

// Construction settings of a GRPCServer, in the order the host gives them.
struct GRPCServerOptions {
  // Size of the pool that serves the calls. Must be at least 1.
  int max_workers = 0;
  // The largest message, in bytes, that the server accepts.
  int max_msg_length = 67108864;
  // How many calls may be open beyond those the workers serve; nullopt means
  // no limit on the number of calls at once.
  std::optional<int> max_qsize = 10;
  // Default compression of the server; nullopt keeps gRPC's default.
  std::optional<grpc_compression_algorithm> compression = std::nullopt;
};

// Thread-safe. Borrows the services registered on it: they must outlive the
// server (its destructor shuts the server down and waits for it).
class GRPCServer {
 public:
  // One channel argument, key and integer value.
  using ChannelOption = std::pair<std::string, int>;

  // Prepares a server with the preset options. Throws base::ValueError when
  // options.max_workers is below 1.
  explicit GRPCServer(const GRPCServerOptions& options);
  // Shuts a started server down at once and waits for it.
  ~GRPCServer();

  GRPCServer(const GRPCServer&) = delete;
  GRPCServer& operator=(const GRPCServer&) = delete;

  // Adds a listening port at `addr` ("host:port"; port 0 lets the system
  // choose) and returns its index for port(). TLS_CERT_PATH and TLS_KEY_PATH
  // are read on every call (unset counts as ""). With `enable_tls` the key
  // file and then the certificate-chain file are read whole; a file that
  // cannot be read throws std::system_error naming the path (never its
  // contents) before anything is logged or added. Without `enable_tls` no
  // file is opened. Logs "Adding insecure port <addr>" or
  // "Adding secure port <addr>" at info level.
  // Throws base::RuntimeError once the server has started.
  std::size_t add_port_to_server(const std::string& addr, bool enable_tls = false);

  // Registers a service to be served. Throws base::RuntimeError once the
  // server has started.
  void RegisterService(grpc::Service* service);

  // Binds every added port and starts serving. Throws base::RuntimeError
  // when a port cannot be bound (the error names its address), when gRPC
  // refuses to build the server, or when called a second time; nothing is
  // left listening after a failure.
  void start();

  // The port bound for the port with this index. Throws base::RuntimeError
  // before start() has succeeded, base::IndexError for an unknown index.
  int port(std::size_t index) const;

  // Stops accepting calls and cancels the open ones at once. No effect
  // before start().
  void shutdown();
  // Stops accepting calls, lets open calls finish for up to `grace` (scaled
  // by the library clock), then cancels the rest. No effect before start().
  void shutdown(base::Seconds grace);

  // Blocks until a started server has shut down; returns at once before
  // start(). Must not be called from one of the server's own handlers.
  void wait();

  // The channel options in the order they are applied: the maximum receive
  // message length, "grpc.http2.min_ping_interval_without_data_ms",
  // "grpc.keepalive_permit_without_calls" and, only for a compression other
  // than GRPC_COMPRESS_NONE, "grpc.default_compression_algorithm".
  const std::vector<ChannelOption>& options() const { return options_; }
  // The bound on calls served at once: max_workers + max_qsize, or nullopt
  // (no bound) when max_qsize is nullopt. Calls beyond it are refused with
  // RESOURCE_EXHAUSTED. The bound covers synchronous services.
  std::optional<int> max_concurrent_rpcs() const { return max_concurrent_rpcs_; }
  // The compression as given, also GRPC_COMPRESS_NONE.
  std::optional<grpc_compression_algorithm> compression() const { return compression_; }

  // The underlying gRPC server once started, else nullptr. Owned by this
  // object.
  grpc::Server* grpc_server() const;

 private:
  struct Port {
    std::string addr;
    int selected = 0;  // Written by gRPC while the server is built.
  };

  bool StartCalled() const;
  grpc::Server* StartedServerOrNull() const;

  // Constant after construction.
  const std::vector<ChannelOption> options_;
  const std::optional<int> max_concurrent_rpcs_;
  const std::optional<grpc_compression_algorithm> compression_;

  mutable absl::Mutex mu_;
  // Holds the setup until start(); null afterwards.
  std::unique_ptr<grpc::ServerBuilder> builder_ ABSL_GUARDED_BY(mu_);
  // unique_ptr so that the addresses handed to gRPC as selected_port stay put.
  std::vector<std::unique_ptr<Port>> ports_ ABSL_GUARDED_BY(mu_);
  // Set once by a successful start(); never replaced.
  std::unique_ptr<grpc::Server> server_ ABSL_GUARDED_BY(mu_);
  bool start_called_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace vandelor_protocol::utils

#endif  // VANDELOR_PROTOCOL_UTILS_GRPC_SERVER_H_
