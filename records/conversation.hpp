// A conversation handed to a model: `Message` turns, the multimodal `ContentBlock`s a turn may
// carry, and the `ToolCall`s a model asks for. Messages and blocks are only read (from a JSON
// value); tool calls are only turned into JSON values. Plain values, safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/json/json.hpp"
#include "vek-base/error.hpp"

namespace vek::records {

// Plain structs carry the data, and the Record and Tagged specialisations after them tell the JSON
// layer how to map it. Reading starts at deserialize: the tag ("role" for a message, "type" for a
// block) picks the alternative, whose field list then fills the members, by key from an object or
// by position from an array. A multimodal message reads its blocks the same way, one level down.
// Variants, kind tables and field lists therefore have to change together. The default detail sits
// in one function because the member initialiser and the field list both use it.
inline std::string default_image_detail() { return "auto"; }

// A block holds one alternative at a time, and equality compares the alternative as well as its
// members, so a path and a URL with the same text are different blocks. Media data, paths and URLs
// stay the strings that were read; nothing here decodes or opens them.
struct ContentBlock {
  struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
  };
  struct ImageBase64 {
    std::string data;  // base64
    std::string media_type;
    bool operator==(const ImageBase64&) const = default;
  };
  struct ImageUrl {
    std::string url;
    // A missing detail becomes "auto", but an explicit null is a read error, because this is a
    // plain string and not an optional.
    std::string detail = default_image_detail();
    bool operator==(const ImageUrl&) const = default;
  };
  struct VideoPath {
    std::string path;
    // Whole numbers are accepted too: 30 reads as 30.0f. A string such as "30" is refused.
    std::optional<float> fps;
    // Takes whole numbers from 0 to 4294967295, so 4294967296, -1 and 1.5 are refused. Null or a
    // missing key leaves it unset, which is not the same as 0.
    std::optional<uint32_t> max_frames;
    bool operator==(const VideoPath&) const = default;
  };
  struct VideoUrl {
    std::string url;
    std::optional<float> fps;
    std::optional<uint32_t> max_frames;
    bool operator==(const VideoUrl&) const = default;
  };
  struct VideoBase64 {
    std::string data;
    std::string media_type;
    std::optional<float> fps;
    std::optional<uint32_t> max_frames;
    bool operator==(const VideoBase64&) const = default;
  };
  struct AudioPath {
    std::string path;
    // The number must be written as an integer: 16000 is read, while 8e3 counts as floating point
    // and is refused although its value is whole.
    std::optional<uint32_t> sample_rate;
    bool operator==(const AudioPath&) const = default;
  };
  struct AudioUrl {
    std::string url;
    std::optional<uint32_t> sample_rate;
    bool operator==(const AudioUrl&) const = default;
  };
  struct AudioBase64 {
    std::string data;
    std::string media_type;
    std::optional<uint32_t> sample_rate;
    bool operator==(const AudioBase64&) const = default;
  };

  // The order matches the kinds table in Tagged, and inside a multimodal message it is also the
  // number a block may use for its kind: 0 is Text, 8 is AudioBase64. An alternative inserted in
  // the middle would renumber those after it. Text comes first, so a default-constructed block is
  // an empty text.
  std::variant<Text, ImageBase64, ImageUrl, VideoPath, VideoUrl, VideoBase64, AudioPath, AudioUrl, AudioBase64> kind;
  bool operator==(const ContentBlock&) const = default;

  // One block from a JSON value; its "type" must be a name.
  static Result<ContentBlock> deserialize(json::Value v);
};

struct ToolCall {
  std::optional<std::string> id;  // named by the `tool_use_id` of the result that answers it
  std::string name;
  // Has to be a JSON object when read. A string that holds JSON, such as "{}", is an error and is
  // not parsed a second time.
  json::Object arguments;
  bool operator==(const ToolCall&) const = default;
};

