// The libcurl client: one share handle (connections, TLS sessions, DNS) per client, and one easy
// handle driven by its own multi handle per request, so the caller pulls the body at its pace and
// curl reads the socket only while someone waits for data.
#include "vek-base/http/http_client.hpp"

#include <curl/curl.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "vek-base/ascii.hpp"
#include "vek-base/mutex.hpp"
#include "vek-base/utf8.hpp"

namespace vek::http {

namespace {

// Line ends are stripped at the back only. The result is a view into `s` and lives no longer than
// its text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Refuses empty names, controls, spaces, non-ASCII bytes and separators; a colon or line break in
// a name would change the header line that `open` builds. The range check also keeps a zero byte
// from strchr, which would match it against the list's terminator.
bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 32 || c >= 127) return false;
    if (std::strchr("()<>@,;:\\\"/[]?={}", c) != nullptr) return false;
  }
  return true;
}

// Names compare without regard to case and the first of several equal ones wins. The view points
// into `hs`, so it is valid only while that list is unchanged.
std::optional<std::string_view> find_header(const Headers& hs, std::string_view name) {
  for (const auto& h : hs)
    if (ascii::iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

bool is_redirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// curl's global setup must come before its other calls. Clients built at the same time on several
// threads wait here until the one run is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---- the client's shared caches ----

struct Client::Shared {
  // Stays null if curl cannot make a share; `open` then leaves the share option unset and requests
  // run without common caches.
  CURLSH* share = nullptr;
  // One mutex for each kind of curl data, indexed by the kind, so that a DNS lookup does not wait
  // for someone using the connection cache.
  std::array<Mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    // curl hands this pointer back to the lock callbacks, so the object must keep its address for
    // as long as the share exists.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Shared() {
    // curl refuses to free a share that an easy handle still uses, which is why each exchange
    // holds a reference to this object.
    if (share != nullptr) curl_share_cleanup(share);
  }
  // curl takes a lock in one callback and gives it back in the other, which the analysis
  // cannot pair; what they guard is curl's own.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Shared*>(user)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

// ---- one exchange ----

struct Response::State {
  std::shared_ptr<Client::Shared> shared;  // the share must outlive the easy handle
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string body;  // the request body; curl reads it in place
  bool follow = false;
  // Zero turns the idle limit off.
  milliseconds idle{0};
  size_t max_body = kDefaultMaxBody;

  int status = 0;
  Headers headers;
  bool headers_done = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  // curl writes here during the transfer, so the buffer has to live as long as the easy handle.
  char errbuf[CURL_ERROR_SIZE] = {};
  // Body bytes that `on_data` has received and `next_chunk` has not yet handed out.
  std::string pending;
  Clock::time_point last_data = Clock::now();
  // Set by `cancel`, possibly from another thread, while `pump` is running; hence atomic.
  std::atomic<bool> cancelled{false};
  // A flag owned jointly with the caller. Setting it does not wake the poll, so it is noticed on
  // the next pass of the loop, about a second later at most.
  std::shared_ptr<std::atomic<bool>> external_cancel;

  // The order matters: the easy handle leaves the multi handle before either is freed, and the
  // header list and form go after the easy handle that refers to them. The `shared` member is
  // released after this body, so the share is still there when the easy handle is cleaned up.
  ~State() {
    if (multi != nullptr && easy != nullptr) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (mime != nullptr) curl_mime_free(mime);
  }

  // curl calls this once for each header line, including those of interim responses and of
  // redirects on the way. Returning anything but the full length would make curl abort the
  // transfer.
  static size_t on_header(char* p, size_t size, size_t n, void* user) {
    auto* s = static_cast<State*>(user);
    size_t len = size * n;
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line starts a new response, so whatever an interim response or an earlier redirect
    // left behind is dropped and only the last response's headers remain.
    if (line.starts_with("HTTP/")) {
      s->headers.clear();
      s->headers_done = false;
      size_t sp = line.find(' ');
      s->status = 0;
      if (sp != std::string_view::npos) {
        // Reads digits up to the first other character: "HTTP/1.1 404 Not Found" goes through 4
        // and 40 to 404.
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
          s->status = s->status * 10 + (line[i] - '0');
      }
      return len;
    }
    if (s->headers_done) return len;  // trailers
    if (line.empty()) {
      // The blank line ends the headers the caller wants unless another response is to follow:
      // after a 1xx, or after a redirect that curl will follow. A redirect without a Location has
      // nowhere to go, so it counts as final.
      if (s->status >= 200 &&
          !(s->follow && is_redirect(s->status) && find_header(s->headers, "location")))
        s->headers_done = true;
      return len;
    }
    size_t colon = line.find(':');
    if (colon != std::string_view::npos)
      s->headers.push_back({std::string(trim(line.substr(0, colon))),
                            std::string(trim(line.substr(colon + 1)))});
    return len;
  }

  // Also restarts the idle clock. Bytes are appended because curl may call this several times in
  // one pass of `pump`.
  static size_t on_data(char* p, size_t size, size_t n, void* user) {
    auto* s = static_cast<State*>(user);
    s->pending.append(p, size * n);
    s->last_data = Clock::now();
    return size * n;
  }

  HttpError transport_error() const {
    // curl's error buffer has the details of this failure when it was filled; otherwise the
    // general text for the result code has to do.
    std::string msg = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    return HttpError{HttpError::Kind::transport, std::move(msg)};
  }

  // Drives the transfer until `ready()` holds, the transfer ends, or a limit passes.
  template <class Pred>
  HttpResult<void> pump(Clock::time_point deadline, Pred ready) {
    // Each pass checks for cancellation, lets curl work, then tests `ready()` before the end, the
    // error and the limits, so data that arrived together with a failure is handed out first.
    // Success can also mean that the transfer ended with `ready()` still false; callers have to
    // check.
    for (;;) {
      if (cancelled.load(std::memory_order_acquire) ||
          (external_cancel && external_cancel->load(std::memory_order_acquire)))
        return std::unexpected(HttpError{HttpError::Kind::cancelled, "request cancelled"});
      if (!finished) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK)
          return std::unexpected(HttpError{HttpError::Kind::transport, curl_multi_strerror(mc)});
        int left = 0;
        // The multi handle drives a single easy handle, so a DONE message can only be about this
        // transfer. Its result is copied because the message belongs to curl.
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
          if (m->msg == CURLMSG_DONE) {
            finished = true;
            result = m->data.result;
          }
        }
      }
      if (ready()) return {};
      if (finished) {
        if (result != CURLE_OK) return std::unexpected(transport_error());
        return {};
      }
      auto now = Clock::now();
      // Tested after curl has had its turn, so even a deadline already past allows one pass and
      // returns what that pass made ready.
      if (now >= deadline)
        return std::unexpected(HttpError{HttpError::Kind::deadline, "deadline passed"});
      auto wait = std::chrono::duration_cast<milliseconds>(deadline - now);
      // Silence counts only once the headers are in; before that the deadline alone applies. With
      // an idle limit of 500 ms and 300 ms of silence, the wait is cut to 200 ms.
      if (idle.count() > 0 && headers_done) {
        auto silent = std::chrono::duration_cast<milliseconds>(now - last_data);
        if (silent >= idle)
          return std::unexpected(HttpError{
              HttpError::Kind::idle, fmt::format("no data received for {} ms", idle.count())});
        wait = std::min(wait, idle - silent);
      }
      // The lower bound keeps a remainder under 1 ms, which the cast turns into 0, from spinning.
      // The upper bound limits how late an external cancel is seen and keeps the count within an
      // int.
      wait = std::clamp(wait, milliseconds(1), milliseconds(1000));
      // Returns early when the socket has something to do or when `cancel` wakes it.
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }
};

