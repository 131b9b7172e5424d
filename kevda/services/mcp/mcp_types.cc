/*
 * Turns JSON-RPC replies into typed results, and a tool's input schema back into JSON text for the
 * prompt. The small readers at the top replace a missing or mistyped member with an empty value,
 * so a malformed reply yields fewer entries instead of an error. Each parser hands the whole reply
 * on in the result's message, and a reply without a result leaves the other fields as they were
 * constructed.
 */
#include "kevda/services/mcp/mcp_types.h"

#include <utility>

namespace kevda::mcp {

namespace {

using base::json::JsonValue;

// A value of another type counts as absent: a "name" of 5 reads as an empty string.
std::string StringMember(const JsonValue& object, std::string_view key) {
  const JsonValue& value = object[key];
  return value.IsString() ? value.AsString() : std::string();
}

bool BoolMember(const JsonValue& object, std::string_view key) {
  const JsonValue& value = object[key];
  return value.IsBoolean() && value.AsBoolean();
}

// Callers get a reference, so the object has to outlive them all. It is created once and never
// destroyed, which keeps it valid during program exit too.
const JsonValue& EmptyObject() {
  static const JsonValue* const empty = new JsonValue(base::json::kJsonObject);
  return *empty;
}

const JsonValue& EmptyArray() {
  static const JsonValue* const empty = new JsonValue(base::json::kJsonArray);
  return *empty;
}

// The reference points into the given object or to the shared empty one, so it must not be used
// after the object is changed or gone.
const JsonValue& ObjectMember(const JsonValue& object, std::string_view key) {
  const JsonValue& value = object[key];
  return value.IsObject() ? value : EmptyObject();
}

const JsonValue& ArrayMember(const JsonValue& object, std::string_view key) {
  const JsonValue& value = object[key];
  return value.IsArray() ? value : EmptyArray();
}

// Elements that are empty or not strings are dropped; order and duplicates are kept.
std::vector<std::string> StringList(const JsonValue& value) {
  std::vector<std::string> list;
  if (!value.IsArray())
    return list;
  for (size_t i = 0; i < value.Size(); ++i) {
    const JsonValue& element = value[i];
    if (element.IsString() && !element.AsString().empty())
      list.push_back(element.AsString());
  }
  return list;
}

}  // namespace

// Properties without a description are left out, and a required name is kept only if its property
// was. With "a" described, "b" not, and both required, the text lists and requires only "a".
std::string ToolInputSchema::ToJsonText() const {
  JsonValue properties_object(base::json::kJsonObject);
  for (const auto& [name, property] : properties) {
    if (property.description.empty())
      continue;
    JsonValue entry;
    entry.SetJsonObject("type", JsonValue(property.type));
    entry.SetJsonObject("description", JsonValue(property.description));
    properties_object.SetJsonObject(name, std::move(entry));
  }
  JsonValue required_array(base::json::kJsonArray);
  for (const std::string& name : required) {
    if (properties_object.Contain(name))
      required_array.AddaJsonObject(JsonValue(name));
  }
  JsonValue schema;
  schema.SetJsonObject("type", JsonValue(type));
  schema.SetJsonObject("properties", std::move(properties_object));
  schema.SetJsonObject("required", std::move(required_array));
  return schema.ToStyledString(nullptr, 2);
}

InitializeResult ParseInitializeResult(JSONRPCMessage reply) {
  InitializeResult result;
  if (reply.result)
    result.server_name =
        StringMember(ObjectMember(*reply.result, "serverInfo"), "name");
  // Has to follow the read above, since moving the reply takes its JSON along.
  result.message = std::move(reply);
  return result;
}

ListToolsResult ParseListToolsResult(JSONRPCMessage reply,
                                     const std::string& url,
                                     const std::string& server_name) {
  ListToolsResult result;
  result.message = std::move(reply);
  if (!result.message.result)
    return result;
  result.server_name = server_name;
  // Refers into the message already moved into the result, which therefore must stay untouched
  // while the loop runs.
  const JsonValue& tools = ArrayMember(*result.message.result, "tools");
  for (size_t i = 0; i < tools.Size(); ++i) {
    const JsonValue& element = tools[i];
    Tool tool;
    tool.name = StringMember(element, "name");
    if (tool.name.empty())
      continue;
    tool.description = StringMember(element, "description");
    const JsonValue& schema = ObjectMember(element, "inputSchema");
    // A missing schema reads as an empty object with no type, so that tool is skipped as well. A
    // schema of type "object" without properties is accepted.
    if (StringMember(schema, "type") != "object")
      continue;
    for (const auto& [key, member] : ObjectMember(schema, "properties")) {
      std::string type = StringMember(member, "type");
      // A type given as a list, such as ["string", "null"], reads as empty, and the property is
      // skipped.
      if (key.empty() || type.empty())
        continue;
      tool.input_schema.properties.emplace(
          key,
          ToolProperty{std::move(type), StringMember(member, "description")});
    }
    // Not matched against the properties kept above; ToJsonText does that when it writes the
    // schema.
    tool.input_schema.required = StringList(schema["required"]);
    tool.url = url;
    tool.server_name = server_name;
    result.tools.push_back(std::move(tool));
  }
  return result;
}

CallToolResult ParseCallToolResult(JSONRPCMessage reply) {
  CallToolResult result;
  result.message = std::move(reply);
  if (!result.message.result)
    return result;
  result.is_error = BoolMember(*result.message.result, "isError");
  const JsonValue& content = ArrayMember(*result.message.result, "content");
  if (content.Size() == 0)
    return result;
  std::string last_text = "internal error";
  for (size_t i = 0; i < content.Size(); ++i) {
    const JsonValue& element = content[i];
    ToolContent item{StringMember(element, "type"),
                     StringMember(element, "text")};
    // The last non-empty text wins. Texts "a", "b" and "" leave "b"; if none has text, the default
    // stays.
    if (!item.text.empty())
      last_text = item.text;
    result.content.push_back(std::move(item));
  }
  // A tool's own failure arrives as an ordinary reply with a flag. It is entered as an error here
  // too, while the reply's result stays in place.
  if (result.is_error)
    result.message.error =
        JSONRPCError{-60, std::move(last_text), std::nullopt};
  return result;
}

}  // namespace kevda::mcp
