// The scripted test server: one io_context on a thread of its own, one coroutine per connection.

#include "tests/support/http_server/http_server.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>

#include "crypto/sha256.h"
#include "text/ascii.h"

namespace qen::test_support {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Makes each awaited operation return its error code in a tuple instead of throwing, so a client
// that disconnects is an ordinary result that the coroutines below test as `ec`.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);

// The generated pattern repeats with a prime period so that no power-of-two window lines up with it.
constexpr std::size_t kPatternPeriod = 1048573;

// Fills the table once, on first use, with a xorshift generator from a fixed seed, so the bytes
// are the same in every run. The seed must not be zero, since xorshift would then give only zeros.
// Test threads and the server thread share the table, which is never changed once built.
const std::vector<std::uint8_t>& pattern() {
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> t(kPatternPeriod);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : t) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x >> 32);
    }
    return t;
  }();
  return table;
}

// A header line's name or value without the blanks around it (and the carriage return after it).
std::string_view trim(std::string_view s) { return text::trim(s, text::kLineWhitespace); }

std::string reason_for(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

// The pattern starts again after one period: byte 1048573 equals byte 0. Both HTTP versions send
// bytes by this same rule, so a test can check any offset of a download.
std::uint8_t generated_byte(std::uint64_t i) { return pattern()[i % kPatternPeriod]; }

// Hashes the pattern in runs that stop at the end of the table, without building the whole body in
// memory. A size of 2000000 takes two runs, 1048573 bytes and then 951427. It must index as the
// senders do, or the digests would differ.
std::string generated_sha256_hex(std::uint64_t size) {
  crypto::Sha256 hasher;
  const auto& p = pattern();
  std::uint64_t done = 0;
  while (done < size) {
    const std::size_t off = done % kPatternPeriod;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kPatternPeriod - off));
    hasher.update(std::as_bytes(std::span(p.data() + off, n)));
    done += n;
  }
  return crypto::to_hex(hasher.finish().value());
}

// Gives the first match and ignores case, so the same lookup works for HTTP/2 requests, whose
// names arrive in lower case.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::ascii_iequals(k, name)) return v;
  }
  return std::nullopt;
}