Response::Response(std::unique_ptr<State> s) : s_(std::move(s)) {}
Response::~Response() = default;

int Response::status() const { return s_->status; }
const Headers& Response::headers() const { return s_->headers; }
std::optional<std::string_view> Response::header(std::string_view name) const {
  return find_header(s_->headers, name);
}

// Returns whatever has gathered, so chunk sizes follow the network. Bytes already pending are
// returned without looking at the deadline or at cancellation. An error that ended the transfer is
// reported only after the bytes before it have been taken.
HttpResult<std::optional<std::string>> Response::next_chunk(Clock::time_point deadline) {
  if (s_->pending.empty()) {
    auto r = s_->pump(deadline, [&] { return !s_->pending.empty(); });
    if (!r) return std::unexpected(std::move(r.error()));
  }
  if (!s_->pending.empty()) {
    std::string out;
    // The swap leaves `pending` empty for the next call without copying the body.
    out.swap(s_->pending);
    return std::optional<std::string>(std::move(out));
  }
  // Reached only when the transfer ended without an error and nothing is left, so an empty
  // optional means the end of the body.
  return std::optional<std::string>();
}

HttpResult<std::string> Response::read_all(Clock::time_point deadline) {
  // Cancels as well, so a later read on this response fails rather than carrying on in the middle
  // of the body.
  auto too_large = [&] {
    cancel();
    return std::unexpected(HttpError{HttpError::Kind::too_large, fmt::format("body longer than {} bytes", s_->max_body)});
  };
  // A declared length over the limit is refused before the body is read. A number too big for
  // size_t counts as too large, while one that does not parse is ignored and left to the check in
  // the loop.
  if (auto length = header("content-length")) {
    size_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > s_->max_body)) return too_large();
  }
  std::string out;
  for (;;) {
    auto c = next_chunk(deadline);
    if (!c) return std::unexpected(std::move(c.error()));
    if (!*c) return out;
    // `out` never exceeds the limit, so the subtraction cannot wrap. With a limit of 100 and 90
    // bytes held, a chunk of 11 is refused and one of 10 fits.
    if ((*c)->size() > s_->max_body - out.size()) return too_large();
    // Moving the first chunk spares a copy when the whole body arrives in one.
    if (out.empty())
      out = std::move(**c);
    else
      out += **c;
  }
}

