// The ElevenLabs exchange on the blocking pool.
#include "vek-inference/detail/elevenlabs_http.hpp"

#include <memory>

#include "vek-base/async/runtime.hpp"

namespace vek::inference {

boost::asio::awaitable<ElevenLabsAnswer> elevenlabs_exchange(http::Client& client, http::Request request) {
  // The request watches the job's stop flag: a cancelled caller ends the exchange too.
  auto job = [&client, req = std::make_shared<http::Request>(std::move(request))]() {
    req->cancel = async::job_stop_flag();
    ElevenLabsAnswer a;
    auto opened = client.open(*req);
    if (!opened) {
      a.failure = ElevenLabsAnswer::Failure::send;
      a.error = std::move(opened.error());
      return a;
    }
    auto& resp = **opened;
    a.status = resp.status();
    if (auto ct = resp.header("Content-Type")) a.content_type = std::string(*ct);
    auto body = resp.read_all();
    if (!body) {
      a.failure = ElevenLabsAnswer::Failure::read_body;
      a.error = std::move(body.error());
      return a;
    }
    a.body = std::move(*body);
    return a;
  };
  co_return co_await async::spawn_blocking(std::move(job));
}

}  // namespace vek::inference
