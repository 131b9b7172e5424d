// The window harness's reading of the accessible tree (window_harness.h):
// the shell's tree read over the run's own connection to the accessibility
// bus, a level at a time, and the look-ups the tests make in it.
#include <atspi/atspi.h>
#include <dbus/dbus.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <thread>
#include <utility>

#include "base/threading/looper_test_util.h"
#include "window_harness.h"

namespace chat_window {

namespace {

using namespace std::chrono_literals;

// A window's tree is a few hundred nodes; a bound keeps a page gone wrong
// (or a cycle in what the bus reports) from holding the test.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxNodes = 5000;
constexpr size_t kMaxText = 64 * 1024;

std::string Take(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// Only what a test clicks needs its place; every call is a round trip to
// the process that shows it.
bool Clickable(const std::string& role) {
  static const char* const kClickable[] = {"push button", "toggle button",
                                           "check box",   "list item",
                                           "entry",       "link"};
  return std::find(std::begin(kClickable), std::end(kClickable), role) !=
         std::end(kClickable);
}

// At most `limit` characters (code points) of UTF-8 `text`.
std::string FirstCharacters(const std::string& text, size_t limit) {
  size_t characters = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 &&
        characters++ == limit)
      return text.substr(0, at);
  }
  return text;
}

// An object on the accessibility bus: the bus name of the process that
// shows it and its path there.
struct Ref {
  std::string bus;
  std::string path;
};

constexpr char kAccessible[] = "org.a11y.atspi.Accessible";
constexpr char kText[] = "org.a11y.atspi.Text";
constexpr char kComponent[] = "org.a11y.atspi.Component";
constexpr char kNullPath[] = "/org/a11y/atspi/null";
// The run's calls on the accessibility bus: the shell's process answers
// them, as much slower as the build is.
int CallTimeoutMs() {
  return static_cast<int>(base::threading::test::ScaledForBuild(5000));
}
// Calls in flight at once: far below the bus's limit of replies a
// connection awaits.
constexpr size_t kCallsInFlight = 512;

std::string StringOf(DBusMessageIter* it) {
  const int type = dbus_message_iter_get_arg_type(it);
  if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH)
    return {};
  const char* text = nullptr;
  dbus_message_iter_get_basic(it, &text);
  return text ? text : "";
}

// A (so) reference; empty for none or for libatspi's null object.
Ref RefOf(DBusMessageIter* it) {
  Ref ref;
  if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_STRUCT)
    return ref;
  DBusMessageIter fields;
  dbus_message_iter_recurse(it, &fields);
  ref.bus = StringOf(&fields);
  dbus_message_iter_next(&fields);
  ref.path = StringOf(&fields);
  if (ref.bus.empty() || ref.path.empty() || ref.path == kNullPath)
    return {};
  return ref;
}

// The first value of a reply, looked through a property's variant.
bool FirstValue(DBusMessage* reply, DBusMessageIter* it) {
  if (!reply || !dbus_message_iter_init(reply, it))
    return false;
  if (dbus_message_iter_get_arg_type(it) == DBUS_TYPE_VARIANT) {
    DBusMessageIter inner;
    dbus_message_iter_recurse(it, &inner);
    *it = inner;
  }
  return true;
}

// Reads the tree with calls of its own on the accessibility bus, as
// libatspi would ask them (role, name, states, interfaces, children, text,
// a clickable node's place), but without waiting for each answer before
// the next question: every object of a level of the tree is asked at once.
// Asked one by one, seven or eight round trips an object through the bus
// daemon to the web process took a second or more for a chat page.
class BusTreeReader {
 public:
  // `interfaces`: what each object (by bus name and path) implements, as
  // earlier reads of the run found it. An object's interfaces are those of
  // its kind, fixed for its life, and a path is never handed to another
  // object while the bus runs (both toolkits number or name them afresh),
  // so each object is asked once rather than at every read.
  BusTreeReader(DBusConnection* bus,
                std::map<std::string, std::vector<std::string>>* interfaces,
                int call_timeout_ms)
      : bus_(bus),
        known_interfaces_(interfaces),
        call_timeout_ms_(call_timeout_ms) {}

