/*
 * Table tests for the three operations of JSONRPCMessage. Parse is checked by flattening each
 * message into one line with Describe, IdAsInt64 by parsing a text and reading its id, and
 * Serialize by comparing its output in compact form and then parsing it back.
 */
#include "kevda/services/mcp/jsonrpc_message.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace kevda::mcp {
namespace {

using base::json::JsonValue;

// What a parsed message holds, written out so that a table can name it.
struct Expected {
  std::string id;      // "" none, "i:<n>" integer, "s:<text>" string
  std::string method;  // "-" none
  bool params;
  std::string result;  // "-" none, else the result's "k" member
  std::string error;   // "-" none, else "<code>/<message>/<has data>"
};

// Joins the parts with bars in the order id, method, params, result, error, version: a reply to
// request 7 with "k" set to "v" reads "i:7|-|-|v|-|2.0". `names_method` is not part of the line,
// so the table does not check it.
std::string Describe(const JSONRPCMessage& m) {
  std::string id;
  if (m.id) {
    // The prefix keeps the integer 12 apart from the string "12", which would otherwise print the
    // same.
    if (const auto* n = std::get_if<int64_t>(&*m.id))
      id = "i:" + std::to_string(*n);
    else
      id = "s:" + std::get<std::string>(*m.id);
  }
  // A result without "k" prints as nothing and a missing result as "-", so {"id":1,"result":{}}
  // would give "i:1|-|-||-|2.0".
  std::string text = id + "|" + (m.method ? *m.method : "-") + "|" +
                     (m.params ? "p" : "-") + "|" +
                     (m.result ? (*m.result)["k"].AsString() : "-") + "|";
  if (m.error) {
    text += std::to_string(m.error->code) + "/" + m.error->message + "/" +
            (m.error->data ? "d" : "-");
  } else {
    text += "-";
  }
  // The version comes last, so that a text with "jsonrpc" set to "1.0" can be seen to leave the
  // default "2.0" in place.
  return text + "|" + m.version;
}

TEST(JSONRPCMessageTest, ParseTable) {
  struct Case {
    const char* text;
    const char* described;  // null: no message
  };
  const Case cases[] = {
      {"not json", nullptr},
      {"", nullptr},
      {"{\"id\":1,", nullptr},
      // The text's own version is never read.
      {R"({"method":"m"})", "|m|-|-|-|2.0"},
      {R"({"jsonrpc":"1.0","id":3,"method":"m"})", "i:3|m|-|-|-|2.0"},
      // Ids: numbers, strings of either kind, null and other types.
      {R"({"id":7,"result":{"k":"v"}})", "i:7|-|-|v|-|2.0"},
      {R"({"id":-9223372036854775808,"result":{}})",
       "i:-9223372036854775808|-|-||-|2.0"},
      {R"({"id":"12","result":{}})", "s:12|-|-||-|2.0"},
      {R"({"id":"abc","result":{}})", "s:abc|-|-||-|2.0"},
      {R"({"id":null,"result":{}})", "|-|-||-|2.0"},
      {R"({"id":true,"result":{}})", "|-|-||-|2.0"},
      {R"({"id":[1],"result":{}})", "|-|-||-|2.0"},
      {R"({"id":{"a":1},"result":{}})", "|-|-||-|2.0"},
      // Results and params that are not objects are dropped.
      {R"({"id":1,"result":[1,2]})", "i:1|-|-|-|-|2.0"},
      {R"({"id":1,"result":"text"})", "i:1|-|-|-|-|2.0"},
      {R"({"id":1,"result":null})", "i:1|-|-|-|-|2.0"},
      {R"({"id":1,"result":5})", "i:1|-|-|-|-|2.0"},
      {R"({"method":"m","params":[1]})", "|m|-|-|-|2.0"},
      {R"({"method":"m","params":{"a":1}})", "|m|p|-|-|2.0"},
      {R"({"method":5})", "|-|-|-|-|2.0"},
      // Both result and error are kept.
      {R"({"id":1,"result":{"k":"r"},"error":{"code":-1,"message":"e"}})",
       "i:1|-|-|r|-1/e/-|2.0"},
      // Error members of the wrong type read as their defaults.
      {R"({"id":1,"error":{"code":"-32000","message":"x"}})",
       "i:1|-|-|-|0/x/-|2.0"},
      {R"({"id":1,"error":{}})", "i:1|-|-|-|0//-|2.0"},
      {R"({"id":1,"error":{"code":-5,"message":7,"data":{"a":1}}})",
       "i:1|-|-|-|-5//d|2.0"},
      {R"({"id":1,"error":{"code":1.9,"data":[1]}})", "i:1|-|-|-|1//-|2.0"},
      {R"({"id":1,"error":"bad"})", "i:1|-|-|-|-|2.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<JSONRPCMessage> message = JSONRPCMessage::Parse(c.text);
    // A null description expects no message at all, and there is nothing to describe.
    if (!c.described) {
      EXPECT_FALSE(message);
      continue;
    }
    // ASSERT rather than EXPECT: the next line dereferences the message.
    ASSERT_TRUE(message);
    EXPECT_EQ(Describe(*message), c.described);
  }
}

// A string id names a request only when it is a whole decimal number: any
// other text must not be taken for request 0, the handshake.
TEST(JSONRPCMessageTest, IdAsInt64Table) {
  struct Case {
    const char* text;
    std::optional<int64_t> id;
  };
  // The accepted strings cover both signs, leading zeros ("007" is 7) and the largest int64_t; one
  // more than that is refused. The others each break the rule in one way: blanks, trailing
  // letters, a sign without digits, a fraction, a hex prefix.
  const Case cases[] = {
      {R"({"id":0})", 0},
      {R"({"id":42})", 42},
      {R"({"id":"42"})", 42},
      {R"({"id":"-3"})", -3},
      {R"({"id":"+3"})", 3},
      {R"({"id":"007"})", 7},
      {R"({"id":"9223372036854775807"})", INT64_MAX},
      {R"({"id":"abc"})", std::nullopt},
      {R"({"id":""})", std::nullopt},
      {R"({"id":"1.5"})", std::nullopt},
      {R"({"id":" 1"})", std::nullopt},
      {R"({"id":"1 "})", std::nullopt},
      {R"({"id":"1a"})", std::nullopt},
      {R"({"id":"-"})", std::nullopt},
      {R"({"id":"+"})", std::nullopt},
      {R"({"id":"+-1"})", std::nullopt},
      {R"({"id":"0x10"})", std::nullopt},
      {R"({"id":"9223372036854775808"})", std::nullopt},
      {R"({"method":"m"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<JSONRPCMessage> message = JSONRPCMessage::Parse(c.text);
    // Every text in this table is valid JSON, so Parse must succeed even where no number is
    // expected; the refusal has to come from IdAsInt64.
    ASSERT_TRUE(message);
    // The optionals are compared whole, so an empty one does not pass for 0.
    EXPECT_EQ(message->IdAsInt64(), c.id);
  }
}

// The messages are built by hand, not parsed, so that what Serialize writes is checked
// independently of Parse.
TEST(JSONRPCMessageTest, SerializeTable) {
  JSONRPCMessage notification;
  notification.method = "notifications/initialized";

  JSONRPCMessage request;
  request.id = JSONRPCMessage::Id(std::in_place_index<0>, int64_t{5});
  request.method = "tools/call";
  JsonValue params;
  params.SetJsonObject("name", JsonValue("echo"));
  request.params = params;

  // Carries a result and an error at once, with a string id, to show that Serialize writes each
  // member on its own account and does not choose between them.
  JSONRPCMessage reply;
  reply.id = JSONRPCMessage::Id(std::in_place_index<1>, std::string("x"));
  JsonValue result;
  result.SetJsonObject("k", JsonValue("v"));
  reply.result = result;
  JsonValue data;
  data.SetJsonObject("d", JsonValue(1));
  reply.error = JSONRPCError{-40, "timeout", data};

  JSONRPCMessage bare_error;
  bare_error.id = JSONRPCMessage::Id(std::in_place_index<0>, int64_t{1});
  bare_error.error = JSONRPCError{-60, "boom", std::nullopt};

  struct Case {
    const char* name;
    // Points at the locals above, which outlive the table.
    const JSONRPCMessage* message;
    const char* compact;
  };
  const Case cases[] = {
      {"notification", &notification,
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"request", &request,
       R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"echo"}})"},
      {"reply", &reply,
       R"({"jsonrpc":"2.0","id":"x","result":{"k":"v"},"error":{"code":-40,"message":"timeout","data":{"d":1}}})"},
      {"error without data", &bare_error,
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-60,"message":"boom"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.message->Serialize();
    JsonValue written;
    // Serialize writes styled text, so it is parsed and written again compactly; the expected
    // strings then do not depend on its line breaks and indentation.
    ASSERT_EQ(written.ParseFromJson(text, text.size()), 0) << text;
    EXPECT_EQ(written.ToCompactString(), c.compact);
    // What is written reads back as the same message.
    std::optional<JSONRPCMessage> back = JSONRPCMessage::Parse(text);
    ASSERT_TRUE(back);
    // The messages are compared through their text, which leaves out `names_method`: it is false
    // in the request built above but true once that request is parsed.
    EXPECT_EQ(back->Serialize(), text);
  }
}

}  // namespace
}  // namespace kevda::mcp