// The role alone decides the kind, not the shape of the content: an array under "user" is an
// error, and blocks need "user_multimodal".
struct Message {
  struct System {
    std::string content;
    bool operator==(const System&) const = default;
  };
  struct User {
    std::string content;
    bool operator==(const User&) const = default;
  };
  struct UserMultimodal {
    std::vector<ContentBlock> content;
    bool operator==(const UserMultimodal&) const = default;
  };
  struct Assistant {
    std::string content;
    std::vector<ToolCall> tool_calls;
    bool operator==(const Assistant&) const = default;
  };
  struct ToolResult {
    std::string tool_use_id;
    std::string content;
    bool operator==(const ToolResult&) const = default;
  };

  // Kept in the order of the kinds table for Message. System comes first, so a default-constructed
  // message is a System with empty content.
  std::variant<System, User, UserMultimodal, Assistant, ToolResult> kind;
  bool operator==(const Message&) const = default;

  // One message from a JSON value (consumed); the blocks of a multimodal message may name their
  // kind by index.
  static Result<Message> deserialize(json::Value v);
};

// The call as a JSON object: "arguments", "id" (only when present) and "name", in key order.
json::Value tool_call_to_json(const ToolCall& call);
// Keeps the order of the calls; an empty list gives an empty array, not null.
json::Value tool_calls_to_json_array(const std::vector<ToolCall>& calls);

}  // namespace vek::records

