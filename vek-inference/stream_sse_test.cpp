// Event-stream framing: line rules, block cutting (also with CRLF framing) and characters split
// across network chunks.
#include "vek-inference/detail/stream_sse.hpp"

#include <gtest/gtest.h>

namespace vek::inference {
namespace {

TEST(SseSplitLines, LineRules) {
  // An event without a type line is a "message", and the end of the text dispatches pending data
  // just as a blank line does.
  struct Case {
    const char* name;
    const char* text;
    std::vector<SseEvent> want;
  } cases[] = {
      {"data only", "data: {\"a\":1}", {{"message", "{\"a\":1}"}}},
      {"event then data", "event: content_block_delta\ndata: x", {{"content_block_delta", "x"}}},
      {"second data line replaces the first", "data: one\ndata: two", {{"message", "two"}}},
      {"comments only", ": keep-alive\n: again", {}},
      {"no blank after the colon", "data:{\"a\":1}", {}},
      {"empty data", "data: ", {}},
      {"id and retry ignored", "id: 7\nretry: 10\ndata: d", {{"message", "d"}}},
      {"crlf lines", "event: e\r\ndata: d\r\n", {{"e", "d"}}},
      {"final cr stays", "data: d\r", {{"message", "d\r"}}},
      {"blank line dispatches and resets", "event: a\ndata: 1\n\ndata: 2", {{"a", "1"}, {"message", "2"}}},
      {"type survives a blank line without data", "event: a\n\ndata: 1", {{"a", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(sse_split_lines(c.text), c.want) << c.name;
}

std::vector<std::string> blocks_of(const std::vector<std::string>& pieces) {
  // One buffer takes all pieces in order and is drained after each. A block is a view into the
  // buffer that the next append may move, so it is copied out at once.
  SseBlockBuffer buf;
  std::vector<std::string> out;
  for (const auto& p : pieces) {
    buf.append(p);
    std::string_view b;
    while (buf.next_block(b)) out.emplace_back(b);
  }
  return out;
}

TEST(SseBlockBuffer, CutsAtBlankLines) {
  // "data: 3" has no blank line after it and therefore is not a block yet.
  EXPECT_EQ(blocks_of({"data: 1\n\ndata: 2\n\ndata: 3"}), (std::vector<std::string>{"data: 1", "data: 2"}));
  EXPECT_EQ(blocks_of({"event: e\r\ndata: 1\r\n\r\ndata: 2\r\n\r\n"}),
            (std::vector<std::string>{"event: e\r\ndata: 1", "data: 2"}));
  // Every cut position of a two-block stream, CRLF framed or not, gives the same blocks.
  for (std::string text : {std::string("data: {\"a\":1}\n\ndata: [DONE]\n\n"),
                           std::string("data: {\"a\":1}\r\n\r\ndata: [DONE]\r\n\r\n")}) {
    // Cut 16 of the CRLF text ends the first piece in "\r\n\r"; the buffer must look at that
    // newline again once the last "\n" arrives.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      auto got = blocks_of({text.substr(0, cut), text.substr(cut)});
      ASSERT_EQ(got.size(), 2u) << cut;
      EXPECT_EQ(sse_split_lines(got[0]), (std::vector<SseEvent>{{"message", "{\"a\":1}"}})) << cut;
      EXPECT_EQ(sse_split_lines(got[1]), (std::vector<SseEvent>{{"message", "[DONE]"}})) << cut;
    }
  }
  SseBlockBuffer buf;
  buf.append("data: open");
  std::string_view b;
  EXPECT_FALSE(buf.next_block(b));
  EXPECT_EQ(buf.pending(), "data: open");
}

TEST(Utf8ChunkDecoder, KeepsSplitCharactersWhole) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";  // a é € 😀 z
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    // Two cuts can spread one character over three chunks: 4 and 5 split the euro sign into E2, 82
    // and AC. Equal cuts feed an empty chunk, which must not flush a held character.
    for (size_t cut2 = cut; cut2 <= text.size(); ++cut2) {
      Utf8ChunkDecoder d;
      std::string out;
      d.feed(text.substr(0, cut), out);
      d.feed(text.substr(cut, cut2 - cut), out);
      d.feed(text.substr(cut2), out);
      EXPECT_EQ(out, text) << cut << "," << cut2;
    }
  }
  Utf8ChunkDecoder d;
  std::string out;
  d.feed("x\xFFy\xC3", out);  // an invalid byte, then a held lead byte
  // C3 waits for a second byte, but "(" is no continuation, so C3 becomes U+FFFD and "(" follows
  // unharmed. FF cannot start a character and was replaced in the first feed.
  d.feed("(", out);           // which is not continued
  EXPECT_EQ(out, "x\xEF\xBF\xBDy\xEF\xBF\xBD(");
}

}  // namespace
}  // namespace vek::inference
