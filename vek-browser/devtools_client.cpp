// The DevTools Protocol client: WebSocket plumbing, command/answer matching and the page record.
#include "vek-browser/detail/devtools_client.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "records/json/write.hpp"
#include "vek-base/async/asio.hpp"
#include "vek-base/mutex.hpp"

namespace vek::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Carries commands to the browser and answers back over one WebSocket, and keeps a record of where
// the tracked page is and which documents have loaded. `send_all` registers a batch under
// consecutive ids and queues its texts on the strand; the read loop puts each answer in its slot,
// and `answers` waits for the full batch or its deadline. Page events come in by the same loop,
// update the record and wake `wait_loaded`. The socket and the outbox belong to the strand, while
// state shared with callers is atomic or under `Impl::mutex`. When the connection ends, `end`
// fails whatever still waits.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kLoadedKept = 64;  // documents whose load is remembered
constexpr size_t kReadChunk = size_t{1} << 20;
constexpr size_t kHeadKept = 64;  // of a message too long to keep: enough for its id

// The id of an answer from its first bytes ({"id":N,...}, as the browser writes it).
std::optional<uint64_t> leading_id(std::string_view head) {
  constexpr std::string_view kStart = R"({"id":)";
  if (!head.starts_with(kStart)) return std::nullopt;
  uint64_t id = 0;
  size_t i = kStart.size(), digits = 0;
  // At most 19 digits are taken, and the largest such number still fits in 64 bits, so `id` cannot
  // overflow. For {"id":42,... the loop runs from index 6 to 8 and leaves 42.
  for (; i < head.size() && head[i] >= '0' && head[i] <= '9' && digits < 19; ++i, ++digits) id = id * 10 + (head[i] - '0');
  // The number must be seen to end: a 20-digit id stops the loop on a digit and a cut-off head
  // stops it at the end, and both give nothing instead of a wrong id.
  if (digits == 0 || i >= head.size() || (head[i] != ',' && head[i] != '}')) return std::nullopt;
  return id;
}

// The answers of the commands sent together under consecutive ids: the read loop puts each
// in its slot, and the last one wakes the caller, once for the whole batch.
struct Batch {
  explicit Batch(size_t n) : answers(n), missing(n) {}
  // Under Impl::mutex, as is `missing`: the analysis cannot name another object's lock.
  std::vector<std::optional<CdpAnswer>> answers;
  // Slots still empty; an answer lowers it once per slot, and at zero the batch is complete.
  size_t missing;
  async::Handoff<void> done;
};

}  // namespace

