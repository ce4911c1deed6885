// Endpoint joining, prompt fitting and the error texts of the inference side.
#include "vek-inference/detail/remote_helpers.hpp"

#include <gtest/gtest.h>

#include "records/json/write.hpp"
#include "vek-base/log.hpp"
#include "vek-inference/detail/inference_error.hpp"

namespace vek::inference {
namespace {

// Covers a plain join, a path the base already ends with (also behind a trailing slash), paths
// with nothing left after stripping, and a path without a leading slash, which is joined with no
// separator added.
TEST(JoinEndpoint, Cases) {
  struct Case {
    const char* base;
    const char* path;
    const char* want;
  } cases[] = {
      {"https://h/v1/", "/chat/completions", "https://h/v1/chat/completions"},
      {"https://h/v1/chat/completions", "/chat/completions", "https://h/v1/chat/completions"},
      {"https://h/v1/chat/completions/", "/v1/chat/completions", "https://h/v1/chat/completions"},
      {"https://h//", "/", "https://h"},
      {"https://h", "", "https://h"},
      {"https://h/", "chat", "https://hchat"},
      {"http://127.0.0.1:11434", "/v1/chat/completions", "http://127.0.0.1:11434/v1/chat/completions"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_endpoint(c.base, c.path), c.want) << c.base << " + " << c.path;
}

TEST(TruncatePrompt, FitsOrKeepsTheTailAtALineStart) {
  // 1600 bytes are 400 tokens, and 1000 - 500 - 100 leaves exactly 400, so this pins the boundary:
  // an equal estimate still fits.
  std::string fits(1600, 'a');
  EXPECT_EQ(truncate_prompt_to_context(fits, std::nullopt, std::nullopt, 500, 1000), fits);

  // 1604 bytes = 401 tokens > 400 available: the last 1600 bytes, from their first line feed.
  std::string head(10, 'h');
  // The two runs of 10 and the 11 bytes of the middle line make 31, so the filler brings the total
  // to 1604. The first line feed sits at offset 20, inside the part that is kept.
  std::string body = head + std::string(10, 'x') + "\nkept line\n" + std::string(1604 - 31, 'y');
  ASSERT_EQ(body.size(), 1604u);
  // Declared after the fitting call above and before the truncating one, so the single record
  // expected below belongs to the truncation.
  log::CaptureSink sink;
  std::string out = truncate_prompt_to_context(body, std::nullopt, std::nullopt, 500, 1000);
  // 400 tokens times 4 keeps 1600 bytes, so 1604 - 1600 = 4 bytes fall off before the search for a
  // line feed.
  std::string tail = body.substr(4);
  // The + 1 matches the trim: the function cuts at the line feed and then strips it as leading
  // white space, so the output resumes at "kept line".
  EXPECT_EQ(out, "[...truncated...]\n" + tail.substr(tail.find('\n') + 1));
  auto records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::warn);
  EXPECT_EQ(records[0].target, "vek_inference::remote");
  EXPECT_EQ(records[0].message, "truncating prompt to fit context window (prefer compaction via vek-memgine)");
  ASSERT_EQ(records[0].fields.size(), 3u);
  EXPECT_EQ(records[0].fields[0].key, "prompt_tokens");
  EXPECT_EQ(records[0].fields[0].value, "401");
  EXPECT_EQ(records[0].fields[1].value, "400");
  EXPECT_EQ(records[0].fields[2].value, "1000");
}

TEST(TruncatePrompt, ReserveCountsSystemAndTools) {
  // System of 3 bytes: 1 token + 100; the prompt of 400 tokens no longer fits 1000 - 500 - 101.
  std::string prompt(1600, 'a');
  // 1001 - 500 - 100 - 1 leaves 400 tokens, just enough for the prompt; one token less of context
  // in the next check forces the cut.
  EXPECT_EQ(truncate_prompt_to_context(prompt, "abc", std::nullopt, 500, 1001), prompt);
  // 399 tokens available, no line feed or space in the tail: kept whole.
  EXPECT_EQ(truncate_prompt_to_context(prompt, "abc", std::nullopt, 500, 1000),
            "[...truncated...]\n" + std::string(1596, 'a'));
  // An empty tool list is the text "[]": one token.
  std::vector<json::Value> none;
  // An engaged empty vector is not the same as std::nullopt: its one token makes 1001 the smallest
  // context window that still fits, and 1000 falls short.
  EXPECT_EQ(truncate_prompt_to_context(prompt, std::nullopt, none, 500, 1001), prompt);
  EXPECT_NE(truncate_prompt_to_context(prompt, std::nullopt, none, 500, 1000), prompt);
  // 40 bytes of tool JSON: 10 tokens.
  std::vector<json::Value> tools{json::Value::object({{"name", "abcdefghijklmnopqrstuvwxyz!"}})};
  // Guards the arithmetic below: if the serialized form changed length, the limits 1010 and 1009
  // would no longer sit on either side of the boundary.
  ASSERT_EQ(json::to_text(json::Value(json::Array(tools))).size(), 40u);
  // 1010 - 500 - 100 - 10 leaves 400 tokens and the prompt fits; with 1009 only 399 remain.
  EXPECT_EQ(truncate_prompt_to_context(prompt, std::nullopt, tools, 500, 1010), prompt);
  EXPECT_NE(truncate_prompt_to_context(prompt, std::nullopt, tools, 500, 1009), prompt);
}

TEST(TruncatePrompt, EdgeCases) {
  // Nothing available: the marker alone.
  EXPECT_EQ(truncate_prompt_to_context("hello world", std::nullopt, std::nullopt, 5000, 100), "[...truncated...]\n");
  // A tail that starts inside a multi-byte character begins at the next character; a space
  // cut and leading white space (here U+3000) go.
  std::string p = std::string(400, 'a') + "\xC3\xA9" + "b\xE3\x80\x80 word";
  // available 2 tokens: keep 8 bytes.
  std::string out = truncate_prompt_to_context(p, std::nullopt, std::nullopt, 0, 102);
  // The last 8 bytes start at U+3000. With no line feed present the cut falls on the ASCII space,
  // which drops U+3000, and the trim then removes the space itself.
  EXPECT_EQ(out, "[...truncated...]\nword");
  // 409 bytes, so the last 8 start at offset 401, the second byte of the é. That continuation byte
  // is skipped, leaving the 7 letters, which hold no separator to cut at.
  std::string q = std::string(400, 'a') + "\xC3\xA9" + "bcdefgh";  // tail starts in the é
  EXPECT_EQ(truncate_prompt_to_context(q, std::nullopt, std::nullopt, 0, 102), "[...truncated...]\nbcdefgh");
}

TEST(EstimateMessageTokens, StringContentsOnly) {
  std::vector<json::Value> msgs{
      json::Value::object({{"role", "system"}, {"content", "12345678"}}),
      json::Value::object({{"role", "user"}, {"content", "1234567"}}),
      json::Value::object({{"role", "user"}, {"content", json::Value::array({json::Value::object({{"text", "long text here"}})})}}),
  };
  // 8 / 4 gives 2 and 7 / 4 rounds down to 1; the array content adds nothing, although it holds
  // text.
  EXPECT_EQ(estimate_message_tokens(msgs), 3u);
}

TEST(DoneRule, Cases) {
  // Builds a call from its arguments, with the name "done" unless a case overrides it.
  auto done = [](json::Object args, std::string name = "done") { return records::ToolCall{std::nullopt, std::move(name), std::move(args)}; };
  // The length matters: "exactly" is also 7 bytes, so that case tests equal length, where the call
  // keeps its own result.
  const std::string text = "7 bytes";
  std::vector<records::ToolCall> calls{done({{"result", "ok"}}),
                                       done({{"result", std::string(60, 'r')}}),
                                       done({{"result", "exactly"}}),
                                       done({{"result", 5}}),
                                       done({}),
                                       done({{"result", "ok"}}, "Done")};
  // Edits the calls in place, so the checks below read the same vector by index.
  apply_done_rule(text, calls);
  EXPECT_EQ(calls[0].arguments.at("result"), json::Value(text));
  EXPECT_EQ(calls[1].arguments.at("result"), json::Value(std::string(60, 'r')));
  EXPECT_EQ(calls[2].arguments.at("result"), json::Value("exactly"));
  // A result of the wrong type is overwritten just as a missing one is filled in.
  EXPECT_EQ(calls[3].arguments.at("result"), json::Value(text));
  EXPECT_EQ(calls[4].arguments.at("result"), json::Value(text));
  // The name match is case-sensitive, so "Done" keeps its short result.
  EXPECT_EQ(calls[5].arguments.at("result"), json::Value("ok"));
  std::vector<records::ToolCall> untouched{done({{"result", "ok"}})};
  // An empty text returns early; there is nothing to put in place of even a short result.
  apply_done_rule("", untouched);
  EXPECT_EQ(untouched[0].arguments.at("result"), json::Value("ok"));
}

// Reassigns the source of one schema to walk through the branches; id and name stay fixed, so
// differences in the results come from the source alone.
TEST(RemoteEndpoint, BySource) {
  records::ModelSchema m;
  m.id = "m1";
  m.name = "schema-name";
  m.source.kind = records::ModelSource::Ollama{"tag", "http://h:11434"};
  auto ep = remote_endpoint(m);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->base, "http://h:11434");
  EXPECT_EQ(ep->protocol, records::ApiProtocol::open_ai_compat);
  // The "tag" of the Ollama source is not used here: the API name is the schema name, and only
  // VllmMlx supplies its own.
  EXPECT_EQ(api_model_name(m), "schema-name");
  m.source.kind = records::ModelSource::VllmMlx{"http://v", "served"};
  EXPECT_EQ(remote_endpoint(m)->base, "http://v");
  EXPECT_EQ(api_model_name(m), "served");
  m.source.kind = records::ModelSource::RemoteApi{"https://a", "K", {}, std::nullopt, records::ApiProtocol::anthropic};
  // RemoteApi passes its own protocol through, where the Ollama and VllmMlx branches always report
  // open_ai_compat.
  EXPECT_EQ(remote_endpoint(m)->protocol, records::ApiProtocol::anthropic);
  m.source.kind = records::ModelSource::Local{};
  // Local matches none of the branches and falls through to the error, which names the schema by
  // id ("m1"), not by name.
  EXPECT_EQ(remote_endpoint(m).error().text(), "inference failed: model m1 is not remote");
}

TEST(InferenceErrorText, Kinds) {
  // An empty detail still leaves the prefix with its colon and space.
  EXPECT_EQ(InferenceError::model_not_found("").text(), "model not found: ");
  EXPECT_EQ(InferenceError::download_failed("x").text(), "model download failed: x");
  EXPECT_EQ(InferenceError::inference_failed(remote_errors::not_remote("m1")).text(),
            "inference failed: model m1 is not remote");
  EXPECT_EQ(InferenceError::mode_not_implemented("image-content-block", "native-mlx-text",
                                                 "this MLX backend is a plain Qwen3 text tower; images require a VL "
                                                 "checkpoint. Route to Qwen2.5-VL locally or a remote VL model.")
                .text(),
            "mode image-content-block not implemented on backend native-mlx-text: this MLX backend is a plain Qwen3 "
            "text tower; images require a VL checkpoint. Route to Qwen2.5-VL locally or a remote VL model.");
  EXPECT_EQ(InferenceError::tokenization("t").text(), "tokenization error: t");
  EXPECT_EQ(InferenceError::device("d").text(), "device error: d");
  // The detail is the standard library's message for the error code, so the expected wording is
  // that of the platform.
  EXPECT_EQ(InferenceError::io(std::make_error_code(std::errc::no_such_file_or_directory)).text(),
            "io error: No such file or directory");
  // Converting to the general error type keeps the same prefixed text as its message.
  EXPECT_EQ(InferenceError::inference_failed("x").to_error().message, "inference failed: x");
}

TEST(InferenceErrorText, RemoteTemplates) {
  // The variable names are listed quoted and in the given order; an empty list still prints its
  // brackets.
  EXPECT_EQ(remote_errors::no_api_keys("https://api.x", {"A_KEY", "B_KEY"}),
            R"(no API keys available for endpoint https://api.x (checked env vars: ["A_KEY", "B_KEY"]))");
  EXPECT_EQ(remote_errors::no_api_keys("e", {}), "no API keys available for endpoint e (checked env vars: [])");
  EXPECT_EQ(remote_errors::api_returned(429, "slow down"), "API returned 429 Too Many Requests: slow down");
  EXPECT_EQ(remote_errors::api_returned(401, ""), "API returned 401 Unauthorized: ");
  // A long error page is cut, at a character boundary, with its full length named.
  const std::string page = std::string(remote_errors::kShownBodyBytes - 1, 'a') + "\xC3\xA9" + std::string(100'000, 'b');
  EXPECT_EQ(remote_errors::api_returned(502, page),
            "API returned 502 Bad Gateway: " + std::string(remote_errors::kShownBodyBytes - 1, 'a') + "... (102001 bytes in all)");
  // A body of exactly the limit is shown whole, without the ellipsis or the length note.
  EXPECT_EQ(remote_errors::api_returned(500, std::string(remote_errors::kShownBodyBytes, 'c')),
            "API returned 500 Internal Server Error: " + std::string(remote_errors::kShownBodyBytes, 'c'));
  EXPECT_EQ(remote_errors::streaming_not_supported("Google"), "streaming not supported for Google protocol");
  // Durations go in as milliseconds and print as seconds, with a fraction only when needed:
  // 150'000 gives 150s and 300 gives 0.3s.
  EXPECT_EQ(remote_errors::request_timed_out(150'000), "request timed out after 150s (async runtime safety time-out)");
  EXPECT_EQ(remote_errors::stream_request_timed_out(300),
            "stream request timed out after 0.3s (async runtime safety time-out)");
  EXPECT_EQ(remote_errors::body_read_timed_out(120'000), "response body read timed out after 120s");
}

}  // namespace
}  // namespace vek::inference