  // The tree under `root`; nothing, with `trouble` saying why, when a
  // question went unanswered (a time-out or a dropped connection): a busy
  // process is not a tree without children.
  std::optional<AccessibleNode> Read(const Ref& root, std::string* trouble) {
    objects_.clear();
    unanswered_ = 0;
    asked_ = 0;
    first_unanswered_.clear();
    Add(root, 0);
    std::vector<size_t> level = {0};
    while (!level.empty()) {
      // The object's own properties and its children.
      for (size_t index : level) {
        const Ref ref = objects_[index].ref;
        Ask(ref, kAccessible, "GetRole", {}, [this, index](DBusMessage* r) {
          DBusMessageIter it;
          if (FirstValue(r, &it) &&
              dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_UINT32) {
            dbus_uint32_t role = 0;
            dbus_message_iter_get_basic(&it, &role);
            // As atspi_accessible_get_role_name names it.
            objects_[index].node.role =
                Take(atspi_role_get_name(static_cast<AtspiRole>(role)));
          }
        });
        // Its name and the count of its children in one question: each
        // question is a message through the bus daemon and a dispatch in
        // the answering process, which the whole tree's reading costs more
        // in than in what is answered.
        AskProperties(ref, [this, index](DBusMessage* r) {
          DBusMessageIter it, entries;
          if (!r || !dbus_message_iter_init(r, &it) ||
              dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
            return;
          Object& object = objects_[index];
          for (dbus_message_iter_recurse(&it, &entries);
               dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY;
               dbus_message_iter_next(&entries)) {
            DBusMessageIter entry, value;
            dbus_message_iter_recurse(&entries, &entry);
            const std::string key = StringOf(&entry);
            if (!dbus_message_iter_next(&entry) ||
                dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_VARIANT)
              continue;
            dbus_message_iter_recurse(&entry, &value);
            if (key == "Name") {
              object.node.name = StringOf(&value);
            } else if (key == "ChildCount" && object.depth < kMaxDepth &&
                       dbus_message_iter_get_arg_type(&value) ==
                           DBUS_TYPE_INT32) {
              dbus_int32_t count = 0;
              dbus_message_iter_get_basic(&value, &count);
              object.child_count = count;
            }
          }
        });
        Ask(ref, kAccessible, "GetState", {}, [this, index](DBusMessage* r) {
          DBusMessageIter it;
          if (FirstValue(r, &it))
            objects_[index].node.states = StatesOf(&it);
        });
        const std::string key = ref.bus + "\n" + ref.path;
        if (auto known = known_interfaces_->find(key);
            known != known_interfaces_->end()) {
          objects_[index].interfaces = known->second;
        } else {
          Ask(ref, kAccessible, "GetInterfaces", {},
              [this, index, key](DBusMessage* r) {
                DBusMessageIter it, names;
                if (!FirstValue(r, &it) ||
                    dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
                  return;
                dbus_message_iter_recurse(&it, &names);
                for (;
                     dbus_message_iter_get_arg_type(&names) == DBUS_TYPE_STRING;
                     dbus_message_iter_next(&names))
                  objects_[index].interfaces.push_back(StringOf(&names));
                (*known_interfaces_)[key] = objects_[index].interfaces;
              });
        }
      }
      Finish();
      // What depends on those: the children of an object that counts any
      // (most of a page's nodes are leaves, and an answer to each of them
      // was a message through the bus daemon and a dispatch in the page's
      // process for nothing), the text, and a clickable node's place.
      for (size_t index : level) {
        Object& object = objects_[index];
        const Ref ref = object.ref;
        if (object.child_count > 0) {
          Ask(ref, kAccessible, "GetChildren", {},
              [this, index](DBusMessage* r) {
                DBusMessageIter it, refs;
                if (!FirstValue(r, &it) ||
                    dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
                  return;
                dbus_message_iter_recurse(&it, &refs);
                for (;
                     dbus_message_iter_get_arg_type(&refs) == DBUS_TYPE_STRUCT;
                     dbus_message_iter_next(&refs))
                  objects_[index].child_refs.push_back(RefOf(&refs));
              });
        }
        if (object.Has(kText)) {
          Ask(
              ref, kText, "GetText",
              [](DBusMessageIter* in) {
                dbus_int32_t from = 0, to = -1;  // to the end
                dbus_message_iter_append_basic(in, DBUS_TYPE_INT32, &from);
                dbus_message_iter_append_basic(in, DBUS_TYPE_INT32, &to);
              },
              [this, index](DBusMessage* r) {
                DBusMessageIter it;
                if (FirstValue(r, &it))
                  objects_[index].node.text =
                      FirstCharacters(StringOf(&it), kMaxText);
              });
        }
        if (Clickable(object.node.role) && object.Has(kComponent)) {
          Ask(
              ref, kComponent, "GetExtents",
              [](DBusMessageIter* in) {
                dbus_uint32_t type = ATSPI_COORD_TYPE_WINDOW;
                dbus_message_iter_append_basic(in, DBUS_TYPE_UINT32, &type);
              },
              [this, index](DBusMessage* r) {
                DBusMessageIter it, fields;
                if (!FirstValue(r, &it) ||
                    dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_STRUCT)
                  return;
                dbus_message_iter_recurse(&it, &fields);
                AccessibleNode& node = objects_[index].node;
                for (int* value :
                     {&node.x, &node.y, &node.width, &node.height}) {
                  if (dbus_message_iter_get_arg_type(&fields) !=
                      DBUS_TYPE_INT32)
                    break;
                  dbus_int32_t v = 0;
                  dbus_message_iter_get_basic(&fields, &v);
                  *value = v;
                  dbus_message_iter_next(&fields);
                }
              });
        }
      }
      Finish();
      // An embedding (a toolkit socket holding another process's tree)
      // lists no children but counts the one it holds: asked for by index.
      for (size_t index : level) {
        Object& object = objects_[index];
        const Ref ref = object.ref;
        if (object.child_refs.empty() && object.child_count > 0) {
          object.child_refs.resize(
              std::min<size_t>(object.child_count, kMaxNodes));
          for (size_t i = 0; i < object.child_refs.size(); ++i) {
            Ask(
                ref, kAccessible, "GetChildAtIndex",
                [i](DBusMessageIter* in) {
                  dbus_int32_t at = static_cast<dbus_int32_t>(i);
                  dbus_message_iter_append_basic(in, DBUS_TYPE_INT32, &at);
                },
                [this, index, i](DBusMessage* r) {
                  DBusMessageIter it;
                  if (FirstValue(r, &it))
                    objects_[index].child_refs[i] = RefOf(&it);
                });
          }
        }
      }
      Finish();
      // The next level, in each parent's order; a child that is gone (a
      // null reference) has no node, as libatspi gives none for it.
      std::vector<size_t> next;
      for (size_t index : level) {
        for (const Ref& child : objects_[index].child_refs) {
          if (child.path.empty() || objects_.size() >= kMaxNodes)
            continue;
          objects_[index].children.push_back(objects_.size());
          next.push_back(objects_.size());
          Add(child, objects_[index].depth + 1);
        }
      }
      level = std::move(next);
      if (unanswered_ > 0) {
        *trouble = std::to_string(unanswered_) + " of " +
                   std::to_string(asked_) +
                   " questions unanswered, the first " + first_unanswered_;
        return std::nullopt;
      }
      // Every application's root has a role: one without answered with an
      // error (its process leaving the bus, or the bus name handed on).
      if (objects_[0].node.role.empty()) {
        *trouble = "the application's root at " + root.bus + " " + root.path +
                   " gave no role";
        return std::nullopt;
      }
    }
    return Assemble(0);
  }

 private:
  struct Object {
    Ref ref;
    int depth = 0;
    AccessibleNode node;  // its own fields; children come in Assemble
    std::vector<std::string> interfaces;
    int child_count = 0;
    std::vector<Ref> child_refs;
    std::vector<size_t> children;  // indices into objects_

    bool Has(const char* interface) const {
      return std::find(interfaces.begin(), interfaces.end(), interface) !=
             interfaces.end();
    }
  };
  void Add(const Ref& ref, int depth) {
    objects_.emplace_back();
    objects_.back().ref = ref;
    objects_.back().depth = depth;
  }

  struct Question {
    DBusPendingCall* pending;
    std::function<void(DBusMessage*)> answer;
    std::string what;  // the call, for a report of it left unanswered
  };

  // Sends a question; `answer` gets its reply (null for an error or no
  // answer) in Finish.
  void Ask(const Ref& ref,
           const char* interface,
           const char* method,
           const std::function<void(DBusMessageIter*)>& args,
           std::function<void(DBusMessage*)> answer) {
    if (questions_.size() >= kCallsInFlight)
      Finish();
    DBusMessage* call = dbus_message_new_method_call(
        ref.bus.c_str(), ref.path.c_str(), interface, method);
    DBusPendingCall* pending = nullptr;
    if (call) {
      if (args) {
        DBusMessageIter in;
        dbus_message_iter_init_append(call, &in);
        args(&in);
      }
      if (!dbus_connection_send_with_reply(bus_, call, &pending,
                                           call_timeout_ms_))
        pending = nullptr;
      dbus_message_unref(call);
    }
    ++asked_;
    questions_.push_back(
        {pending, std::move(answer),
         std::string(method) + " on " + ref.bus + " " + ref.path});
  }
  // Every property of the object's accessible interface (an "a{sv}").
  void AskProperties(const Ref& ref, std::function<void(DBusMessage*)> answer) {
    Ask(
        ref, "org.freedesktop.DBus.Properties", "GetAll",
        [](DBusMessageIter* in) {
          const char* interface = kAccessible;
          dbus_message_iter_append_basic(in, DBUS_TYPE_STRING, &interface);
        },
        std::move(answer));
  }
  // Waits for every question asked (each bounded by its time-out) and hands
  // out the answers in the order asked: null for an error. An object that
  // is gone (an unknown object or a process off the bus) has no answer and
  // is left out of the tree; a question that got no answer in time, or
  // could not be sent, leaves the read incomplete (counted in
  // unanswered_).
  void Finish() {
    std::vector<Question> questions = std::move(questions_);
    questions_.clear();
    dbus_connection_flush(bus_);
    for (Question& q : questions) {
      DBusMessage* reply = nullptr;
      if (q.pending) {
        dbus_pending_call_block(q.pending);
        reply = dbus_pending_call_steal_reply(q.pending);
        dbus_pending_call_unref(q.pending);
      }
      if (!reply) {
        Unanswered(q.what + " (not sent)");
      } else if (dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
        const char* name = dbus_message_get_error_name(reply);
        if (Unanswerable(name))
          Unanswered(q.what + " (" + name + ")");
        dbus_message_unref(reply);
        reply = nullptr;
      }
      q.answer(reply);
      if (reply)
        dbus_message_unref(reply);
    }
  }

  // Errors that say nothing of the object asked: the bus or the answering
  // process did not answer in time (libdbus's own time-out error is
  // NoReply), or the connection went.
  static bool Unanswerable(const char* name) {
    static const char* const kUnanswered[] = {
        DBUS_ERROR_NO_REPLY,  DBUS_ERROR_TIMEOUT,
        DBUS_ERROR_TIMED_OUT, DBUS_ERROR_DISCONNECTED,
        DBUS_ERROR_NO_MEMORY, DBUS_ERROR_LIMITS_EXCEEDED};
    return name != nullptr &&
           std::any_of(
               std::begin(kUnanswered), std::end(kUnanswered),
               [name](const char* u) { return std::strcmp(name, u) == 0; });
  }
  void Unanswered(const std::string& what) {
    if (unanswered_++ == 0)
      first_unanswered_ = what;
  }

  // The state names of an "au" bit set, in the order of their values (as
  // atspi_state_set_get_states lists them).
  static std::vector<std::string> StatesOf(DBusMessageIter* it) {
    std::vector<std::string> out;
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_ARRAY)
      return out;
    DBusMessageIter words;
    dbus_message_iter_recurse(it, &words);
    auto* names =
        static_cast<GEnumClass*>(g_type_class_ref(ATSPI_TYPE_STATE_TYPE));
    for (int word = 0;
         dbus_message_iter_get_arg_type(&words) == DBUS_TYPE_UINT32;
         dbus_message_iter_next(&words), ++word) {
      dbus_uint32_t bits = 0;
      dbus_message_iter_get_basic(&words, &bits);
      for (int bit = 0; bit < 32; ++bit) {
        if (!(bits & (1u << bit)))
          continue;
        if (const GEnumValue* value = g_enum_get_value(names, word * 32 + bit))
          out.emplace_back(value->value_nick);
      }
    }
    g_type_class_unref(names);
    return out;
  }

  AccessibleNode Assemble(size_t index) {
    AccessibleNode node = std::move(objects_[index].node);
    for (size_t child : objects_[index].children)
      node.children.push_back(Assemble(child));
    return node;
  }

  DBusConnection* bus_;
  std::map<std::string, std::vector<std::string>>* known_interfaces_;
  const int call_timeout_ms_;
  std::vector<Object> objects_;
  std::vector<Question> questions_;
  size_t asked_ = 0;
  size_t unanswered_ = 0;
  std::string first_unanswered_;
};

void DescribeInto(const AccessibleNode& node,
                  int depth,
                  std::string* out,
                  size_t limit) {
  if (out->size() > limit)
    return;
  *out += std::string(2 * depth, ' ') + "[" + node.role + "] " + node.name;
  if (!node.text.empty() && node.text != node.name)
    *out += " | " + node.text.substr(0, 80);
  // The states a test waits on, when set.
  for (const char* state : {"focused", "pressed", "checked", "selected"}) {
    if (node.Has(state))
      *out += std::string(" {") + state + "}";
  }
  *out += "\n";
  for (const AccessibleNode& child : node.children)
    DescribeInto(child, depth + 1, out, limit);
}

// Whether two reads found the same tree: every field a test looks at.
bool SameTree(const AccessibleNode& a, const AccessibleNode& b) {
  if (a.role != b.role || a.name != b.name || a.text != b.text ||
      a.states != b.states || a.x != b.x || a.y != b.y || a.width != b.width ||
      a.height != b.height || a.children.size() != b.children.size())
    return false;
  for (size_t i = 0; i < a.children.size(); ++i) {
    if (!SameTree(a.children[i], b.children[i]))
      return false;
  }
  return true;
}

void CollectInto(const AccessibleNode& node,
                 const std::function<bool(const AccessibleNode&)>& match,
                 std::vector<const AccessibleNode*>* out) {
  if (match(node))
    out->push_back(&node);
  for (const AccessibleNode& child : node.children)
    CollectInto(child, match, out);
}

}  // namespace

std::optional<AccessibleNode> ReadBusTree(
    DBusConnection* bus,
    const std::string& name,
    const std::string& path,
    int call_timeout_ms,
    std::map<std::string, std::vector<std::string>>* interfaces,
    std::string* trouble) {
  return BusTreeReader(bus, interfaces, call_timeout_ms)
      .Read({name, path}, trouble);
}

bool AccessibleNode::Has(const std::string& state) const {
  return std::find(states.begin(), states.end(), state) != states.end();
}

bool HasState(const AccessibleNode* node, const std::string& state) {
  return node != nullptr && node->Has(state);
}

std::vector<const AccessibleNode*> FindAll(
    const AccessibleNode& root,
    const std::function<bool(const AccessibleNode&)>& match) {
  std::vector<const AccessibleNode*> out;
  CollectInto(root, match, &out);
  return out;
}

std::string TextOf(const AccessibleNode& node) {
  static const std::string kEmbedded = "\xEF\xBF\xBC";  // U+FFFC
  if (node.text.empty()) {
    std::string out;
    for (const AccessibleNode& child : node.children)
      out += TextOf(child);
    return out;
  }
  size_t embedded = 0;
  for (size_t at = node.text.find(kEmbedded); at != std::string::npos;
       at = node.text.find(kEmbedded, at + kEmbedded.size())) {
    ++embedded;
  }
  // A block's text holds its inline children as U+FFFC, one per child, or
  // flattens them without a mark; a container's text flattens its blocks
  // but keeps marks for some of their children, so it is read block by
  // block instead.
  if (embedded != 0 && embedded != node.children.size()) {
    std::string out;
    for (const AccessibleNode& child : node.children)
      out += TextOf(child) + "\n";
    return out;
  }
  std::string out;
  size_t next_child = 0;
  for (size_t at = 0; at < node.text.size();) {
    const size_t mark = node.text.find(kEmbedded, at);
    if (mark == std::string::npos) {
      out += node.text.substr(at);
      break;
    }
    out += node.text.substr(at, mark - at);
    if (next_child < node.children.size())
      out += TextOf(node.children[next_child++]);
    at = mark + kEmbedded.size();
  }
  return out;
}

const AccessibleNode* FindNode(
    const AccessibleNode& root,
    const std::function<bool(const AccessibleNode&)>& match) {
  if (match(root))
    return &root;
  for (const AccessibleNode& child : root.children) {
    if (const AccessibleNode* found = FindNode(child, match))
      return found;
  }
  return nullptr;
}

const AccessibleNode* FindNode(const AccessibleNode& root,
                               const std::string& role,
                               const std::string& name_prefix) {
  return FindNode(root, [&](const AccessibleNode& node) {
    return node.role == role && node.name.rfind(name_prefix, 0) == 0;
  });
}

std::string Describe(const AccessibleNode& root, size_t limit) {
  std::string out;
  DescribeInto(root, 0, &out, limit);
  return out;
}

namespace {

// One call on `bus`, waited for within the call time-out; its reply, null
// for an error or none (said in `trouble` when given). The caller unrefs it.
DBusMessage* CallOn(DBusConnection* bus,
                    const char* destination,
                    const char* path,
                    const char* interface,
                    const char* method,
                    const char* text_arg = nullptr,
                    std::string* trouble = nullptr) {
  DBusMessage* call =
      dbus_message_new_method_call(destination, path, interface, method);
  if (!call)
    return nullptr;
  if (text_arg)
    dbus_message_append_args(call, DBUS_TYPE_STRING, &text_arg,
                             DBUS_TYPE_INVALID);
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(
      bus, call, CallTimeoutMs(), &error);
  dbus_message_unref(call);
  if (!reply && trouble) {
    *trouble = std::string(method) + " on " + destination + " failed (" +
               (error.name ? error.name : "not sent") + ")";
  }
  dbus_error_free(&error);
  return reply;
}

}  // namespace

std::optional<AccessibleNode> WindowRun::ReadTree() {
  if (!accessibility_) {
    // A fault of the test, not of the window: said once, where its
    // failure's output shows it.
    static bool said = false;
    if (!std::exchange(said, true)) {
      std::fprintf(stderr,
                   "WindowRun: the accessible tree is read in a run started "
                   "with Options::accessibility false\n");
    }
    return std::nullopt;
  }
  tree_trouble_.clear();
  if (a11y_bus_ == nullptr || shell_pid_ <= 0)
    return std::nullopt;
  // The applications on the bus, as the registry's root lists them (the
  // bus starts the registry on this first use).
  std::vector<Ref> apps;
  if (DBusMessage* reply =
          CallOn(a11y_bus_, "org.a11y.atspi.Registry",
                 "/org/a11y/atspi/accessible/root", kAccessible, "GetChildren",
                 nullptr, &tree_trouble_)) {
    DBusMessageIter it;
    if (dbus_message_iter_init(reply, &it) &&
        dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_ARRAY) {
      DBusMessageIter items;
      for (dbus_message_iter_recurse(&it, &items);
           dbus_message_iter_get_arg_type(&items) != DBUS_TYPE_INVALID;
           dbus_message_iter_next(&items)) {
        Ref ref = RefOf(&items);
        if (!ref.bus.empty())
          apps.push_back(std::move(ref));
      }
    }
    dbus_message_unref(reply);
  }
  std::optional<AccessibleNode> tree;
  for (const Ref& app : apps) {
    std::string trouble;
    DBusMessage* reply =
        CallOn(a11y_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
               "org.freedesktop.DBus", "GetConnectionUnixProcessID",
               app.bus.c_str(), &trouble);
    dbus_uint32_t pid = 0;
    const bool known =
        reply && dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &pid,
                                       DBUS_TYPE_INVALID);
    if (reply)
      dbus_message_unref(reply);
    if (!known || static_cast<pid_t>(pid) != shell_pid_) {
      // An application that left the bus since the registry listed it is
      // no trouble; a bus that did not answer is.
      if (!trouble.empty() &&
          trouble.find(DBUS_ERROR_NAME_HAS_NO_OWNER) == std::string::npos)
        tree_trouble_ = trouble;
      continue;
    }
    tree = ReadBusTree(a11y_bus_, app.bus, app.path, CallTimeoutMs(),
                       &known_interfaces_, &trouble);
    if (tree) {
      tree_trouble_.clear();
      break;
    }
    // The shell's process may hold more than one connection on the bus
    // (its bridge's, and one another library of it opened): the tree is
    // the one whose root answers.
    tree_trouble_ = trouble;
  }
  if (!tree && tree_trouble_.empty())
    tree_trouble_ = "tavelin is not on the accessibility bus";
  // Nothing listens for the bus's own messages on this connection; they
  // are let go.
  while (dbus_connection_dispatch(a11y_bus_) == DBUS_DISPATCH_DATA_REMAINS) {
  }
  return tree;
}