struct DevToolsClient::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor strand, size_t max_message) : strand(strand), ws(strand), max_message(max_message) {}

  asio::any_io_executor strand;
  websocket::stream<beast::tcp_stream> ws;  // touched on `strand` only
  std::deque<std::string> outbox;           // on `strand`
  bool writing = false;                     // on `strand`
  std::atomic<uint64_t> next_id{1};
  const size_t max_message;
  std::atomic<int64_t> timeout_ms{std::chrono::milliseconds(kCommandTimeout).count()};
  // Set when a command or a page load ran out of time, and cleared by the `take_stalled` call that
  // reports it.
  std::atomic<bool> stalled{false};

  mutable Mutex mutex;  // guards everything below; never held across a wait
  bool closed GUARDED_BY(mutex) = false;
  std::string closed_reason GUARDED_BY(mutex);
  // Batches of 3, 1 and 2 commands sent first have the keys 1, 4 and 5; the ids between keys are
  // found through the slot offset.
  std::map<uint64_t, std::shared_ptr<Batch>> pending GUARDED_BY(mutex);  // by the first id of each batch
  std::string page_session GUARDED_BY(mutex);
  std::optional<std::string> url GUARDED_BY(mutex);
  std::string main_frame GUARDED_BY(mutex);
  std::deque<std::string> loaded GUARDED_BY(mutex);     // documents whose load event came
  std::deque<std::string> committed GUARDED_BY(mutex);  // documents the main frame showed
  std::string current_loader GUARDED_BY(mutex);         // the document the main frame shows
  // Keyed by the awaited document. The value handed over is true for a finished load and false for
  // a connection that ended first.
  std::multimap<std::string, async::Handoff<bool>> load_waiters GUARDED_BY(mutex);

  // Keeps the newest 64 ids: the 65th pushes out the oldest, so the record stays bounded on a page
  // that navigates without end.
  static void remember(std::deque<std::string>& q, std::string id) {
    q.push_back(std::move(id));
    if (q.size() > kLoadedKept) q.pop_front();
  }
  static bool has(const std::deque<std::string>& q, const std::string& id) {
    return std::find(q.begin(), q.end(), id) != q.end();
  }
  // The document a wait for `loader` ends with: itself, or the one that replaced it after it
  // was shown (a script that moves on at once).
  std::string awaited_locked(const std::string& loader) const REQUIRES(mutex) {
    // If A was shown and B replaced it before A's load event, a wait for A becomes a wait for B. A
    // document not shown yet stays as it is, since its navigation may still be under way, and so
    // does one that has loaded.
    if (has(committed, loader) && loader != current_loader && !has(loaded, loader)) return current_loader;
    return loader;
  }

  // Callable from any thread, because the outbox is touched just inside the posted handler. The
  // texts of one batch enter together and stay in order.
  void send_texts(std::vector<std::string> texts) {
    asio::post(strand, [self = shared_from_this(), texts = std::move(texts)]() mutable {
      for (auto& t : texts) self->outbox.push_back(std::move(t));
      // A running `drain` picks up the new texts itself. A second one would start an overlapping
      // write, which a Beast stream does not allow.
      if (self->writing) return;
      self->writing = true;
      asio::co_spawn(self->strand, self->drain(), asio::detached);
    });
  }

  asio::awaitable<void> drain() {
    auto self = shared_from_this();
    while (!outbox.empty()) {
      // Moved into the coroutine's own variable because the write only borrows the bytes and needs
      // them until it completes.
      std::string text = std::move(outbox.front());
      outbox.pop_front();
      auto [ec, n] = co_await ws.async_write(asio::buffer(text), kTuple);
      if (ec) {
        end(fmt::format("DevTools connection lost: {}", ec.message()));
        outbox.clear();
        break;
      }
    }
    // No suspension lies between finding the outbox empty and this line, so on the strand no text
    // can slip in between and be left without a writer.
    writing = false;
  }

  // The event loop: one message after another until the connection ends. A message longer
  // than `max_message` is read past, only its first bytes kept to fail the command it answers.
  asio::awaitable<void> read_loop() {
    auto self = shared_from_this();
    beast::flat_buffer buffer;
    size_t length = 0;  // of the message being read
    std::optional<std::string> head;  // of a message too long to keep
    for (;;) {
      auto [ec, n] = co_await ws.async_read_some(buffer, kReadChunk, kTuple);
      if (ec) {
        end(ec == websocket::error::closed ? std::string("DevTools connection closed")
                                           : fmt::format("DevTools connection lost: {}", ec.message()));
        co_return;
      }
      // Counted apart from the buffer's size, which falls back to zero once an overlong message is
      // being discarded.
      length += n;
      std::string_view text(static_cast<const char*>(buffer.cdata().data()), buffer.size());
      if (length > max_message) {
        // Nothing has been consumed before the limit is first passed, so the buffer still starts
        // with the message's first bytes. Later chunks must not replace them, hence the check.
        if (!head) head.emplace(text.substr(0, kHeadKept));
        buffer.consume(buffer.size());
      }
      // A read may return just part of a message; parsing waits for its last piece.
      if (!ws.is_message_done()) continue;
      if (head) {
        on_oversized(*head);
      } else {
        on_message(text);
      }
      // Both `text` and the next message use this buffer, so it is emptied only after the handler
      // has returned.
      buffer.consume(buffer.size());
      length = 0;
      head.reset();
    }
  }

  void on_oversized(std::string_view head) {
    // An event has no leading id, so an overlong one is dropped without notice to anyone.
    if (auto id = leading_id(head))
      on_answer(*id, std::unexpected(fmt::format("the answer is larger than the {} MiB a message may hold",
                                                 max_message >> 20)));
  }

  void on_message(std::string_view text) {
    auto msg = read_cdp_message(text);
    if (!msg) return;  // not a message the client acts on: dropped
    if (auto* response = std::get_if<CdpResponse>(&*msg)) {
      on_answer(response->id, std::move(response->answer));
    } else {
      on_event(std::get<PageEvent>(*msg));
    }
  }

  void on_answer(uint64_t id, CdpAnswer answer) {
    async::Handoff<void> done;
    {
      MutexLock lock(mutex);
      // The batch that could hold `id` is the last one whose first id is not above it. With keys 1
      // and 4, id 2 finds 4, steps back to 1 and gets slot 1; an id below the first key has no
      // batch.
      auto it = pending.upper_bound(id);
      if (it == pending.begin()) return;
      --it;
      Batch& batch = *it->second;
      const uint64_t slot = id - it->first;
      // A batch that was given up leaves a gap in the ids, so a late answer can land past the end
      // of the batch before it. A repeated answer must not count down `missing` a second time.
      if (slot >= batch.answers.size() || batch.answers[slot]) return;  // no command of ours, or answered
      batch.answers[slot] = std::move(answer);
      if (--batch.missing > 0) return;
      // Copied while locked: once the map's reference is gone and the lock released, the waiting
      // side may time out and free the batch.
      done = batch.done;
      pending.erase(it);
    }
    // Signalled after the lock is released, since the woken caller takes the same mutex in
    // `answers`.
    done.set_value();
  }

  void on_frame_navigated(const FrameNavigated& ev) REQUIRES(mutex) {
    main_frame = ev.frame_id;
    url = ev.url;
    // Without a loader id the address is still updated, but waits and the document record stay
    // untouched.
    if (!ev.loader_id) return;
    const std::string& loader = *ev.loader_id;
    // Waits for a document that was shown and is now replaced wait for its successor.
    std::multimap<std::string, async::Handoff<bool>> moved;
    for (auto it = load_waiters.begin(); it != load_waiters.end();) {
      // Waiters for a document that was not shown yet are left alone: their own navigation may
      // still arrive.
      if (it->first != loader && has(committed, it->first) && !has(loaded, it->first)) {
        moved.emplace(loader, std::move(it->second));
        it = load_waiters.erase(it);
      } else {
        ++it;
      }
    }
    load_waiters.merge(moved);
    remember(committed, loader);
    current_loader = loader;
  }

  void on_event(const PageEvent& event) {
    std::vector<async::Handoff<bool>> done;
    {
      MutexLock lock(mutex);
      // The connection can carry several sessions; events of any but the tracked one would
      // overwrite the page's address and load record.
      if (event.session_id != page_session) return;
      if (auto* nav = std::get_if<FrameNavigated>(&event.what)) {
        on_frame_navigated(*nav);
      } else if (auto* within = std::get_if<NavigatedWithinDocument>(&event.what)) {
        // A frame inside the page can also move within its document, and that does not change the
        // page's address.
        if (within->frame_id == main_frame) url = within->url;
      } else {
        const std::string& loader = std::get<DocumentLoaded>(event.what).loader_id;
        // Remembered even when nobody waits, so that a `wait_loaded` that starts after the event
        // returns at once.
        remember(loaded, loader);
        auto [b, e] = load_waiters.equal_range(loader);
        for (auto it = b; it != e; ++it) done.push_back(it->second);
        load_waiters.erase(b, e);
      }
    }
    // The handoffs were collected first so that they are signalled without the mutex, which a
    // woken `wait_loaded` takes again.
    for (auto& h : done) h.set_value(true);
  }

  // The connection is over: every waiter learns it.
  void end(std::string reason) {
    std::map<uint64_t, std::shared_ptr<Batch>> batches;
    std::multimap<std::string, async::Handoff<bool>> loads;
    {
      MutexLock lock(mutex);
      // The first reason stays: the error that follows from closing the socket does not replace
      // it.
      if (!closed) {
        closed = true;
        closed_reason = std::move(reason);
      }
      // Just the empty slots are filled, so answers that came before the end still reach the
      // caller.
      for (auto& [first, batch] : pending)
        for (auto& a : batch->answers)
          if (!a) a = std::unexpected(closed_reason);
      // Swapping empties both maps under the lock. Since `closed` is set in the same locked
      // section, `send_all` and `wait_loaded` add no entry afterwards.
      batches.swap(pending);
      loads.swap(load_waiters);
    }
    for (auto& [first, batch] : batches) batch->done.set_value();
    for (auto& [id, h] : loads) h.set_value(false);
  }
};