void Response::cancel() {
  // The flag is stored before the wakeup, so the woken `pump` finds it set when it loops round.
  s_->cancelled.store(true, std::memory_order_release);
  if (s_->multi != nullptr) curl_multi_wakeup(s_->multi);
}

std::optional<std::string_view> FullResponse::header(std::string_view name) const {
  return find_header(headers, name);
}

Request Request::post_json(std::string url, std::string json_text, Headers headers) {
  Request r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(json_text);
  r.headers = std::move(headers);
  // A content type given by the caller, in any letter case, is kept.
  if (!find_header(r.headers, "content-type")) r.headers.push_back({"Content-Type", "application/json"});
  return r;
}

// ---- client ----

Client::Client(ClientOptions options) : options_(std::move(options)) {
  // Has to run before `Shared` is built, since its constructor already calls curl.
  global_init();
  shared_ = std::make_shared<Shared>();
}
Client::~Client() = default;

// Returns once the final response's headers are in, leaving the body to be pulled through the
// Response. A status such as 404 is not an error here: errors mean a bad request, a failed
// transfer, a limit or a cancellation.
HttpResult<std::unique_ptr<Response>> Client::open(const Request& request, Clock::time_point deadline) {
  auto invalid = [](std::string msg) {
    return std::unexpected(HttpError{HttpError::Kind::invalid, std::move(msg)});
  };
  if (request.url.empty()) return invalid("empty URL");
  for (const auto& h : request.headers) {
    if (!valid_header_name(h.name)) return invalid(fmt::format("invalid header name \"{}\"", h.name));
    // The value may be a key: name the header only.
    if (!valid_header_value(h.value)) return invalid(fmt::format("invalid value for header {}", h.name));
  }

  // Held on the heap because curl keeps pointers to this object and its buffer, which must stay
  // put when ownership passes to the Response. Each early return below frees the handles through
  // its destructor.
  auto st = std::make_unique<Response::State>();
  st->shared = shared_;
  st->follow = request.follow_redirects;
  st->idle = request.idle_timeout;
  st->max_body = request.max_body;
  st->external_cancel = request.cancel;
  st->easy = curl_easy_init();
  st->multi = curl_multi_init();
  if (st->easy == nullptr || st->multi == nullptr) return invalid("could not create a transfer");
  CURL* e = st->easy;

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  // Keeps curl from using signals for its timeouts, which would be unsound in a process with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect cannot lead to another scheme, such as file.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (shared_->share != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, st->errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::State::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, st.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::State::on_data);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, st.get());
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  // Here and below, a value of zero leaves curl's own default in place.
  if (options_.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
  if (options_.connect_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  if (options_.low_speed_time.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_time.count()));
  }
  if (options_.idle_connection_timeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_connection_timeout.count()));
  if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.use_env_proxy) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (!options_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  // A longer chain ends the transfer with an error.
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);

  // A form takes precedence: when there is one, `request.body` is not sent.
  if (!request.form.empty()) {
    st->mime = curl_mime_init(e);
    for (const auto& p : request.form) {
      curl_mimepart* part = curl_mime_addpart(st->mime);
      curl_mime_name(part, p.name.c_str());
      if (!p.file_path.empty()) {
        if (curl_mime_filedata(part, p.file_path.c_str()) != CURLE_OK)
          return invalid(fmt::format("cannot read form file {}", p.file_path));
      } else {
        // The explicit size lets the data hold zero bytes.
        curl_mime_data(part, p.data.data(), p.data.size());
      }
      // Must follow curl_mime_filedata, which sets a name taken from the path that this one
      // replaces.
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    curl_easy_setopt(e, CURLOPT_MIMEPOST, st->mime);
    // Changes only the method's name on the request line; the request is still built as a POST.
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Tells curl to expect no body, so it does not wait for the bytes that Content-Length
    // announces.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // curl does not copy POSTFIELDS, and the caller's request may be gone while the response is
    // still being read, so the exchange keeps its own copy. Methods such as PUT and DELETE come
    // this way too, even with an empty body.
    st->body = request.body;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, st->body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(st->body.size()));
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  for (const auto& h : request.headers) {
    // "Name;" is curl's way to send a header with an empty value.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    st->header_list = curl_slist_append(st->header_list, line.c_str());
  }
  // A name with nothing after the colon removes curl's own header, so a large upload does not
  // pause for a "100 Continue".
  st->header_list = curl_slist_append(st->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, st->header_list);

  if (curl_multi_add_handle(st->multi, e) != CURLM_OK) return invalid("could not start a transfer");
  Response::State* raw = st.get();
  auto r = raw->pump(deadline, [raw] { return raw->headers_done; });
  if (!r) return std::unexpected(std::move(r.error()));
  // The transfer can end without an error and without a status line. With a status but unfinished
  // headers, the response is still returned.
  if (!raw->headers_done && raw->status == 0)
    return std::unexpected(HttpError{HttpError::Kind::transport, "connection closed before a response"});
  // Starts the idle clock afresh, so the wait for the headers is not counted as silence in the
  // body.
  raw->last_data = Clock::now();
  return std::unique_ptr<Response>(new Response(std::move(st)));
}

