// The memory file: its exact text, the round trip (skills included), reading faults, and a
// failed write leaving the earlier file whole.
#include "vek-memgine/memory_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>

#include "records/json/json.hpp"
#include "vek-base/file.hpp"
#include "vek-memgine/skills.hpp"

namespace vek::memgine {
namespace {

namespace fs = std::filesystem;

// Each test gets a temporary folder of its own and an empty engine `m`, filled through fact() and
// ingest_skill(). The tests compare the engine's text with a literal, carry it through a file into
// a second engine, or feed JSON straight to load_memory with load_text(). Nodes are looked up by
// slot number, which relies on the order of insertion into an empty graph: after two facts, a
// skill takes slot 2 and its trigger slot 3.
struct MemoryFile : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/memgine-file-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a literal.
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  uint32_t fact(std::string key, std::string body, bool constraint = false) {
    FactInput f;
    // The first facts get py-0, py-1 and so on, so a "loaded-" id shows that a fact came from
    // load_memory.
    f.fact_id = "py-" + std::to_string(m.fact_count());
    f.key = std::move(key);
    f.body = std::move(body);
    f.authority = "peer";
    f.is_constraint = constraint;
    return m.ingest_fact(std::move(f));
  }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& [_, n] : m.knowledge_facts()) out.push_back(n->id.value_or("?"));
    return out;
  }
  size_t load_text(Memgine& into, std::string_view text) {
    auto elements = json::from_text<json::Array>(text);
    // An ASSERT cannot stand in a function that returns a value, so the next line relies on
    // callers passing a well-formed array.
    EXPECT_TRUE(elements);
    return load_memory(into, *elements);
  }

  fs::path dir;
  Memgine m;
};

TEST_F(MemoryFile, TextHoldsFactsAndSkillsInSlotOrder) {
  EXPECT_EQ(memory_file_text(m), "[]");
  fact("rule", "never \"rm\" é", true);
  fact("lang", "fn main() { let mut x = 1; }");
  m.ingest_skill(SkillInput{.name = "login", .code = "click()", .trigger = {"admin", "*/login*", {}}});
  // A skill's body is itself JSON text, so the expected value passes it through to_text once more
  // to have it quoted and escaped as a string.
  EXPECT_EQ(memory_file_text(m),
            "[\n"
            "  {\n    \"body\": \"never \\\"rm\\\" é\",\n    \"content_type\": \"natural_language\",\n"
            "    \"kind\": \"constraint\",\n    \"subject\": \"rule\"\n  },\n"
            "  {\n    \"body\": \"fn main() { let mut x = 1; }\",\n    \"content_type\": \"code\",\n"
            "    \"kind\": \"pattern\",\n    \"subject\": \"lang\"\n  },\n"
            "  {\n    \"body\": " + json::to_text(json::Value(skill_node_body(*Memgine::skill_of_node(*m.graph.node(2))))) +
                ",\n    \"content_type\": \"code\",\n    \"kind\": \"skill\",\n    \"subject\": \"login\"\n  },\n"
            "  {\n    \"body\": \"admin */login* \",\n    \"content_type\": \"natural_language\",\n"
            "    \"kind\": \"pattern\",\n    \"subject\": \"skill_trigger:login\"\n  }\n"
            "]");
}

TEST_F(MemoryFile, RoundTripKeepsFactsConstraintsTypesAndSkills) {
  fact("rule", "be brief", true);
  fact("lang", "fn main() { let mut x = 1; }");
  m.ingest_skill(SkillInput{.name = "login",
                            .code = "click()",
                            .trigger = {"admin", "*/login*", {"sign", "in"}},
                            .description = "signs in",
                            .scope = records::SkillScope::domain("shop"),
                            .when_to_apply = "at the gate"});
  // The skill's record as outcomes leave it.
  records::SkillMeta meta = *Memgine::skill_of_node(*m.graph.node(2));
  // Values other than zero, so that statistics lost on the way would show in the comparison of the
  // records.
  meta.stats = {3, 1, false, false};
  m.graph.set_body(2, skill_node_body(meta));
  fact("note", "plain");
  fs::path path = dir / "memory.json";
  ASSERT_TRUE(persist_memory(m, path));
  std::string first = *file::read_all(path);

  Memgine loaded;
  auto elements = read_memory_file(path);
  ASSERT_TRUE(elements);
  // Five elements: rule, lang, the skill, its trigger and note. Four facts result, because the
  // trigger counts as a fact and the skill does not.
  EXPECT_EQ(load_memory(loaded, *elements), 5u);
  EXPECT_EQ(loaded.fact_count(), 4u);  // the trigger node is made once, by the restored skill
  auto skills = loaded.collect_skill_candidates();
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(json::to_text(skills[0].second), json::to_text(meta));
  EXPECT_EQ(*loaded.graph.node(skills[0].first)->id, "skill:login");
  EXPECT_EQ(loaded.graph.node(1)->content_type, ContentType::code(CodeLanguage::other));
  EXPECT_TRUE(loaded.graph.node(0)->is_constraint);
  // Equal text also proves the order: the restored skill makes its trigger in the slot right after
  // its own, where the skipped element stood.
  EXPECT_EQ(memory_file_text(loaded), first);
  // Loading again starts the ids from 0: the engine was emptied first.
  load_memory(loaded, *elements);
  std::vector<std::string> again;
  for (const auto& [_, n] : loaded.knowledge_facts()) again.push_back(n->id.value_or("?"));
  // The trigger has no id and shows as "?"; loaded-2 went to no fact because element 2 is the
  // skill, and loaded-3 because element 3 is its trigger.
  EXPECT_EQ(again, (std::vector<std::string>{"loaded-0", "loaded-1", "?", "loaded-4"}));
}

