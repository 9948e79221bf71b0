// The HTTP client over libcurl. One curl multi handle per client, driven by a thread of its own (the
// "curl thread"); tasks talk to it through a command queue and wait on a per-transfer notifier.
//
// Threads and locks:
// - Only the curl thread touches CURL / CURLM handles after a transfer was submitted. Tasks post
//   commands (add, remove, resume) under `Engine::mutex` and wake the thread with curl_multi_wakeup.
// - The state a task reads (head, buffered body, end, error) lives in `Transfer` under its own mutex and
//   is signalled with its `Notifier`; no lock is held while calling into curl or waiting.
// - Back-pressure: the write callback stops accepting data (CURL_WRITEFUNC_PAUSE) once `kWindow` bytes
//   are buffered; the reader asks for a resume after taking them.
// - The body arrives in one buffer per transfer: curl's callbacks (16 KiB at most each) append to it and
//   the reader takes the whole buffer at once, leaving an emptied one it handed back (`recycle`) in its
//   place. The reader is woken once per pass of the multi handle that brought data, not per callback.

#include <curl/curl.h>
#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "egress/fetcher/http_client.h"
#include "platform/runtime/notifier.h"
#include "text/ascii.h"

namespace qen::fetcher {

namespace {

// Body bytes buffered for a reader before the transfer is paused.
constexpr std::size_t kWindow = 2 * 1024 * 1024;
// What a body buffer is given room for: the window and one more callback.
constexpr std::size_t kBodyBufferRoom = kWindow + CURL_MAX_WRITE_SIZE;
// curl's receive buffer.
constexpr long kBufferSize = 512 * 1024;

// A header line's name or value without the optional white space around it (and the line end after it).
std::string_view trim_ows(std::string_view s) {
  return text::trim_end(text::trim_start(s, text::kSpaceOrTab), text::kLineWhitespace);
}

void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpError::Kind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::Kind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
      return HttpError::Kind::Tls;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpError::Kind::Protocol;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return HttpError::Kind::Send;
    default:
      return HttpError::Kind::Setup;
  }
}

HttpError setup_error(std::string message) { return HttpError{HttpError::Kind::Setup, std::move(message), {}, 0}; }

}  // namespace

// ---------------------------------------------------------------------------------------------------

std::optional<std::string_view> HttpHeaders::find(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (text::ascii_iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> HttpHeaders::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : items_) {
    if (text::ascii_iequals(k, name)) out.emplace_back(v);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------------

struct HttpResponse::Transfer : std::enable_shared_from_this<HttpResponse::Transfer> {
  // Owned by whoever holds the transfer; touched only by the curl thread once submitted.
  CURL* easy = nullptr;
  CURLU* curl_url = nullptr;
  curl_slist* resolve = nullptr;
  curl_slist* request_headers = nullptr;
  std::string post_body;
  std::vector<egress::SocketAddress> approved;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string header_block_status;  // curl thread only
  HttpHeaders header_block;         // curl thread only
  std::atomic<bool> pin_refused{false};
  // Curl thread only: the transfers that got body bytes in the current pass of the multi handle, woken
  // once at its end; `listed` while this one is among them.
  std::vector<std::shared_ptr<Transfer>>* woken_after_pass = nullptr;
  bool listed = false;

  // Shared with the reader.
  std::mutex mutex;
  runtime::Notifier notifier;
  bool head_done = false;
  std::uint16_t status = 0;
  std::string version;
  HttpHeaders headers;
  std::string body;   // arrived and not yet taken, at most `kWindow` plus one callback
  std::string spare;  // an emptied buffer the reader handed back, to take `body`'s place
  bool paused = false;
  bool finished = false;
  std::optional<HttpError> error;

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (curl_url) curl_url_cleanup(curl_url);
    if (resolve) curl_slist_free_all(resolve);
    if (request_headers) curl_slist_free_all(request_headers);
  }

  void finish(std::optional<HttpError> err) {
    {
      std::lock_guard lock(mutex);
      if (!finished) {
        finished = true;
        if (!err && !head_done) err = HttpError{HttpError::Kind::Protocol, "the server sent no response", {}, 0};
        error = std::move(err);
      }
    }
    notifier.notify_all();
  }

  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    if (t->head_done) return len;  // trailers
    const std::string_view content = trim_ows(line);
    if (content.empty()) {
      long code = 0;
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
      if (code >= 200 || code == 0) {
        long v = 0;
        curl_easy_getinfo(t->easy, CURLINFO_HTTP_VERSION, &v);
        {
          std::lock_guard lock(t->mutex);
          t->head_done = true;
          t->status = static_cast<std::uint16_t>(code);
          t->version = v == CURL_HTTP_VERSION_2_0 ? "2" : v == CURL_HTTP_VERSION_1_0 ? "1.0" : "1.1";
          t->headers = std::move(t->header_block);
        }
        t->notifier.notify_all();
      }
      t->header_block = HttpHeaders{};
      return len;
    }
    if (content.starts_with("HTTP/")) {
      t->header_block = HttpHeaders{};
      return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->header_block.items().empty()) {
      // obsolete line folding: part of the previous value
      t->header_block.extend_last(" ");
      t->header_block.extend_last(content);
      return len;
    }
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) return len;
    t->header_block.add(std::string(trim_ows(content.substr(0, colon))),
                        std::string(trim_ows(content.substr(colon + 1))));
    return len;
  }

  static size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t len = size * n;
    if (len == 0) return 0;
    {
      std::lock_guard lock(t->mutex);
      if (t->body.size() >= kWindow) {
        t->paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      if (t->body.capacity() < kBodyBufferRoom) t->body.reserve(kBodyBufferRoom);
      t->body.append(data, len);
    }
    if (!t->listed && t->woken_after_pass) {
      t->listed = true;
      t->woken_after_pass->push_back(t->shared_from_this());
    }
    return len;
  }

  static curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN ||
        !egress::is_pinned(t->approved, &address->addr, static_cast<unsigned>(address->addrlen))) {
      t->pin_refused = true;
      return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }
};