namespace vek::json {

template <>
struct Record<records::ContentBlock::Text> {
  using T = records::ContentBlock::Text;
  static constexpr std::string_view name = "Text";
  static auto fields() { return std::tuple{field("text", &T::text)}; }
};
template <>
struct Record<records::ContentBlock::ImageBase64> {
  using T = records::ContentBlock::ImageBase64;
  static constexpr std::string_view name = "ImageBase64";
  static auto fields() { return std::tuple{field("data", &T::data), field("media_type", &T::media_type)}; }
};
template <>
struct Record<records::ContentBlock::ImageUrl> {
  using T = records::ContentBlock::ImageUrl;
  static constexpr std::string_view name = "ImageUrl";
  static auto fields() {
    // The default also covers the array form, where ["image_url","u"] stops before detail and gets
    // "auto".
    return std::tuple{field("url", &T::url), field("detail", &T::detail).with_default(&records::default_image_detail)};
  }
};
template <>
struct Record<records::ContentBlock::VideoPath> {
  using T = records::ContentBlock::VideoPath;
  static constexpr std::string_view name = "VideoPath";
  static auto fields() {
    return std::tuple{field("path", &T::path), field("fps", &T::fps).defaulted(),
                      field("max_frames", &T::max_frames).defaulted()};
  }
};
template <>
struct Record<records::ContentBlock::VideoUrl> {
  using T = records::ContentBlock::VideoUrl;
  static constexpr std::string_view name = "VideoUrl";
  static auto fields() {
    // The order here is the order of the array form: ["video_url","u",2.5,8] gives fps 2.5 and
    // max_frames 8. Moving a field changes what such arrays mean.
    return std::tuple{field("url", &T::url), field("fps", &T::fps).defaulted(),
                      field("max_frames", &T::max_frames).defaulted()};
  }
};
template <>
struct Record<records::ContentBlock::VideoBase64> {
  using T = records::ContentBlock::VideoBase64;
  static constexpr std::string_view name = "VideoBase64";
  static auto fields() {
    return std::tuple{field("data", &T::data), field("media_type", &T::media_type), field("fps", &T::fps).defaulted(),
                      field("max_frames", &T::max_frames).defaulted()};
  }
};
template <>
struct Record<records::ContentBlock::AudioPath> {
  using T = records::ContentBlock::AudioPath;
  static constexpr std::string_view name = "AudioPath";
  static auto fields() {
    return std::tuple{field("path", &T::path), field("sample_rate", &T::sample_rate).defaulted()};
  }
};
template <>
struct Record<records::ContentBlock::AudioUrl> {
  using T = records::ContentBlock::AudioUrl;
  static constexpr std::string_view name = "AudioUrl";
  static auto fields() { return std::tuple{field("url", &T::url), field("sample_rate", &T::sample_rate).defaulted()}; }
};
template <>
struct Record<records::ContentBlock::AudioBase64> {
  using T = records::ContentBlock::AudioBase64;
  static constexpr std::string_view name = "AudioBase64";
  static auto fields() {
    return std::tuple{field("data", &T::data), field("media_type", &T::media_type),
                      field("sample_rate", &T::sample_rate).defaulted()};
  }
};
template <>
struct Tagged<records::ContentBlock> {
  static constexpr std::string_view name = "ContentBlock";
  static constexpr std::string_view tag = "type";
  // Each pair is the name used in JSON, matched with its exact case, and the name shown in errors
  // such as "ContentBlock::Text with 1 element".
  static constexpr std::array<KindName, 9> kinds{{{"text", "Text"},
                                                  {"image_base64", "ImageBase64"},
                                                  {"image_url", "ImageUrl"},
                                                  {"video_path", "VideoPath"},
                                                  {"video_url", "VideoUrl"},
                                                  {"video_base64", "VideoBase64"},
                                                  {"audio_path", "AudioPath"},
                                                  {"audio_url", "AudioUrl"},
                                                  {"audio_base64", "AudioBase64"}}};
  static auto& variant(records::ContentBlock& b) { return b.kind; }
  static const auto& variant(const records::ContentBlock& b) { return b.kind; }
};

template <>
struct Record<records::ToolCall> {
  using T = records::ToolCall;
  static constexpr std::string_view name = "ToolCall";
  static auto fields() {
    // In the array form id keeps its place even when there is none, as in [null,"n",{}]. An empty
    // array passes over the defaulted id and fails at name, hence "invalid length 1". On writing,
    // an unset id leaves its key out.
    return std::tuple{field("id", &T::id).defaulted().skip_if_empty(), field("name", &T::name),
                      field("arguments", &T::arguments)};
  }
};

template <>
struct Record<records::Message::System> {
  using T = records::Message::System;
  static constexpr std::string_view name = "System";
  static auto fields() { return std::tuple{field("content", &T::content)}; }
};
template <>
struct Record<records::Message::User> {
  using T = records::Message::User;
  static constexpr std::string_view name = "User";
  static auto fields() { return std::tuple{field("content", &T::content)}; }
};
template <>
struct Record<records::Message::UserMultimodal> {
  using T = records::Message::UserMultimodal;
  static constexpr std::string_view name = "UserMultimodal";
  static auto fields() { return std::tuple{field("content", &T::content)}; }
};
template <>
struct Record<records::Message::Assistant> {
  using T = records::Message::Assistant;
  static constexpr std::string_view name = "Assistant";
  static auto fields() {
    // Both may be missing, so ["assistant"] alone is a full message, but null is an error for
    // either.
    return std::tuple{field("content", &T::content).defaulted(), field("tool_calls", &T::tool_calls).defaulted()};
  }
};
template <>
struct Record<records::Message::ToolResult> {
  using T = records::Message::ToolResult;
  static constexpr std::string_view name = "ToolResult";
  // If both are missing, the error names tool_use_id, the first in this list.
  static auto fields() { return std::tuple{field("tool_use_id", &T::tool_use_id), field("content", &T::content)}; }
};
template <>
struct Tagged<records::Message> {
  static constexpr std::string_view name = "Message";
  static constexpr std::string_view tag = "role";
  static constexpr std::array<KindName, 5> kinds{{{"system", "System"},
                                                  {"user", "User"},
                                                  {"user_multimodal", "UserMultimodal"},
                                                  {"assistant", "Assistant"},
                                                  {"tool_result", "ToolResult"}}};
  static auto& variant(records::Message& m) { return m.kind; }
  static const auto& variant(const records::Message& m) { return m.kind; }
};

}  // namespace vek::json
