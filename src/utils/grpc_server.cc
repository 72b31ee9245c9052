#include "vandelor_protocol/utils/grpc_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>

#include "vandelor/utils/logging.h"
#include "vandelor_protocol/base/errors.h"

namespace vandelor_protocol::utils {

namespace {

using vandelor::logging::logger;

const GRPCServerOptions& Validated(const GRPCServerOptions& options) {
  if (options.max_workers < 1) {
    throw base::ValueError("max_workers must be greater than 0");
  }
  if (options.compression &&
      (*options.compression < GRPC_COMPRESS_NONE ||
       *options.compression >= GRPC_COMPRESS_ALGORITHMS_COUNT)) {
    throw base::ValueError(
        fmt::format("Unknown compression algorithm {}", static_cast<int>(*options.compression)));
  }
  return options;
}

std::vector<GRPCServer::ChannelOption> BuildOptions(const GRPCServerOptions& options) {
  std::vector<GRPCServer::ChannelOption> result = {
      {GRPC_ARG_MAX_RECEIVE_MESSAGE_LENGTH, options.max_msg_length},
      {"grpc.http2.min_ping_interval_without_data_ms", 60000},
      {"grpc.keepalive_permit_without_calls", 1},
  };
  if (options.compression && *options.compression != GRPC_COMPRESS_NONE) {
    result.emplace_back("grpc.default_compression_algorithm",
                        static_cast<int>(*options.compression));
  }
  return result;
}

std::optional<int> ConcurrencyLimit(const GRPCServerOptions& options) {
  if (!options.max_qsize) return std::nullopt;
  const long long sum = static_cast<long long>(options.max_workers) + *options.max_qsize;
  return static_cast<int>(std::min<long long>(sum, INT_MAX));
}

// The variable's value when set (also when empty), else "".
std::string SafeGetValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Reads the whole file as bytes. Throws std::system_error naming the file
// (what it is for and its path), never its contents.
std::string ReadWholeFile(const std::string& path, const char* what) {
  const auto fail = [&](int err) {
    return std::system_error(err, std::generic_category(),
                             fmt::format("Cannot read {} \"{}\"", what, path));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw fail(errno);
  std::string data;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      throw fail(err);
    }
  }
  ::close(fd);
  return data;
}

base::RuntimeError PortsAfterStart() {
  return base::RuntimeError("Ports must be added before the gRPC server starts");
}

}  // namespace

GRPCServer::GRPCServer(const GRPCServerOptions& options)
    : options_(BuildOptions(Validated(options))),
      max_concurrent_rpcs_(ConcurrencyLimit(options)),
      compression_(options.compression),
      builder_(std::make_unique<grpc::ServerBuilder>()) {
  absl::MutexLock lock(&mu_);
  for (const auto& [key, value] : options_) {
    builder_->AddChannelArgument(key, value);
  }
  // gRPC shares ports through SO_REUSEPORT by default, so a second server on
  // a busy port would start "successfully" and take half of its connections.
  // A port in use must be an error instead.
  builder_->AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  if (compression_) builder_->SetDefaultCompressionAlgorithm(*compression_);
  if (max_concurrent_rpcs_) {
    // The synchronous server runs each call on a thread of its own thread
    // manager, which reserves threads from the server's resource quota; a
    // call that arrives when the last polling thread cannot be replaced is
    // answered RESOURCE_EXHAUSTED. One thread always stays a poller, so the
    // quota is the limit plus one. A single completion queue keeps every
    // thread in that one manager.
    grpc::ResourceQuota quota("vandelor-grpc-server");
    quota.SetMaxThreads(std::clamp(*max_concurrent_rpcs_, 0, INT_MAX - 1) + 1);
    builder_->SetResourceQuota(quota);
    builder_->SetSyncServerOption(grpc::ServerBuilder::NUM_CQS, 1);
    builder_->SetSyncServerOption(grpc::ServerBuilder::MIN_POLLERS, 1);
  }
}