// ---------------------------------------------------------------------------------------------------

struct HttpResponse::Engine {
  enum class Op { Add, Remove, Resume };
  struct Command {
    Op op;
    std::shared_ptr<Transfer> transfer;
  };

  CURLM* multi = nullptr;
  std::mutex mutex;
  std::vector<Command> commands;
  bool stopping = false;
  std::thread thread;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> live;  // curl thread only
  std::vector<std::shared_ptr<Transfer>> got_body;            // curl thread only: see Transfer

  Engine() {
    multi = curl_multi_init();
    if (!multi) return;
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    thread = std::thread([this] { run(); });
  }

  ~Engine() {
    if (!multi) return;
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    curl_multi_wakeup(multi);
    thread.join();
    curl_multi_cleanup(multi);
  }

  void post(Op op, std::shared_ptr<Transfer> t) {
    {
      std::lock_guard lock(mutex);
      commands.push_back(Command{op, std::move(t)});
    }
    curl_multi_wakeup(multi);
  }

  // Takes a transfer out of the multi handle and frees its easy handle (on this thread only).
  void detach(const std::shared_ptr<Transfer>& t) {
    auto it = live.find(t->easy);
    if (it == live.end() || it->second != t) return;
    live.erase(it);
    curl_multi_remove_handle(multi, t->easy);
    curl_easy_cleanup(t->easy);
    t->easy = nullptr;
  }
  bool is_live(const std::shared_ptr<Transfer>& t) const {
    auto it = live.find(t->easy);
    return it != live.end() && it->second == t;
  }