namespace {

// Must run on the strand, as it touches the stream. It connects, shakes hands and then starts the
// read loop, which goes on by itself after this returns.
asio::awaitable<std::expected<void, std::string>> open_socket(std::shared_ptr<DevToolsClient::Impl> impl, uint16_t port,
                                                              std::string path, size_t max_message) {
  auto& stream = beast::get_lowest_layer(impl->ws);
  stream.expires_after(std::chrono::seconds(10));
  auto [ec] = co_await stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), kTuple);
  if (ec) co_return std::unexpected(fmt::format("connect to DevTools port {}: {}", port, ec.message()));
  // The TCP stream's own timer has to be off before the WebSocket layer's timeouts take over; left
  // on, the 10 seconds would cut the running connection.
  stream.expires_never();
  impl->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  impl->ws.read_message_max(0);  // the read loop bounds what it keeps itself
  impl->ws.text(true);
  auto [hec] = co_await impl->ws.async_handshake(fmt::format("127.0.0.1:{}", port), path, kTuple);
  if (hec) co_return std::unexpected(fmt::format("DevTools handshake: {}", hec.message()));
  asio::co_spawn(impl->strand, impl->read_loop(), asio::detached);
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<DevToolsClient>, std::string>> DevToolsClient::connect(
    uint16_t port, std::string path, size_t max_message) {
  auto impl = std::make_shared<Impl>(async::shared_runtime().task_executor(), max_message);
  // Spawned on the strand and awaited from the caller's executor, which keeps the stream off the
  // caller's thread.
  auto opened =
      co_await asio::co_spawn(impl->strand, open_socket(impl, port, std::move(path), max_message), asio::use_awaitable);
  if (!opened) co_return std::unexpected(opened.error());
  co_return std::make_shared<DevToolsClient>(std::move(impl));
}

