/*
 * Relays TCP bytes between accepted clients and one target port, all from a single thread running
 * Loop(). Each round builds a poll set under the mutex, polls with the mutex released, then takes
 * it again to serve the ready sockets, accept new clients and drop closed connections. Bytes read
 * from one socket wait in that direction's buffer until the other socket takes them. The public
 * methods share only mutex-guarded state with the loop, and the destructor stops it through a flag
 * and an eventfd.
 */
#include "support/loopback_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

namespace vp_test {
namespace {

// Bytes held per direction before the proxy stops reading from the sender.
constexpr size_t kMaxBuffered = 1 << 20;

// Reads errno, so call it straight after the system call that failed.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(fmt::format("LoopbackProxy: {}: errno {}", what, errno));
}

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int TargetPort(const std::string& target) {
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos || target.substr(0, colon) != "127.0.0.1") {
    throw std::runtime_error("LoopbackProxy: the target must be 127.0.0.1:PORT, not " + target);
  }
  return std::stoi(target.substr(colon + 1));
}

void SetNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A blocking connect to 127.0.0.1:`port`; -1 when it fails.
int ConnectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const sockaddr_in address = LoopbackAddress(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Set only after the blocking connect has finished; from here on a slow peer must not stall the
  // one thread that serves every connection.
  SetNonBlocking(fd);
  return fd;
}

}  // namespace

// One proxied connection. Touched only by the loop thread, except `frozen`,
// which Freeze() sets; all of it under the proxy's mutex.
struct LoopbackProxy::Connection {
  // One direction: bytes read from `from`, waiting to be written to `to`.
  struct Direction {
    int from = -1;
    int to = -1;
    std::string buffer;
  };

  int client = -1;
  int upstream = -1;
  Direction up;    // client -> upstream
  Direction down;  // upstream -> client
  bool frozen = false;
  bool closed = false;

  Connection(int client_fd, int upstream_fd) : client(client_fd), upstream(upstream_fd) {
    up = {client, upstream, {}};
    down = {upstream, client, {}};
  }
  ~Connection() { Close(); }

  void Close() {
    // Serve(), Flush() and the destructor can each get here for the same connection. A second
    // ::close could hit a descriptor number that has since been reused.
    if (closed) return;
    closed = true;
    ::close(client);
    ::close(upstream);
  }

  // Each socket is the source of one direction and the sink of the other, so both are checked.
  // With 1 MiB waiting in `up` and nothing in `down`, the client gets 0: no more reads until the
  // upstream drains `up`. poll() still reports POLLHUP and POLLERR then.
  short EventsFor(int fd) const {
    short events = 0;
    for (const Direction* d : {&up, &down}) {
      if (d->from == fd && d->buffer.size() < kMaxBuffered) events |= POLLIN;
      if (d->to == fd && !d->buffer.empty()) events |= POLLOUT;
    }
    return events;
  }

  // Moves what `revents` allows on `fd`. Closes the connection when a peer
  // has gone (its bytes still in flight are dropped: the peer is gone too).
  void Serve(int fd, short revents) {
    for (Direction* d : {&up, &down}) {
      if (closed) return;
      if (d->from == fd && (revents & (POLLIN | POLLHUP | POLLERR))) {
        char chunk[16384];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
          d->buffer.append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          // One last attempt to pass on what is buffered; whatever the other socket won't take at
          // once is lost. Flush() may itself close the connection, which Close() tolerates. End of
          // stream on one side ends both directions.
          Flush(*d);
          Close();
          return;
        }
      }
      if (d->to == fd && (revents & POLLOUT)) Flush(*d);
    }
  }

  void Flush(Direction& d) {
    while (!closed && !d.buffer.empty()) {
      // MSG_NOSIGNAL turns a write to a vanished peer into an error return; otherwise SIGPIPE
      // could kill the test process.
      const ssize_t n = ::send(d.to, d.buffer.data(), d.buffer.size(), MSG_NOSIGNAL);
      if (n > 0) {
        // A partial send keeps the rest: 100 bytes buffered and 60 sent leaves 40 for the next
        // pass.
        d.buffer.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return;
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        Close();
      }
    }
  }
};

