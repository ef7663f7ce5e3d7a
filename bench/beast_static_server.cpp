// The floor for static files: a minimal Boost.Beast server that answers every
// GET with the bytes of one file and the headers the web layer sends with an
// internal file, over keep-alive connections served by a pool of threads.
//
//   bench_beast_static PORT FILE CONTENT-TYPE THREADS
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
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

struct TFile {
  std::string Bytes;
  std::string ContentType;
};

class TSession : public std::enable_shared_from_this<TSession> {
 public:
  TSession(tcp::socket&& socket, const TFile& file) : FStream(std::move(socket)), FFile(file) {}
  void Start() { Read(); }

 private:
  void Read() {
    FRequest = {};
    FStream.expires_after(std::chrono::seconds(30));
    http::async_read(FStream, FBuffer, FRequest, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->Answer();
    });
  }
  void Answer() {
    FResponse.emplace(http::status::ok, FRequest.version());
    FResponse->set(http::field::content_type, FFile.ContentType);
    FResponse->set("X-Content-Type-Options", "nosniff");
    FResponse->set(http::field::cache_control, "no-cache");
    FResponse->body() = http::span_body<const char>::value_type(FFile.Bytes.data(), FFile.Bytes.size());
    FResponse->keep_alive(FRequest.keep_alive());
    FResponse->prepare_payload();
    http::async_write(FStream, *FResponse, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      const bool keep = self->FResponse->keep_alive();
      self->FResponse.reset();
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
  http::request<http::empty_body> FRequest;
  std::optional<http::response<http::span_body<const char>>> FResponse;
  const TFile& FFile;
};

void Accept(tcp::acceptor& acceptor, asio::io_context& io, const TFile& file) {
  acceptor.async_accept(asio::make_strand(io), [&](beast::error_code ec, tcp::socket socket) {
    if (!ec) std::make_shared<TSession>(std::move(socket), file)->Start();
    Accept(acceptor, io, file);
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: bench_beast_static PORT FILE CONTENT-TYPE THREADS\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  TFile file{std::string(std::istreambuf_iterator<char>(in), {}), argv[3]};
  const int threads = std::max(1, std::atoi(argv[4]));
  asio::io_context io(threads);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(std::atoi(argv[1]))});
  Accept(acceptor, io, file);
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
