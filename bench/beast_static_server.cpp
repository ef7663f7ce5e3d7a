// A floor: a minimal Boost.Beast server that answers every request with one
// reply prepared once (status line, headers and body serialised when it
// starts), over keep-alive connections served by a pool of threads. Each
// request is read whole with Beast's parser, body included, as a server
// must; nothing is computed for the answer.
//
//   bench_beast_static PORT REPLY-FILE THREADS
//
// REPLY-FILE holds the reply's header fields (each ending in CRLF, without
// Content-Length and Connection) and, after an empty line, its body.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

class TSession : public std::enable_shared_from_this<TSession> {
 public:
  TSession(tcp::socket&& socket, const std::string& reply) : FStream(std::move(socket)), FReply(reply) {}
  void Start() { Read(); }

 private:
  void Read() {
    FParser.emplace();
    FParser->body_limit(1024 * 1024);
    FStream.expires_after(std::chrono::seconds(30));
    http::async_read(FStream, FBuffer, *FParser, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Answer();
    });
  }
  void Answer() {
    const bool keep = FParser->get().keep_alive();
    asio::async_write(FStream, asio::buffer(FReply), [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
      if (ec || !keep) return self->Close();
      self->Read();
    });
  }
  void Close() {
    beast::error_code ec;
    FStream.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream FStream;
  beast::flat_buffer FBuffer;
  std::optional<http::request_parser<http::string_body>> FParser;
  const std::string& FReply;
};

void Accept(tcp::acceptor& acceptor, asio::io_context& io, const std::string& reply) {
  acceptor.async_accept(asio::make_strand(io), [&](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<TSession>(std::move(socket), reply)->Start();
    Accept(acceptor, io, reply);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_beast_static PORT REPLY-FILE THREADS\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  const std::string file(std::istreambuf_iterator<char>(in), {});
  const std::size_t split = file.find("\r\n\r\n");
  if (split == std::string::npos) {
    std::fprintf(stderr, "bench_beast_static: the reply file has no empty line\n");
    return 2;
  }
  const std::string body = file.substr(split + 4);
  const std::string reply =
      "HTTP/1.1 200 OK\r\n" + file.substr(0, split + 2) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const int threads = std::max(1, std::atoi(argv[3]));
  asio::io_context io(threads);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
  Accept(acceptor, io, reply);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](beast::error_code, int) { io.stop(); });
  std::printf("listening on %u\n", static_cast<unsigned>(acceptor.local_endpoint().port()));
  std::fflush(stdout);
  std::vector<std::thread> pool;
  for (int i = 1; i < threads; ++i) pool.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : pool) t.join();
  return 0;
}
