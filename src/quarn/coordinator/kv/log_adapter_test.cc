/*
 * Checks StructuredLogAdapter with a table of cases. Each case gives Log one key/value list under
 * a fresh log capture, then looks for the single record that carries kLogAdapterLabel. It compares
 * that record's level, the fields that must appear and the keys that must not. A case with a null
 * level expects no record at all; that is how the mapping of "debug" to trace shows up here.
 */
#include "quarn/coordinator/kv/log_adapter.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace quarn::kv {
namespace {

// One input list and the record it must produce. Fields is a JSON object, so nested values such as
// the "obj" case compare structurally.
struct Case {
  const char* name;
  std::vector<KVArg> keyvals;
  const char* level;  // nullptr: nothing written
  nlohmann::json fields;  // that must be present, with these values
  // Keys the record must not contain: pairs that are dropped, skipped, or moved to the "error"
  // field.
  std::vector<std::string> absent;
};

TEST(StructuredLogAdapter, LevelsAndFields) {
  const Case cases[] = {
      {"warn with text and integer", {"level", "warn", "msg", "joined", "count", 3}, "warn",
       {{"msg", "joined"}, {"count", 3}}, {}},
      {"pairs before the level pair are dropped", {"component", "x", "level", "info", "msg", "m"}, "info",
       {{"msg", "m"}}, {"component"}},
      {"debug maps to trace: never written", {"level", "debug", "msg", "quiet"}, nullptr, {}, {}},
      {"unknown level text gives debug", {"level", "notice", "msg", "n"}, "debug", {{"msg", "n"}}, {}},
      {"error level", {"level", "error", "msg", "e"}, "error", {{"msg", "e"}}, {}},
      {"no level pair: info", {"msg", "plain", "ok", true, "ratio", 0.5, "big", int64_t{1} << 40}, "info",
       {{"msg", "plain"}, {"ok", true}, {"ratio", 0.5}, {"big", int64_t{1} << 40}}, {}},
      {"unsigned 64-bit beyond the signed range", {"msg", "e", "epoch", uint64_t{1} << 63}, "info",
       {{"epoch", uint64_t{1} << 63}}, {}},
      {"level rendered by the value itself", {"level", TextRenderer{[] { return std::string("warn"); }}, "msg", "r"},
       "warn", {{"msg", "r"}}, {}},
      {"empty or non-text level changes nothing", {"a", "1", "level", "", "level", 7, "msg", "kept"}, "info",
       {{"a", "1"}, {"msg", "kept"}}, {}},
      {"non-text key and dangling key skipped", {7, "seven", "msg", "m", "dangling"}, "info", {{"msg", "m"}},
       {"dangling", "7"}},
      {"error value goes to the error field", {"msg", "failed", "cause", kav::Error("boom")}, "info",
       {{"msg", "failed"}, {"error", "boom"}}, {"cause"}},
      {"other values in their structured rendering",
       {"msg", "j", "obj", nlohmann::json{{"a", 1}, {"b", {"x", "y"}}}, "addr", TextRenderer{[] { return std::string("10.0.0.1:7946"); }}},
       "info", {{"obj", {{"a", 1}, {"b", {"x", "y"}}}}, {"addr", "10.0.0.1:7946"}}, {}},
  };
  StructuredLogAdapter adapter;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so records from earlier cases cannot satisfy later ones.
    kav::testing::LogCapture capture;
    // Log must succeed even for malformed lists, such as a dangling key or a non-text key.
    ASSERT_TRUE(adapter.Log(c.keyvals));
    auto records = capture.WithMessage(kLogAdapterLabel);
    if (c.level == nullptr) {
      // Checks every captured record, not only the labelled ones, so nothing at all may be written
      // for a trace-level record.
      EXPECT_TRUE(capture.Records().empty()) << capture.All();
      continue;
    }
    // Exactly one record, so a level pair that starts the record over must not leave the earlier
    // pairs behind as a second record.
    ASSERT_EQ(records.size(), 1u) << capture.All();
    const nlohmann::json& r = records[0];
    EXPECT_EQ(r["level"], c.level);
    // Only the listed fields are compared; any other fields in the record are not checked.
    for (const auto& [key, value] : c.fields.items()) EXPECT_EQ(r[key], value) << key;
    for (const auto& key : c.absent) EXPECT_FALSE(r.contains(key)) << key;
  }
}

}  // namespace
}  // namespace quarn::kv