GRPCServer::~GRPCServer() {
  grpc::Server* server = StartedServerOrNull();
  if (server == nullptr) return;
  server->Shutdown(std::chrono::system_clock::now());
  server->Wait();
}

std::size_t GRPCServer::add_port_to_server(const std::string& addr, bool enable_tls) {
  const std::string cert_path = SafeGetValue("TLS_CERT_PATH");
  const std::string key_path = SafeGetValue("TLS_KEY_PATH");

  std::shared_ptr<grpc::ServerCredentials> creds;
  if (enable_tls) {
    grpc::SslServerCredentialsOptions ssl;  // No roots, no client certificates.
    grpc::SslServerCredentialsOptions::PemKeyCertPair pair;
    pair.private_key = ReadWholeFile(key_path, "TLS key file");
    pair.cert_chain = ReadWholeFile(cert_path, "TLS certificate chain file");
    ssl.pem_key_cert_pairs.push_back(std::move(pair));
    creds = grpc::SslServerCredentials(ssl);
  } else {
    creds = grpc::InsecureServerCredentials();
  }

  if (StartCalled()) throw PortsAfterStart();
  // Not under mu_: log sinks never run under our locks.
  logger().info(enable_tls ? "Adding secure port %s" : "Adding insecure port %s", addr);

  absl::MutexLock lock(&mu_);
  if (start_called_) throw PortsAfterStart();
  auto port = std::make_unique<Port>();
  port->addr = addr;
  builder_->AddListeningPort(addr, std::move(creds), &port->selected);
  ports_.push_back(std::move(port));
  return ports_.size() - 1;
}

void GRPCServer::RegisterService(grpc::Service* service) {
  absl::MutexLock lock(&mu_);
  if (start_called_) {
    throw base::RuntimeError("Services must be registered before the gRPC server starts");
  }
  builder_->RegisterService(service);
}

void GRPCServer::start() {
  absl::MutexLock lock(&mu_);
  if (start_called_) throw base::RuntimeError("The gRPC server can be started only once");
  start_called_ = true;
  std::unique_ptr<grpc::ServerBuilder> builder = std::move(builder_);
  std::unique_ptr<grpc::Server> server = builder->BuildAndStart();
  // gRPC binds the ports in order and stops at the first it cannot bind,
  // leaving that port's selected value at 0.
  for (const auto& port : ports_) {
    if (port->selected == 0) {
      if (server) {
        server->Shutdown(std::chrono::system_clock::now());
        server->Wait();
      }
      throw base::RuntimeError(fmt::format(
          "Cannot listen on gRPC port {}: the address cannot be bound or its TLS credentials "
          "were rejected",
          port->addr));
    }
  }
  if (!server) throw base::RuntimeError("gRPC could not build the server");
  server_ = std::move(server);
}

int GRPCServer::port(std::size_t index) const {
  absl::MutexLock lock(&mu_);
  if (!server_) throw base::RuntimeError("The gRPC server has not started");
  if (index >= ports_.size()) {
    throw base::IndexError(fmt::format("No port with index {}", index));
  }
  return ports_[index]->selected;
}

void GRPCServer::shutdown() {
  if (grpc::Server* server = StartedServerOrNull()) {
    server->Shutdown(std::chrono::system_clock::now());
  }
}

void GRPCServer::shutdown(base::Seconds grace) {
  if (grpc::Server* server = StartedServerOrNull()) {
    const auto deadline =
        std::chrono::system_clock::now() +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(base::scaled(grace));
    server->Shutdown(deadline);
  }
}

void GRPCServer::wait() {
  // Not under mu_: waiting may take as long as the server runs.
  if (grpc::Server* server = StartedServerOrNull()) server->Wait();
}

grpc::Server* GRPCServer::grpc_server() const { return StartedServerOrNull(); }

bool GRPCServer::StartCalled() const {
  absl::MutexLock lock(&mu_);
  return start_called_;
}

grpc::Server* GRPCServer::StartedServerOrNull() const {
  absl::MutexLock lock(&mu_);
  return server_.get();
}

}  // namespace vandelor_protocol::utils
