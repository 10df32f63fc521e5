/*
 * Serves the control socket. The constructor binds a Unix stream socket and registers it with the
 * event loop. Accept gives each new client an empty pending-input entry in FClients, and OnClient
 * rebuilds lines from that entry, passes each line to the handler and sends back its reply.
 * Replies and events go out through a short blocking send per line, with no queue. The destructor
 * drops every client, unwatches and closes the listener, and removes the socket file.
 */
#include "SimControl.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace kvt::sim {

namespace {
// A client whose pending input passes this size without a newline is dropped.
constexpr std::size_t kMaxLine = 1 << 20;  // inline JSON scripts travel on one line
}

TControlServer::TControlServer(TEventLoop& loop, std::filesystem::path socketPath, THandler handler)
    : FLoop(loop), FPath(std::move(socketPath)), FHandler(std::move(handler)) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = FPath.string();
  // sun_path must hold the path and its terminating NUL, hence the >= test.
  if (text.size() >= sizeof address.sun_path) throw std::runtime_error("control socket path too long: " + text);
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  FListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (FListen < 0) throw std::system_error(errno, std::generic_category(), "socket");
  std::error_code ignored;
  // Removing the old file first lets bind succeed when one was left on disk.
  std::filesystem::remove(FPath, ignored);  // a stale socket of an earlier run
  if (::bind(FListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(FListen, 8) != 0) {
    int error = errno;
    ::close(FListen);
    throw std::system_error(error, std::generic_category(), "control socket " + text);
  }
  FLoop.WatchFd(FListen, POLLIN, [this](short) { Accept(); });
}

TControlServer::~TControlServer() {
  while (!FClients.empty()) Drop(FClients.begin()->first);
  FLoop.UnwatchFd(FListen);
  ::close(FListen);
  std::error_code ignored;
  std::filesystem::remove(FPath, ignored);
}

void TControlServer::Accept() {
  for (;;) {
    // The listener is non-blocking, so the loop takes every queued connection in one wakeup and
    // stops when accept4 fails, for example with EAGAIN.
    int fd = ::accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    FClients[fd] = {};
    FLoop.WatchFd(fd, POLLIN, [this, fd](short revents) { OnClient(fd, revents); });
  }
}

void TControlServer::Drop(int fd) {
  FLoop.UnwatchFd(fd);
  ::close(fd);
  FClients.erase(fd);
}

void TControlServer::SendLine(int fd, const std::string& line) {
  std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      // Waits up to one second for room each time; on a timeout or a poll error the rest of the
      // line is abandoned.
      if (::poll(&p, 1, 1000) <= 0) return;  // a client that does not read loses lines
    } else {
      return;
    }
  }
}

void TControlServer::OnClient(int fd, short) {
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A return of 0 means the client closed. Errors other than EAGAIN and EINTR drop it, while
    // those two just end this round until the next wakeup.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return Drop(fd);
    if (n < 0) return;
    std::string& pending = FClients[fd];
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      // CRLF line ends are accepted, and empty lines get no reply.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      std::string reply = FHandler(line);
      // If the client left FClients during the handler, the pending reference no longer refers to
      // a live entry, so the loop must stop here.
      if (!FClients.contains(fd)) return;
      SendLine(fd, reply);
    }
    // Checked after all complete lines are taken, so only an unterminated tail counts against
    // kMaxLine.
    if (pending.size() > kMaxLine) return Drop(fd);
  }
}

void TControlServer::Broadcast(const std::string& text) {
  std::vector<int> fds;
  for (const auto& [fd, pending] : FClients) fds.push_back(fd);
  // Events use the same bounded blocking send as replies, and a client halfway through typing a
  // command still receives them.
  for (int fd : fds) SendLine(fd, "EVENT " + text);
}

}  // namespace kvt::sim