TEST_F(MemoryFile, ElementsReadWithDefaults) {
  fact("old", "gone");
  // Besides a complete element, the array holds a bare number and an object whose subject is not a
  // string; each still makes one fact, so positions and ids stay in step.
  EXPECT_EQ(load_text(m, R"([{"subject":"a","body":"b","kind":"constraint","content_type":"structured_data"}, 5,
                            {"subject":1,"body":"x","extra":true,"kind":"skill"}])"),
            3u);
  EXPECT_EQ(ids(), (std::vector<std::string>{"loaded-0", "loaded-1", "loaded-2"}));
  const MemoryNode& a = *m.graph.node(0);
  EXPECT_TRUE(a.is_constraint);
  EXPECT_EQ(a.content_type, ContentType::structured_data());
  // The number 5 has no members at all, so both texts fall back to empty.
  EXPECT_EQ(m.graph.node(1)->key, "");
  EXPECT_EQ(m.graph.node(1)->body, "");
  // A "skill" whose body is no skill record is a plain fact.
  EXPECT_EQ(m.graph.node(2)->kind, NodeKind::fact);
  EXPECT_EQ(load_text(m, "[]"), 0u);
  EXPECT_EQ(m.fact_count(), 0u);
}

TEST_F(MemoryFile, ReadingFaultsTouchNothing) {
  std::ofstream(dir / "object.json") << R"({"a":1})";
  // The byte 0xFF cannot occur in UTF-8. The brackets and quotes around it are sound, so the io
  // error below comes from the encoding check and not from the parser.
  std::ofstream(dir / "bad.json") << "[\"\xff\"]";
  auto object = read_memory_file(dir / "object.json");
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().kind, ErrorKind::value);
  EXPECT_EQ(object.error().message, "invalid type: map, expected a sequence at line 1 column 1");
  EXPECT_EQ(read_memory_file(dir / "bad.json").error().kind, ErrorKind::io);
  EXPECT_EQ(read_memory_file(dir / "missing.json").error().kind, ErrorKind::io);
}

TEST_F(MemoryFile, AFailedWriteLeavesTheEarlierFileWhole) {
  fact("k", "v");
  fs::path path = dir / "memory.json";
  ASSERT_TRUE(persist_memory(m, path));
  std::string before = *file::read_all(path);
  // 200 bodies of 100 characters make over 20,000 bytes of text, far past the 4096 allowed below.
  for (int i = 0; i < 200; ++i) fact("k" + std::to_string(i), std::string(100, 'x'));

  // The file size limit stops the write part of the way.
  struct sigaction ignore {}, old {};
  // By default SIGXFSZ ends the process; when it is ignored, the write past the limit fails with
  // an error the code can report.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only the soft limit is lowered, because a process without privileges could not raise a lowered
  // hard limit again.
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The result is judged only after limit and signal are restored: a failing ASSERT returns at
  // once and would leave both changed for the tests that follow.
  auto written = persist_memory(m, path);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);

  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, ErrorKind::io);
  EXPECT_EQ(*file::read_all(path), before);
  // The single entry is memory.json itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left
  // A missing folder is not made.
  auto nowhere = persist_memory(m, dir / "missing" / "memory.json");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().kind, ErrorKind::io);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

}  // namespace
}  // namespace vek::memgine