DevToolsClient::~DevToolsClient() { close(); }

namespace {
// Params that are not an object are sent as an empty one. Without a session id the command goes to
// the browser itself and not to a page.
std::string command_text(uint64_t id, const std::string& method, json::Value params, const std::string& session_id) {
  json::Object msg;
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = params.is_object() ? std::move(params) : json::Value(json::Object{});
  if (!session_id.empty()) msg["sessionId"] = session_id;
  return json::to_text(json::Value(std::move(msg)));
}

std::string no_answer(std::string_view method, std::chrono::milliseconds limit) {
  // Whole seconds are shown as such: 30000 ms reads "30 s", while 1500 ms stays "1500 ms".
  if (limit.count() % 1000 == 0) return fmt::format("{} got no answer within {} s", method, limit.count() / 1000);
  return fmt::format("{} got no answer within {} ms", method, limit.count());
}
}  // namespace

std::chrono::milliseconds DevToolsClient::command_timeout() const {
  return std::chrono::milliseconds(impl_->timeout_ms.load(std::memory_order_relaxed));
}

// Applies to batches sent from now on; one in flight keeps the limit it copied in `send_all`.
void DevToolsClient::set_command_timeout(std::chrono::milliseconds limit) {
  impl_->timeout_ms.store(limit.count(), std::memory_order_relaxed);
}

bool DevToolsClient::closed() const {
  MutexLock lock(impl_->mutex);
  return impl_->closed;
}

// Reads and clears in one step, so of several concurrent callers one sees a given stall.
bool DevToolsClient::take_stalled() { return impl_->stalled.exchange(false); }

asio::awaitable<CdpAnswer> DevToolsClient::call(std::string method, json::Value params, std::string session_id) {
  std::vector<Command> one;
  one.push_back({std::move(method), std::move(params)});
  auto answers = co_await call_all(std::move(one), std::move(session_id));
  // `answers` returns one entry per command, a failure included, so the front exists.
  co_return std::move(answers.front());
}

asio::awaitable<std::vector<CdpAnswer>> DevToolsClient::call_all(std::vector<Command> commands, std::string session_id) {
  co_return co_await answers(send_all(std::move(commands), std::move(session_id)));
}

// What a sent batch needs until its answers are collected. It shares the Batch with the pending
// map and keeps `impl` alive, which its destructor relies on.
struct DevToolsClient::InFlight::State {
  std::shared_ptr<Impl> impl;
  uint64_t first_id = 0;
  std::shared_ptr<Batch> batch;
  std::vector<std::string> methods;  // for the texts of answers that do not come
  std::chrono::milliseconds limit{};
  async::Clock::time_point deadline;
  // The batch's entry goes on every way out of the wait, a cancellation included.
  ~State() {
    MutexLock lock(impl->mutex);
    impl->pending.erase(first_id);
  }
};

DevToolsClient::InFlight::InFlight(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined here, where State is complete: the unique_ptr has to be able to delete it.
DevToolsClient::InFlight::InFlight(InFlight&&) noexcept = default;
DevToolsClient::InFlight& DevToolsClient::InFlight::operator=(InFlight&&) noexcept = default;
DevToolsClient::InFlight::~InFlight() = default;

DevToolsClient::InFlight DevToolsClient::send_all(std::vector<Command> commands, std::string session_id) {
  auto st = std::make_unique<InFlight::State>();
  const size_t n = commands.size();
  st->impl = impl_;
  st->limit = command_timeout();
  // The clock starts at sending, so time the caller spends before `answers` counts against the
  // limit.
  st->deadline = async::saturating_add(async::Clock::now(), st->limit);
  st->batch = std::make_shared<Batch>(n);
  // Consecutive ids: the batch is one entry of the pending map.
  st->first_id = impl_->next_id.fetch_add(n, std::memory_order_relaxed);
  st->methods.reserve(n);
  std::vector<std::string> texts;
  texts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // The text is built before the next line moves the method name away.
    texts.push_back(command_text(st->first_id + i, commands[i].method, std::move(commands[i].params), session_id));
    st->methods.push_back(std::move(commands[i].method));
  }
  bool send;
  {
    MutexLock lock(impl_->mutex);
    if (impl_->closed) {
      // On a closed connection each command gets its failure at once and nothing is queued.
      for (auto& a : st->batch->answers) a = std::unexpected(impl_->closed_reason);
      st->batch->missing = 0;
    } else if (n > 0) {
      // Registered before the texts are queued, or a quick answer could arrive while its id is
      // still unknown and be dropped.
      impl_->pending.emplace(st->first_id, st->batch);
    }
    send = st->batch->missing > 0;
  }
  if (send) impl_->send_texts(std::move(texts));
  return InFlight(std::move(st));
}