// The deadline is a point in time, so the headers and the body share one allowance.
HttpResult<FullResponse> Client::send(const Request& request, Clock::time_point deadline) {
  auto r = open(request, deadline);
  if (!r) return std::unexpected(std::move(r.error()));
  auto body = (*r)->read_all(deadline);
  if (!body) return std::unexpected(std::move(body.error()));
  return FullResponse{(*r)->status(), (*r)->headers(), std::move(*body)};
}

// ---- helpers ----

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // Codes outside the table give an empty phrase, which `status_text` takes as its sign to print
    // the number alone.
    default: return {};
  }
}

std::string status_text(int status) {
  auto phrase = reason_phrase(status);
  if (phrase.empty()) return fmt::format("{}", status);
  return fmt::format("{} {}", status, phrase);
}

// Refuses line breaks, which would let a value start a header of its own, and other controls
// except tab. Reading bytes as unsigned lets those from 128 up through, so UTF-8 values pass; so
// does an empty value.
bool valid_header_value(std::string_view value) {
  for (unsigned char c : value)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

std::string decode_text(std::string_view body, std::optional<std::string_view> content_type) {
  std::string charset;
  if (content_type) {
    std::string_view ct = *content_type;
    // Looks for "charset=" at every position in any letter case and takes the first. The value
    // ends at the next semicolon, then loses its outer blanks and one pair of quotes.
    for (size_t i = 0; i + 8 <= ct.size(); ++i) {
      if (ascii::iequals(ct.substr(i, 8), "charset=")) {
        std::string_view v = ct.substr(i + 8);
        v = v.substr(0, v.find(';'));
        v = trim(v);
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        charset = std::string(v);
        break;
      }
    }
  }
  if (charset.empty() || ascii::iequals(charset, "utf-8") || ascii::iequals(charset, "utf8"))
    return utf8::lossy(body);
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  // An encoding that iconv does not know is treated as UTF-8.
  if (cd == reinterpret_cast<iconv_t>(-1)) return utf8::lossy(body);
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  // iconv wants a non-const pointer, though it only moves it along and leaves the input bytes
  // alone.
  char* in = const_cast<char*>(body.data());
  size_t in_left = body.size();
  std::array<char, 4096> buf;
  while (in_left > 0) {
    char* o = buf.data();
    size_t o_left = buf.size();
    size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    // Whatever was converted before an error counts too, so it is kept before the error is looked
    // at.
    out.append(buf.data(), buf.size() - o_left);
    if (rc == static_cast<size_t>(-1)) {
      // The output buffer is full. iconv has already advanced `in`, so the next round goes on from
      // there with an empty buffer.
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";
      if (errno == EINVAL) break;  // incomplete at the end
      // An invalid sequence costs one input byte and yields one replacement character; skipping
      // that byte is what lets the loop move on.
      ++in;
      --in_left;
    }
  }
  iconv_close(cd);
  return utf8::lossy(out);
}

// Replaces the value of each matching parameter with "***". For "/x?key=abcd&n=1" and "key", the
// item spans 3 to 11 and its value starts at 7, giving "/x?key=***&n=1". Text before the question
// mark and after a "#" is left as it is.
std::string mask_query_param(std::string_view url, std::string_view param) {
  std::string out(url);
  size_t q = out.find('?');
  if (q == std::string::npos) return out;
  size_t pos = q + 1;
  while (pos <= out.size()) {
    size_t end = out.find_first_of("&#", pos);
    if (end == std::string::npos) end = out.size();
    std::string_view item(out.data() + pos, end - pos);
    // Requiring "=" right after the name keeps "key" from matching "keyword=1".
    if (item.size() > param.size() && item.starts_with(param) && item[param.size()] == '=') {
      size_t vstart = pos + param.size() + 1;
      out.replace(vstart, end - vstart, "***");
      // The replacement changed the string's length, so the end is worked out again: in the
      // example it moves from 11 to 10, where the "&" now stands.
      end = vstart + 3;
    }
    if (end >= out.size() || out[end] == '#') break;
    pos = end + 1;
  }
  return out;
}

}  // namespace vek::http
