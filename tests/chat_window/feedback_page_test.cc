// The launch page's feedback in the real shell, against the service
// stand-in as scripts/run.sh starts it: "Send logs" has the application's
// logs of the day zipped, uploaded to the stand-in's object store with the
// log web service's tokens and recorded with a signed record-log request
// (which the stand-in checks), and the page ends at "Sent".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json_value.h"
#include "window_harness.h"
#include "window_run_test.h"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libatspi.so\nleak:libdbus-1.so\n";
}

namespace chat_window {
namespace {

using base::json::JsonValue;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The output of a command line, and whether it exited 0.
bool Capture(const std::string& command, std::string* out) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return false;
  char buffer[4096];
  out->clear();
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe))
    out->append(buffer, n);
  return pclose(pipe) == 0;
}

class FeedbackPageTest : public WindowRunTest {
 protected:
  std::vector<JsonValue> Records() const {
    return JsonLines(run_.standin_dir() + "/object_store/records.jsonl");
  }
};

TEST_F(FeedbackPageTest, SendLogsUploadsAndRecordsTheBundle) {
  std::string error;
  ASSERT_TRUE(run_.Start(WindowRun::Options{}, &error)) << error;

  auto about = [](const AccessibleNode& t) {
    return FindNode(t, "link", "About");
  };
  std::optional<AccessibleNode> tree = WaitFor(
      "the About link", [&](const AccessibleNode& t) { return about(t); },
      120s);
  ASSERT_TRUE(tree);
  ASSERT_TRUE(run_.Click(*about(*tree)));
  auto send = [](const AccessibleNode& t) {
    return FindNode(t, "push button", "Send logs");
  };
  tree = WaitFor("the feedback section", [&](const AccessibleNode& t) {
    return send(t) && ShowsPart(t, "The assistant is ready.");
  });
  ASSERT_TRUE(tree);
  EXPECT_FALSE(run_.Screenshot("feedback_ready").empty());

  ASSERT_TRUE(run_.Click(*send(*tree)));
  tree = WaitFor(
      "Sent",
      [&](const AccessibleNode& t) {
        return ShowsPart(t, "Sent") || ShowsPart(t, "Not sent");
      },
      120s);
  ASSERT_TRUE(tree);
  EXPECT_FALSE(run_.Screenshot("feedback_sent").empty());
  ASSERT_TRUE(ShowsPart(*tree, "Sent") && !ShowsPart(*tree, "Not sent"))
      << Describe(*tree, 12000) << TailOf(run_.Output());

  // One record, signed (the stand-in refuses a bad signature), with every
  // query member, naming the stored bundle.
  const std::vector<JsonValue> records = Records();
  ASSERT_EQ(records.size(), 1u);
  const JsonValue& query = records[0]["query"];
  for (const char* key : {"c_cpu_arch", "c_device_id", "c_district",
                          "c_instance_id", "c_nonce", "c_os", "c_timestamp"})
    EXPECT_FALSE(query[key].AsString().empty()) << key;
  EXPECT_EQ(records[0]["signature"].AsString().size(), 64u);
  const std::string key = records[0]["body"]["kelvoKey"].AsString();
  ASSERT_EQ(key.rfind("TavelinApp/", 0), 0u) << key;
  EXPECT_EQ(records[0]["body"]["appType"].AsString(), "tavelin");

  std::string stored = "/" + key;
  for (char& c : stored)
    c = c == '/' ? '_' : c;
  const std::string bundle =
      run_.standin_dir() + "/object_store/objects/" + stored;
  ASSERT_TRUE(fs::exists(bundle)) << bundle;
  std::string listing;
  ASSERT_TRUE(Capture("unzip -l '" + bundle + "'", &listing)) << listing;
  const size_t dwelp = listing.find(".dwelp");
  ASSERT_NE(dwelp, std::string::npos) << listing;

  // The hour's log, unzipped, reads with the log reader.
  const std::string out = run_.root() + "/unzipped";
  fs::create_directories(out);
  std::string ignored;
  ASSERT_TRUE(
      Capture("unzip -o -q '" + bundle + "' -d '" + out + "'", &ignored));
  std::string found;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (entry.path().extension() == ".dwelp")
      found = entry.path().string();
  }
  ASSERT_FALSE(found.empty());
  std::string text;
  EXPECT_TRUE(
      Capture(std::string(DWELP_READER_FILE) + " '" + found + "'", &text))
      << text;
  EXPECT_FALSE(text.empty());
}

}  // namespace
}  // namespace chat_window