std::optional<AccessibleNode> WindowRun::WaitForTree(
    const std::function<bool(const AccessibleNode&)>& ready,
    std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() +
                   base::threading::test::ScaledForBuild(limit);
  unread_trees_ = 0;
  std::optional<AccessibleNode> tree;
  int still = 0;  // reads in a row that found the tree as it was
  do {
    const auto began = std::chrono::steady_clock::now();
    std::optional<AccessibleNode> now = ReadTree();
    // A read that did not come whole (a question timed out on a loaded
    // machine) leaves the last whole one standing and is tried again.
    if (!now) {
      ++unread_trees_;
      // Said as it happens when asked for: the failure's message only
      // says the last read's trouble.
      static const bool say = std::getenv("CHAT_WINDOW_TREE_TROUBLE");
      if (say)
        std::fprintf(stderr, "WindowRun: a read of the tree gave none: %s\n",
                     tree_trouble_.c_str());
    }
    if (now) {
      still = tree && SameTree(*tree, *now) ? std::min(still + 1, 3) : 0;
      tree = std::move(now);
      if (ready(*tree))
        return tree;
    }
    // Each read keeps the page's process answering; it gets as long again
    // to itself before the next (within bounds), so that the reads never
    // take more than about half of its time, however large the page. A
    // page that stands still while the test waits (a timer, a slow answer)
    // gets up to four times as long, and once it has stood still for two
    // reads up to half a second: reading it over and over was most of what
    // the page's process and the buses did while the test waited, and the
    // change waited for is still seen within a fraction of any wait's
    // bound.
    const auto took = std::chrono::steady_clock::now() - began;
    std::this_thread::sleep_for(std::clamp<std::chrono::steady_clock::duration>(
        took * (1 + still), 20ms, still >= 2 ? 500ms : 250ms));
  } while (std::chrono::steady_clock::now() < end);
  return tree;
}

std::string WindowRun::TreeTrouble() const {
  if (tree_trouble_.empty())
    return {};
  return "the last read of the tree gave none: " + tree_trouble_ + " (" +
         std::to_string(unread_trees_) + " reads of the last wait gave none)";
}

}  // namespace chat_window