// Leaves `body` empty: a set `generated_size` makes the senders take both length and bytes from
// the pattern, so a huge response costs no memory.
ScriptedResponse ScriptedResponse::generated(std::uint64_t size, std::string content_type) {
  ScriptedResponse r;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.generated_size = size;
  return r;
}

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string content_type) {
  ScriptedResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

ScriptedResponse ScriptedResponse::redirect(int status, std::string location) {
  ScriptedResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// The server's state, shared by the `io` thread and the test's threads. `mutex` guards `routes`
// and `requests`, and the two counters are atomic. `options` and `tls` are set before the thread
// starts and only read afterwards, so they need no lock.
struct HttpServer::Impl {
  Options options;
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex mutex;
  std::map<std::string, ScriptedResponse> routes;
  std::vector<RecordedRequest> requests;
  std::atomic<std::size_t> connections{0};
  std::atomic<std::size_t> open{0};

  // Records the request before choosing a response, so a test can see a request whose answer is
  // still delayed or stalled. The route is copied under the lock, so a later `route` call can't
  // change a response being sent. The fallback runs after the lock is released and may therefore
  // call `requests()` or `route()` without a deadlock.
  ScriptedResponse answer_for(const RecordedRequest& req) {
    {
      std::lock_guard lock(mutex);
      requests.push_back(req);
      if (auto it = routes.find(req.target); it != routes.end()) return it->second;
    }
    if (options.fallback) return options.fallback(req);
    return ScriptedResponse::text(404, "not found");
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTok);
      if (ec) {
        // An aborted accept means the acceptor was closed; other errors concern one attempt, and
        // the loop goes on.
        if (ec == asio::error::operation_aborted) co_return;
        continue;
      }
      // Connections are numbered from 1 in accept order. Requests carry this number, which lets a
      // test tell a reused connection from a new one.
      const std::size_t number = ++connections;
      asio::co_spawn(io, connection(std::move(sock), number), asio::detached);
    }
  }

  asio::awaitable<void> connection(tcp::socket sock, std::size_t number) {
    ++open;
    // Lowers the count on every way out of the coroutine, including a failed handshake.
    struct Count {
      std::atomic<std::size_t>& n;
      ~Count() { --n; }
    } count{open};
    // Without this, the system could hold back small writes and merge them, which would blur the
    // scripted chunks and delays.
    sock.set_option(tcp::no_delay(true));
    if (tls) {
      asio::ssl::stream<tcp::socket> stream(std::move(sock), *tls);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTok);
      if (ec) co_return;
      const unsigned char* proto = nullptr;
      unsigned int proto_len = 0;
      SSL_get0_alpn_selected(stream.native_handle(), &proto, &proto_len);
      // A client that negotiated no protocol leaves `proto_len` at 0 and is served HTTP/1.1.
      if (proto_len == 2 && std::memcmp(proto, "h2", 2) == 0) {
        co_await serve_h2(stream, number);
      } else {
        co_await serve(stream, number);
      }
      co_await stream.async_shutdown(kTok);
    } else {
      co_await serve(sock, number);
      error_code ignored;
      sock.shutdown(tcp::socket::shutdown_both, ignored);
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::size_t number) {
    std::string buf;
    for (;;) {
      // `n` counts the bytes up to and including the blank line, but the read may have fetched
      // more. For `GET / HTTP/1.1` with the single header `Host: a`, `n` is 27; anything after
      // that in `buf` is the body or the next request.
      auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buf), "\r\n\r\n", kTok);
      if (ec) co_return;
      RecordedRequest req;
      req.connection = number;
      req.version = "1.1";
      std::string_view head(buf.data(), n);
      auto line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      // The target lies between the first and the last space: `GET /a HTTP/1.1` has them at 3 and
      // 6, which gives the two characters `/a`. A line with fewer than two spaces ends the
      // connection without an answer.
      auto sp1 = line.find(' ');
      auto sp2 = line.rfind(' ');
      if (sp1 == std::string_view::npos || sp2 == sp1) co_return;
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      std::string_view rest = head.substr(line_end + 2);
      // The head always ends with a blank line, so `find` succeeds for each line and the empty one
      // stops the loop.
      while (!rest.empty()) {
        auto e = rest.find("\r\n");
        std::string_view h = rest.substr(0, e);
        rest.remove_prefix(e + 2);
        if (h.empty()) break;
        auto colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        req.headers.emplace_back(std::string(trim(h.substr(0, colon))), std::string(trim(h.substr(colon + 1))));
      }
      // `head`, `line` and `rest` point into `buf`, so the erase has to wait until everything
      // needed is copied into `req`.
      buf.erase(0, n);
      std::size_t body_len = 0;
      if (auto cl = req.header("Content-Length")) body_len = std::stoull(*cl);
      // Reads only what is missing: with a length of 10 and 4 bytes already buffered, 6 more.
      // Without a Content-Length the body counts as empty.
      if (buf.size() < body_len) {
        auto [ec2, got] =
            co_await asio::async_read(stream, asio::dynamic_buffer(buf), asio::transfer_exactly(body_len - buf.size()), kTok);
        if (ec2) co_return;
      }
      req.body = buf.substr(0, body_len);
      // Bytes beyond the body stay in `buf` for the next round, which is how pipelined requests
      // are served in order.
      buf.erase(0, body_len);

      const bool client_close =
          req.header("Connection")
              .transform([](const std::string& v) { return text::ascii_iequals(v, "close"); })
              .value_or(false);
      ScriptedResponse resp = answer_for(req);
      const bool keep = co_await respond(stream, resp);
      if (!keep || resp.close || client_close) co_return;
    }
  }

  // Writes one response. False when the connection must end afterwards.
  template <class Stream>
  asio::awaitable<bool> respond(Stream& stream, const ScriptedResponse& r) {
    asio::steady_timer timer(io);
    if (r.head_delay.count() > 0) {
      // Wait, but notice a client that goes away meanwhile (bytes it sends now are dropped).
      using namespace asio::experimental::awaitable_operators;
      timer.expires_after(r.head_delay);
      std::array<char, 256> sink{};
      auto waited = co_await (timer.async_wait(kTok) || stream.async_read_some(asio::buffer(sink), kTok));
      // Index 1 means the read finished first, whether with an error or with bytes; either way the
      // connection ends without a response.
      if (waited.index() == 1) co_return false;
    }
    const std::uint64_t size = r.generated_size ? *r.generated_size : r.body.size();
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " +
                       (r.reason.empty() ? reason_for(r.status) : r.reason) + "\r\n";
    for (const auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    switch (r.framing) {
      case ScriptedResponse::Framing::ContentLength:
        // A script may declare a length other than the real one. Declaring 10 for a 5-byte body
        // leaves the client waiting for 5 more bytes until the connection ends.
        head += "Content-Length: " + std::to_string(r.declared_length.value_or(size)) + "\r\n";
        break;
      case ScriptedResponse::Framing::Chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
      case ScriptedResponse::Framing::CloseDelimited:
        head += "Connection: close\r\n";
        break;
    }
    // Close-delimited framing has already added this header, so the test keeps it from appearing
    // twice.
    if (r.close && r.framing != ScriptedResponse::Framing::CloseDelimited) head += "Connection: close\r\n";
    head += "\r\n";
    {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer(head), kTok);
      if (ec) co_return false;
    }
    const auto& pat = pattern();
    std::uint64_t sent = 0;
    // A stall cuts the sending short but not the declared length: with a size of 1000 and
    // `stall_after` 300, the head says 1000 and 300 bytes follow. A stall after 0 bytes sends the
    // head alone.
    const std::uint64_t limit = r.stall_after ? std::min(*r.stall_after, size) : size;
    // A chunk size of 0 would make every `n` zero, and the loop would never advance.
    const std::size_t chunk = std::max<std::size_t>(1, r.chunk_size);
    std::string scratch;
    while (sent < limit) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit - sent, chunk));
      const char* data;
      if (r.generated_size) {
        const std::size_t off = sent % kPatternPeriod;
        // Ends the piece where the table ends, so one piece never reads past it; the next starts
        // again at offset 0. A piece can therefore be shorter than `chunk`.
        n = std::min(n, kPatternPeriod - off);
        data = reinterpret_cast<const char*>(pat.data() + off);
      } else {
        data = r.body.data() + sent;
      }
      error_code ec;
      if (r.framing == ScriptedResponse::Framing::Chunked) {
        char size_line[32];
        // The chunk's size goes out in hexadecimal, so 4096 bytes are announced as `1000`. Size
        // line, data and line end form one gathered write.
        const int len = std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        std::array<asio::const_buffer, 3> parts{asio::buffer(size_line, static_cast<std::size_t>(len)),
                                                 asio::buffer(data, n), asio::buffer("\r\n", 2)};
        std::tie(ec, std::ignore) = co_await asio::async_write(stream, parts, kTok);
      } else {
        std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(data, n), kTok);
      }
      if (ec) co_return false;
      sent += n;
      if (r.chunk_delay.count() > 0 && sent < limit) {
        timer.expires_after(r.chunk_delay);
        co_await timer.async_wait(kTok);
      }
    }
    // This holds even when `stall_after` is at least the size: all bytes are sent, but the closing
    // chunk isn't and the connection stays open. Bytes from the client are discarded, and only a
    // read error ends the wait.
    if (r.stall_after) {
      // Hold the connection until the client goes away.
      std::array<char, 512> sink{};
      for (;;) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTok);
        if (ec) co_return false;
      }
    }
    if (r.framing == ScriptedResponse::Framing::Chunked) {
      auto [ec, n] = co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), kTok);
      if (ec) co_return false;
    }
    // A close-delimited body has no other end mark, so the caller must close the connection.
    co_return r.framing != ScriptedResponse::Framing::CloseDelimited;
  }

  // OpenSSL calls this during the handshake with the client's protocol list. Each name is preceded
  // by its length byte, and `sizeof - 1` leaves out the literal's final null, giving 12 bytes with
  // h2 and 9 without. Our list comes first in the call, so its order decides: a client offering
  // both gets h2. The lists are static because `chosen` may point into them after the return.
  static int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                         unsigned int inlen, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    static const unsigned char with_h2[] = "\x02h2\x08http/1.1";
    static const unsigned char only_h1[] = "\x08http/1.1";
    const unsigned char* ours = self->options.http2 ? with_h2 : only_h1;
    const unsigned int ours_len = self->options.http2 ? sizeof(with_h2) - 1 : sizeof(only_h1) - 1;
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, ours, ours_len, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
      // Without a common protocol the handshake goes on with none selected, and `connection` then
      // falls back to HTTP/1.1.
      return SSL_TLSEXT_ERR_NOACK;
    }
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }

  // One HTTP/2 connection: nghttp2 frames the bytes, the script answers each request on its stream.
  struct H2Stream {
    RecordedRequest request;
    ScriptedResponse response;
    std::vector<std::pair<std::string, std::string>> head;  // owns what the nghttp2_nv entries point to
    // Progress through the body lives here because nghttp2 asks for the body in several separate
    // calls.
    std::uint64_t sent = 0;
    std::uint64_t size = 0;
  };
  // The user pointer of every nghttp2 callback of one connection. `out` gathers the frames that
  // `serve_h2` writes to the socket, and a stream stays in the map from its request headers until
  // nghttp2 closes it.
  struct H2Connection {
    Impl* impl;
    std::size_t number;
    std::string out;
    std::map<std::int32_t, H2Stream> streams;
  };

  // A callback can't suspend the coroutine, so the bytes are only collected here. Returning the
  // full length tells nghttp2 that all were taken.
  static ssize_t h2_send(nghttp2_session*, const std::uint8_t* data, std::size_t len, int, void* user) {
    static_cast<H2Connection*>(user)->out.append(reinterpret_cast<const char*>(data), len);
    return static_cast<ssize_t>(len);
  }
  static int h2_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<H2Connection*>(user);
    // Only the headers that open a request create a stream. Trailers come in another category and
    // must not start a new entry.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto& st = c->streams[frame->hd.stream_id];
      st.request.connection = c->number;
      st.request.version = "2";
    }
    return 0;
  }
  static int h2_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* c = static_cast<H2Connection*>(user);
    auto it = c->streams.find(frame->hd.stream_id);
    if (it == c->streams.end()) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      it->second.request.method = v;
    } else if (n == ":path") {
      it->second.request.target = v;
    } else if (n == ":authority") {
      // Stored as `host`, so a test finds the authority under the same name in both HTTP versions.
      // The other pseudo-headers, such as `:scheme`, are not recorded.
      it->second.request.headers.emplace_back("host", v);
    } else if (!n.starts_with(":")) {
      it->second.request.headers.emplace_back(std::move(n), std::move(v));
    }
    return 0;
  }
  static int h2_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t len,
                     void* user) {
    auto* c = static_cast<H2Connection*>(user);
    if (auto it = c->streams.find(stream_id); it != c->streams.end()) {
      it->second.request.body.append(reinterpret_cast<const char*>(data), len);
    }
    return 0;
  }
  // nghttp2 calls this whenever it has room for a data frame, with `length` as the most it will
  // take. Each call continues at `st.sent`, so the body is spread over as many frames as flow
  // control allows.
  static ssize_t h2_read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto* c = static_cast<H2Connection*>(user);
    auto it = c->streams.find(stream_id);
    // This error resets the one stream and leaves the session's other streams running.
    if (it == c->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    H2Stream& st = it->second;
    const ScriptedResponse& r = st.response;
    const std::uint64_t limit = r.stall_after ? std::min(*r.stall_after, st.size) : st.size;
    // A size of 1000 with `stall_after` 300 gives 300 bytes, and the next call lands here. nghttp2
    // then stops asking for this stream's data, and nothing resumes it.
    if (st.sent >= limit && r.stall_after) return NGHTTP2_ERR_DEFERRED;  // holds the stream open
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(limit - st.sent, length));
    if (r.generated_size) {
      const auto& pat = pattern();
      // One frame may cross the end of the table, so it is filled in up to two or more runs, each
      // starting at the offset of the byte due next.
      for (std::size_t done = 0; done < n;) {
        const std::size_t off = (st.sent + done) % kPatternPeriod;
        const std::size_t k = std::min(n - done, kPatternPeriod - off);
        std::memcpy(buf + done, pat.data() + off, k);
        done += k;
      }
    } else {
      std::memcpy(buf, r.body.data() + st.sent, n);
    }
    st.sent += n;
    if (st.sent >= st.size) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  // Answers once the client has ended its side of the stream, which a request without a body does
  // on its HEADERS frame and one with a body usually on its last DATA frame. The script's delays,
  // chunk size, reason and `close` have no effect on this path.
  static int h2_frame(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<H2Connection*>(user);
    const bool request_end = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                             (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
    if (!request_end) return 0;
    auto it = c->streams.find(frame->hd.stream_id);
    if (it == c->streams.end()) return 0;
    H2Stream& st = it->second;
    // The response is kept in the stream because `h2_read_body` reads it long after this callback
    // has returned.
    st.response = c->impl->answer_for(st.request);
    const ScriptedResponse& r = st.response;
    st.size = r.generated_size ? *r.generated_size : r.body.size();
    st.head.emplace_back(":status", std::to_string(r.status));
    for (const auto& [k, v] : r.headers) {
      std::string lower = k;
      text::make_ascii_lower(lower);
      // HTTP/2 forbids these connection headers and requires lower-case names, so a script written
      // for HTTP/1.1 works unchanged.
      if (lower == "connection" || lower == "transfer-encoding" || lower == "keep-alive") continue;
      st.head.emplace_back(std::move(lower), v);
    }
    if (r.framing == ScriptedResponse::Framing::ContentLength) {
      st.head.emplace_back("content-length", std::to_string(r.declared_length.value_or(st.size)));
    }
    std::vector<nghttp2_nv> nva;
    // The entries point into `st.head`, so it must be complete first: growing it later could move
    // the strings. nghttp2 copies names and values at submission.
    for (auto& [k, v] : st.head) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()),
                               k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider body{};
    body.read_callback = &Impl::h2_read_body;
    // Without a body provider, nghttp2 ends the stream on the HEADERS frame itself.
    nghttp2_submit_response(session, frame->hd.stream_id, nva.data(), nva.size(), st.size > 0 ? &body : nullptr);
    return 0;
  }
  static int h2_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user) {
    static_cast<H2Connection*>(user)->streams.erase(stream_id);
    return 0;
  }

  template <class Stream>
  asio::awaitable<void> serve_h2(Stream& stream, std::size_t number) {
    // Declared before the session's guard and so destroyed after it, since the session holds a
    // pointer to `conn` until it is deleted.
    H2Connection conn{this, number, {}, {}};
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, &Impl::h2_send);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Impl::h2_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Impl::h2_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Impl::h2_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Impl::h2_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Impl::h2_close);
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new(&session, cbs, &conn);
    nghttp2_session_callbacks_del(cbs);
    struct Free {
      nghttp2_session* s;
      ~Free() { nghttp2_session_del(s); }
    } free_session{session};
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
    std::array<char, 64 * 1024> in{};
    // Everything ready is written before the next read; a response left in `out` would otherwise
    // wait for a client that is itself waiting. Received bytes run the callbacks inside
    // `nghttp2_session_mem_recv`, and the answers they queue go out on the next pass.
    for (;;) {
      if (nghttp2_session_send(session) != 0) co_return;
      if (!conn.out.empty()) {
        std::string chunk = std::move(conn.out);
        conn.out.clear();
        auto [ec, n] = co_await asio::async_write(stream, asio::buffer(chunk), kTok);
        if (ec) co_return;
        continue;  // more may be ready now
      }
      // Neither reading nor writing is wanted once the session is over, for example after a GOAWAY
      // and its last stream.
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) co_return;
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(in), kTok);
      if (ec) co_return;
      if (nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(in.data()), n) < 0) co_return;
    }
  }
};

