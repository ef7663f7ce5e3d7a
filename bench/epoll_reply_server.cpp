// A floor below any HTTP library: a minimal epoll server that answers every
// request with one reply prepared once. Each thread has its own listening
// socket (SO_REUSEPORT) and epoll set; a request is framed by its head's end
// and its Content-Length, nothing else is parsed.
//
//   bench_epoll_reply PORT REPLY-FILE THREADS
//
// REPLY-FILE as for bench_beast_static. PORT 0 picks one port for all.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

int Listen(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4096) != 0) {
    std::perror("bench_epoll_reply: listen");
    std::exit(1);
  }
  return fd;
}

std::uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// The length of the first complete request in `in`, or 0.
std::size_t RequestLength(const std::string& in) {
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t body = 0;
  for (std::size_t at = in.find("\r\n"); at < end; at = in.find("\r\n", at + 2)) {
    if (strncasecmp(in.c_str() + at + 2, "content-length:", 15) == 0) body = std::strtoul(in.c_str() + at + 17, nullptr, 10);
  }
  return in.size() >= end + 4 + body ? end + 4 + body : 0;
}

void Serve(int listener, const std::string& reply) {
  const int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::unordered_map<int, std::string> pending;
  std::vector<epoll_event> events(256);
  char buf[65536];
  for (;;) {
    const int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        for (int c; (c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
          const int one = 1;
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event ce{};
          ce.events = EPOLLIN;
          ce.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
        }
        continue;
      }
      std::string& in = pending[fd];
      bool closed = false;
      for (;;) {
        const ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) {
          in.append(buf, static_cast<std::size_t>(got));
          continue;
        }
        closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      // The replies go out whole: they are small, and the socket's buffer
      // takes them (a full one ends the connection, as a client too slow for
      // a floor).
      for (std::size_t len; !closed && (len = RequestLength(in)) > 0;) {
        in.erase(0, len);
        if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) closed = true;
      }
      if (closed) {
        pending.erase(fd);
        close(fd);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_epoll_reply PORT REPLY-FILE THREADS\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::ifstream in(argv[2], std::ios::binary);
  const std::string file(std::istreambuf_iterator<char>(in), {});
  const std::size_t split = file.find("\r\n\r\n");
  if (split == std::string::npos) return 2;
  const std::string body = file.substr(split + 4);
  const std::string reply =
      "HTTP/1.1 200 OK\r\n" + file.substr(0, split + 2) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const int threads = std::max(1, std::atoi(argv[3]));
  std::vector<int> listeners{Listen(static_cast<std::uint16_t>(std::atoi(argv[1])))};
  const std::uint16_t port = PortOf(listeners[0]);
  for (int i = 1; i < threads; ++i) listeners.push_back(Listen(port));
  std::printf("listening on %u\n", static_cast<unsigned>(port));
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&, i] { Serve(listeners[static_cast<std::size_t>(i)], reply); });
  Serve(listeners[0], reply);
  return 0;
}