// Parses the target first so that a malformed one throws here, in the caller, and not on the loop
// thread, where it would end the process.
LoopbackProxy::LoopbackProxy(std::string target) : target_(std::move(target)) {
  (void)TargetPort(target_);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) Fail("socket");
  // Port 0 lets the kernel choose a free port; getsockname() below reads back which one.
  sockaddr_in address = LoopbackAddress(0);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) Fail("bind");
  if (::listen(listen_fd_, 64) != 0) Fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) Fail("getsockname");
  port_ = ntohs(address.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) Fail("eventfd");
  // Started last, since Loop() uses both descriptors without further checks.
  thread_ = std::thread([this] { Loop(); });
}

LoopbackProxy::~LoopbackProxy() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  Wake();
  // Joined without the mutex, which the loop needs in order to see stopping_. Connections are
  // cleared only afterwards, as the loop holds raw pointers to them.
  thread_.join();
  {
    absl::MutexLock lock(&mu_);
    connections_.clear();  // closes both ends of each
  }
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::string LoopbackProxy::address() const { return fmt::format("127.0.0.1:{}", port_); }
std::string LoopbackProxy::base_url() const { return "http://" + address(); }

void LoopbackProxy::Freeze() {
  // The loop forwards only while it holds the mutex and skips frozen
  // connections, so nothing moves on them once this section has run.
  absl::MutexLock lock(&mu_);
  for (auto& connection : connections_) connection->frozen = true;
}

int LoopbackProxy::accepted() const {
  absl::MutexLock lock(&mu_);
  return accepted_;
}

void LoopbackProxy::Wake() {
  const uint64_t one = 1;
  // The eventfd stays readable until it is read, so a wake-up that lands just before poll() starts
  // is not lost.
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void LoopbackProxy::Accept() {
  for (;;) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) return;  // EAGAIN: nothing more waiting
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Counted before the upstream connect, so clients turned away because the target is down are
    // included.
    ++accepted_;
    const int upstream = ConnectTo(TargetPort(target_));
    if (upstream < 0) {
      ::close(client);  // the target is down: refuse, as the target would
      continue;
    }
    connections_.push_back(std::make_unique<Connection>(client, upstream));
  }
}

void LoopbackProxy::Loop() {
  std::vector<pollfd> fds;
  std::vector<Connection*> owners;  // owners[i] serves fds[i + 2]
  for (;;) {
    fds.clear();
    owners.clear();
    {
      absl::MutexLock lock(&mu_);
      if (stopping_) return;
      fds.push_back({wake_fd_, POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      for (auto& connection : connections_) {
        // A frozen connection is left out of the poll set but keeps its sockets open and its
        // buffered bytes unsent. It stays in connections_ until the destructor clears them.
        if (connection->frozen || connection->closed) continue;
        for (int fd : {connection->client, connection->upstream}) {
          fds.push_back({fd, connection->EventsFor(fd), 0});
          owners.push_back(connection.get());
        }
      }
    }
    if (::poll(fds.data(), fds.size(), 1000) < 0 && errno != EINTR) return;

    absl::MutexLock lock(&mu_);
    if (stopping_) return;
    if (fds[0].revents & POLLIN) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      Connection* connection = owners[i - 2];
      // Freeze() may have run during poll(), so `frozen` is checked again. The pointer is still
      // valid because, while the loop runs, only this thread removes connections.
      if (connection->frozen || connection->closed || fds[i].revents == 0) continue;
      connection->Serve(fds[i].fd, fds[i].revents);
    }
    if (fds[1].revents & POLLIN) Accept();
    std::erase_if(connections_, [](const std::unique_ptr<Connection>& c) { return c->closed; });
  }
}

}  // namespace vp_test