HttpServer::HttpServer(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.tls) {
    if (!impl_->options.pki) throw std::invalid_argument("a TLS test server needs a TestPki");
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.pki->cert_file().string());
    impl_->tls->use_private_key_file(impl_->options.pki->key_file().string(), asio::ssl::context::pem);
    SSL_CTX_set_alpn_select_cb(impl_->tls->native_handle(), &Impl::select_alpn, impl_.get());
  }
  // Port 0 lets the system choose a free port, so servers in parallel tests don't collide.
  // Listening starts before the constructor returns: `port()` is valid at once, and an early
  // client waits in the backlog until the thread accepts it.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Queued before the thread starts, because `io.run()` returns as soon as it has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

HttpServer::~HttpServer() {
  // Stops without finishing open responses, so a stalled or delayed one can't hang the test. The
  // join has to come before `impl_` goes, as the thread uses its members.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpServer::origin(std::string_view host) const {
  return std::string(impl_->options.tls ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port());
}

// Replaces an earlier response for the same target and may be called while the server runs. The
// target must match the request's exactly, query included.
void HttpServer::route(std::string target, ScriptedResponse response) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[std::move(target)] = std::move(response);
}

// Counts every connection ever accepted, while `open_connections` falls again as they end.
std::size_t HttpServer::connection_count() const { return impl_->connections.load(); }
std::size_t HttpServer::open_connections() const { return impl_->open.load(); }

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace qen::test_support