// Gives one answer per command, in the order sent. When the deadline passes, the slots that were
// filled keep their answers and just the empty ones become timeouts.
asio::awaitable<std::vector<CdpAnswer>> DevToolsClient::answers(InFlight sent) {
  auto& st = *sent.state_;
  Batch& batch = *st.batch;
  bool waiting;
  {
    MutexLock lock(st.impl->mutex);
    waiting = batch.missing > 0;
  }
  // Answers already in stay in time after the deadline.
  if (waiting) (void)co_await async::with_deadline(st.deadline, batch.done.wait());
  std::vector<std::optional<CdpAnswer>> got;
  {
    MutexLock lock(st.impl->mutex);
    // Removed in the same locked section that takes the answers, so a late answer can no longer
    // reach the moved-out slots.
    st.impl->pending.erase(st.first_id);
    got = std::move(batch.answers);
  }
  std::vector<CdpAnswer> out;
  out.reserve(got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i]) {
      out.push_back(std::move(*got[i]));
      continue;
    }
    // A lost connection does not count as a stall, because `end` has filled the slots by then.
    st.impl->stalled = true;
    out.push_back(std::unexpected(no_answer(st.methods[i], st.limit)));
  }
  co_return out;
}

// Until this names the session, its events fail the comparison in `on_event` and are dropped, load
// events included.
void DevToolsClient::track_page(std::string session_id, std::string url) {
  MutexLock lock(impl_->mutex);
  impl_->page_session = std::move(session_id);
  impl_->url = std::move(url);
}

std::optional<std::string> DevToolsClient::page_url() const {
  MutexLock lock(impl_->mutex);
  return impl_->url;
}

asio::awaitable<std::expected<void, std::string>> DevToolsClient::wait_loaded(std::string loader_id,
                                                                             std::chrono::milliseconds limit) {
  async::Handoff<bool> done;
  {
    MutexLock lock(impl_->mutex);
    loader_id = impl_->awaited_locked(loader_id);
    // Checked ahead of `closed`: a document that finished loading counts as loaded even if the
    // connection has ended since.
    if (Impl::has(impl_->loaded, loader_id)) co_return std::expected<void, std::string>{};
    if (impl_->closed) co_return std::unexpected(impl_->closed_reason);
    impl_->load_waiters.emplace(loader_id, done);
  }
  // Taken out on every way out, a cancellation included.
  struct Forget {
    Impl* impl;
    const std::string& loader;
    ~Forget() {
      MutexLock lock(impl->mutex);
      auto [b, e] = impl->load_waiters.equal_range(loader);
      impl->load_waiters.erase(b, e);
    }
  } forget{impl_.get(), loader_id};
  auto got = co_await async::with_timeout(limit, done.wait());
  // No value means the time ran out; a false value means `end` woke the wait, and the reason is
  // then read under the lock.
  if (!got) {
    impl_->stalled = true;
    co_return std::unexpected(fmt::format("the page did not finish loading within {} ms", limit.count()));
  }
  if (!*got) {
    MutexLock lock(impl_->mutex);
    co_return std::unexpected(impl_->closed_reason);
  }
  co_return std::expected<void, std::string>{};
}

void DevToolsClient::close() {
  if (!impl_) return;
  // Posted because the stream may be touched on the strand only; the handler holds `impl`, so this
  // also works from the destructor. Closing the socket makes the pending read fail, which ends the
  // read loop.
  asio::post(impl_->strand, [impl = impl_] {
    beast::error_code ec;
    beast::get_lowest_layer(impl->ws).socket().close(ec);
  });
  // Waiters are failed right here and need not wait for the strand to get to the socket.
  impl_->end("DevTools connection closed");
}

}  // namespace vek::browser