  void run() {
    std::vector<Command> batch;
    for (;;) {
      bool stop;
      {
        std::lock_guard lock(mutex);
        batch.swap(commands);
        stop = stopping;
      }
      for (auto& c : batch) {
        switch (c.op) {
          case Op::Add:
            c.transfer->woken_after_pass = &got_body;
            if (curl_multi_add_handle(multi, c.transfer->easy) == CURLM_OK) {
              live.emplace(c.transfer->easy, c.transfer);
            } else {
              c.transfer->finish(setup_error("the HTTP library refused the transfer"));
            }
            break;
          case Op::Remove:
            detach(c.transfer);
            c.transfer->finish(setup_error("the transfer was abandoned"));
            break;
          case Op::Resume:
            if (is_live(c.transfer)) curl_easy_pause(c.transfer->easy, CURLPAUSE_CONT);
            break;
        }
      }
      batch.clear();
      if (stop) {
        while (!live.empty()) {
          auto t = live.begin()->second;
          detach(t);
          t->finish(setup_error("the HTTP client was shut down"));
        }
        return;
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      // One wake-up per reader for everything this pass (and any resume above) brought.
      for (auto& t : got_body) {
        t->listed = false;
        t->notifier.notify_all();
      }
      got_body.clear();
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = live.find(msg->easy_handle);
        if (it == live.end()) continue;
        auto t = it->second;
        const CURLcode code = msg->data.result;
        detach(t);
        if (code == CURLE_OK) {
          t->finish(std::nullopt);
        } else {
          HttpError err;
          err.curl_code = code;
          err.kind = t->pin_refused ? HttpError::Kind::Pinning : kind_of(code);
          err.message = t->pin_refused ? std::string("the address was not approved by the resolver")
                                       : (t->errbuf[0] ? std::string(t->errbuf) : curl_easy_strerror(code));
          t->finish(std::move(err));
        }
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
};

// ---------------------------------------------------------------------------------------------------

HttpResponse::HttpResponse(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {
  std::lock_guard lock(transfer_->mutex);
  status_ = transfer_->status;
  headers_ = transfer_->headers;
  version_ = transfer_->version;
}

HttpResponse::HttpResponse(HttpResponse&& o) noexcept = default;

HttpResponse& HttpResponse::operator=(HttpResponse&& o) noexcept {
  if (this != &o) {
    if (transfer_) engine_->post(Engine::Op::Remove, std::move(transfer_));
    engine_ = std::move(o.engine_);
    transfer_ = std::move(o.transfer_);
    status_ = o.status_;
    headers_ = std::move(o.headers_);
    version_ = std::move(o.version_);
  }
  return *this;
}

HttpResponse::~HttpResponse() {
  if (!transfer_) return;
  bool done;
  {
    std::lock_guard lock(transfer_->mutex);
    done = transfer_->finished;
  }
  if (!done) engine_->post(Engine::Op::Remove, std::move(transfer_));
}

std::optional<std::uint64_t> HttpResponse::content_length() const {
  auto v = headers_.find("Content-Length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc{} || end != v->data() + v->size()) return std::nullopt;
  return n;
}

runtime::Task<std::expected<std::optional<std::string>, HttpError>> HttpResponse::next_chunk() {
  auto t = transfer_;
  if (!t) co_return std::unexpected(setup_error("the response was moved away"));
  for (;;) {
    const auto seen = t->notifier.epoch();
    bool resume = false;
    std::optional<std::string> out;
    {
      std::lock_guard lock(t->mutex);
      if (!t->body.empty()) {
        out.emplace();
        out->swap(t->body);
        t->body.swap(t->spare);
        resume = t->paused;
        t->paused = false;
      } else if (t->finished) {
        if (t->error) co_return std::unexpected(*t->error);
        co_return std::optional<std::string>{};
      }
    }
    if (out) {
      if (resume) engine_->post(Engine::Op::Resume, t);
      co_return out;
    }
    co_await t->notifier.wait(seen);
  }
}

void HttpResponse::recycle(std::string piece) {
  if (!transfer_ || piece.capacity() < kWindow) return;
  piece.clear();
  std::lock_guard lock(transfer_->mutex);
  if (transfer_->spare.capacity() < piece.capacity()) transfer_->spare = std::move(piece);
}

// ---------------------------------------------------------------------------------------------------

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpClientOptions options) {
  global_init();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !(info->features & CURL_VERSION_SSL)) return std::unexpected(setup_error("libcurl has no TLS"));
  std::shared_ptr<HttpClient> client(new HttpClient(std::move(options)));
  client->engine_ = std::make_shared<HttpResponse::Engine>();
  if (!client->engine_->multi) return std::unexpected(setup_error("could not create a curl multi handle"));
  return client;
}

namespace {

// Sets up one easy handle for the request. The transfer owns every list and string curl points into.
std::expected<void, HttpError> configure(HttpResponse::Transfer& t, const HttpRequest& req,
                                         const HttpClientOptions& opts, std::uint16_t port) {
  t.easy = curl_easy_init();
  if (!t.easy) return std::unexpected(setup_error("could not create a curl handle"));
  CURL* e = t.easy;

  // curl must read the URL as our parser does: same host, same port. Anything else is refused.
  const std::string href = req.url.href_without_fragment();
  t.curl_url = curl_url();
  if (!t.curl_url || curl_url_set(t.curl_url, CURLUPART_URL, href.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(setup_error("the HTTP library cannot read the URL"));
  }
  char* host = nullptr;
  char* port_text = nullptr;
  const bool got = curl_url_get(t.curl_url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                   curl_url_get(t.curl_url, CURLUPART_PORT, &port_text, CURLU_DEFAULT_PORT) == CURLUE_OK;
  const bool same = got && text::ascii_iequals(host, req.url.hostname()) && std::to_string(port) == port_text;
  curl_free(host);
  curl_free(port_text);
  if (!same) return std::unexpected(setup_error("the HTTP library reads the URL's host differently"));

  // Pin the name to the approved addresses, in both spellings curl may look it up by.
  const std::string& name = req.url.hostname();
  t.resolve = curl_slist_append(t.resolve, egress::curl_resolve_entry(name, port, t.approved).c_str());
  std::string bare = name;
  while (!bare.empty() && bare.back() == '.') bare.pop_back();
  if (bare != name && !bare.empty()) {
    t.resolve = curl_slist_append(t.resolve, egress::curl_resolve_entry(bare, port, t.approved).c_str());
  }

  for (const auto& [k, v] : req.headers.items()) {
    t.request_headers = curl_slist_append(t.request_headers, (k + ": " + v).c_str());
  }
  t.request_headers = curl_slist_append(t.request_headers, "Expect:");

  bool ok = true;
  auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK; };
  set(CURLOPT_CURLU, t.curl_url);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_RESOLVE, t.resolve);
  set(CURLOPT_OPENSOCKETFUNCTION, &HttpResponse::Transfer::on_open_socket);
  set(CURLOPT_OPENSOCKETDATA, &t);
  set(CURLOPT_HEADERFUNCTION, &HttpResponse::Transfer::on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &HttpResponse::Transfer::on_write);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_ERRORBUFFER, t.errbuf);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_BUFFERSIZE, kBufferSize);
  set(CURLOPT_TCP_NODELAY, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_USERAGENT, opts.user_agent.c_str());
  set(CURLOPT_HTTPHEADER, t.request_headers);
  if (opts.ca_file) set(CURLOPT_CAINFO, opts.ca_file->c_str());
  if (req.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (req.method == "POST") {
    set(CURLOPT_POST, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    t.post_body = *req.body;
    set(CURLOPT_POSTFIELDS, t.post_body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.post_body.size()));
  }
  if (!ok) return std::unexpected(setup_error("the HTTP library refused an option"));
  return {};
}

}  // namespace

runtime::Task<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest req) {
  const auto& url = req.url;
  if ((url.scheme() != "http" && url.scheme() != "https") || url.host_kind() != url::HostKind::Domain) {
    co_return std::unexpected(setup_error("only http and https URLs with a host name are sent"));
  }
  const std::uint16_t port = *url.port_or_default();

  auto pinned = co_await egress::pinning_dns_resolve(options_.resolver, url.hostname());
  if (!pinned) {
    HttpError err{HttpError::Kind::Resolve, pinned.error().message(), pinned.error(), 0};
    co_return std::unexpected(std::move(err));
  }

  auto transfer = std::make_shared<HttpResponse::Transfer>();
  transfer->approved = std::move(*pinned);
  if (auto c = configure(*transfer, req, options_, port); !c) co_return std::unexpected(c.error());

  // From here the transfer belongs to the curl thread; leaving this coroutine early takes it back.
  struct Guard {
    std::shared_ptr<HttpResponse::Engine> engine;
    std::shared_ptr<HttpResponse::Transfer> transfer;
    ~Guard() {
      if (transfer) engine->post(HttpResponse::Engine::Op::Remove, std::move(transfer));
    }
  } guard{engine_, transfer};
  engine_->post(HttpResponse::Engine::Op::Add, transfer);

  for (;;) {
    const auto seen = transfer->notifier.epoch();
    {
      std::lock_guard lock(transfer->mutex);
      if (transfer->head_done) break;
      if (transfer->finished) {
        guard.transfer.reset();
        co_return std::unexpected(transfer->error.value_or(setup_error("the transfer ended")));
      }
    }
    co_await transfer->notifier.wait(seen);
  }
  guard.transfer.reset();
  co_return HttpResponse(engine_, std::move(transfer));
}

}  // namespace qen::fetcher
