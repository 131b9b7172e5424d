#include "window_harness.h"

#include <atspi/atspi.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include "base/threading/looper_test_util.h"
#include "webshell/testing/child_process.h"
#include "webshell/testing/xvfb_server.h"

extern char** environ;

namespace chat_window {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::threading::test::WaitUntil;
using webshell::testing::ReadFile;
using webshell::testing::Spawn;
using webshell::testing::WaitExit;

// A window's tree is a few hundred nodes; a bound keeps a page gone wrong
// (or a cycle in what the bus reports) from holding the test.
constexpr int kMaxDepth = 64;
constexpr size_t kMaxNodes = 5000;
constexpr size_t kMaxText = 64 * 1024;

// Ends a child of ours by its pid and forgets the pid.
int End(pid_t* pid, std::chrono::milliseconds grace) {
  if (*pid <= 0)
    return -1;
  const int status = webshell::testing::EndChild(*pid, grace);
  *pid = -1;
  return status;
}

// Runs a command (no shell) to its end; its exit status and output.
int Run(std::vector<std::string> arguments, std::string* output) {
  // In the temporary folder the run gives the test, as the display's is.
  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/chat-window-run-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0)
    return -1;
  close(fd);
  pid_t pid = Spawn(std::move(arguments), path);
  int status = pid > 0 ? WaitExit(pid, 30s) : -1;
  if (status < 0 && pid > 0)
    End(&pid, 1s);
  if (output)
    *output = ReadFile(path);
  unlink(path.c_str());
  return status;
}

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
  explicit BusTreeReader(DBusConnection* bus) : bus_(bus) {}

  AccessibleNode Read(const Ref& root) {
    objects_.clear();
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
        AskProperty(ref, "Name", [this, index](DBusMessage* r) {
          DBusMessageIter it;
          if (FirstValue(r, &it))
            objects_[index].node.name = StringOf(&it);
        });
        Ask(ref, kAccessible, "GetState", {}, [this, index](DBusMessage* r) {
          DBusMessageIter it;
          if (FirstValue(r, &it))
            objects_[index].node.states = StatesOf(&it);
        });
        Ask(ref, kAccessible, "GetInterfaces", {},
            [this, index](DBusMessage* r) {
              DBusMessageIter it, names;
              if (!FirstValue(r, &it) ||
                  dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
                return;
              dbus_message_iter_recurse(&it, &names);
              for (; dbus_message_iter_get_arg_type(&names) == DBUS_TYPE_STRING;
                   dbus_message_iter_next(&names))
                objects_[index].interfaces.push_back(StringOf(&names));
            });
        if (objects_[index].depth >= kMaxDepth)
          continue;
        AskProperty(ref, "ChildCount", [this, index](DBusMessage* r) {
          DBusMessageIter it;
          if (FirstValue(r, &it) &&
              dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_INT32) {
            dbus_int32_t count = 0;
            dbus_message_iter_get_basic(&it, &count);
            objects_[index].child_count = count;
          }
        });
        Ask(ref, kAccessible, "GetChildren", {}, [this, index](DBusMessage* r) {
          DBusMessageIter it, refs;
          if (!FirstValue(r, &it) ||
              dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
            return;
          dbus_message_iter_recurse(&it, &refs);
          for (; dbus_message_iter_get_arg_type(&refs) == DBUS_TYPE_STRUCT;
               dbus_message_iter_next(&refs))
            objects_[index].child_refs.push_back(RefOf(&refs));
        });
      }
      Finish();
      // What depends on those: the text, a clickable node's place, and the
      // children of an embedding (a toolkit socket holding another
      // process's tree), which lists none but counts the one it holds.
      for (size_t index : level) {
        Object& object = objects_[index];
        const Ref ref = object.ref;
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
                                           CallTimeoutMs()))
        pending = nullptr;
      dbus_message_unref(call);
    }
    questions_.push_back({pending, std::move(answer)});
  }
  void AskProperty(const Ref& ref,
                   const char* property,
                   std::function<void(DBusMessage*)> answer) {
    Ask(
        ref, "org.freedesktop.DBus.Properties", "Get",
        [property](DBusMessageIter* in) {
          const char* interface = kAccessible;
          dbus_message_iter_append_basic(in, DBUS_TYPE_STRING, &interface);
          dbus_message_iter_append_basic(in, DBUS_TYPE_STRING, &property);
        },
        std::move(answer));
  }
  // Waits for every question asked (each bounded by its time-out) and hands
  // out the answers in the order asked.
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
      if (reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR) {
        dbus_message_unref(reply);
        reply = nullptr;
      }
      q.answer(reply);
      if (reply)
        dbus_message_unref(reply);
    }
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
  std::vector<Object> objects_;
  std::vector<Question> questions_;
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

void CollectInto(const AccessibleNode& node,
                 const std::function<bool(const AccessibleNode&)>& match,
                 std::vector<const AccessibleNode*>* out) {
  if (match(node))
    out->push_back(&node);
  for (const AccessibleNode& child : node.children)
    CollectInto(child, match, out);
}

}  // namespace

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

bool ProcessRuns(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() &&
         stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

namespace {

// Ends a process that is not ours to wait for (SIGTERM, then SIGKILL after
// `grace`); 0 once it is gone, -1 when it would not go.
int EndAdopted(pid_t* pid, std::chrono::milliseconds grace, bool* adopted) {
  *adopted = false;
  if (*pid <= 0)
    return -1;
  const pid_t target = std::exchange(*pid, -1);
  ::kill(target, SIGTERM);
  const auto gone = [target] { return !ProcessRuns(target); };
  if (!WaitUntil(gone, grace.count())) {
    ::kill(target, SIGKILL);
    WaitUntil(gone, 5000);
  }
  return ProcessRuns(target) ? -1 : 0;
}

}  // namespace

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

WindowRun::WindowRun() = default;

WindowRun::~WindowRun() {
  EndAll();
}

const std::string& WindowRun::root() const {
  return display_->root();
}

std::string WindowRun::Output() const {
  return ReadFile(root() + "/tavelin.out");
}

std::string WindowRun::PageLog() const {
  return LogLines("[webview:chat]");
}

std::string WindowRun::LogLines(const std::string& part) const {
  std::string lines;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root(), ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() != ".dwelp")
      continue;
    std::string text;
    Run({DWELP_READER_FILE, it->path().string()}, &text);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find(part) != std::string::npos)
        lines += line + "\n";
    }
  }
  return lines;
}

bool WindowRun::StartBuses(std::string* error) {
  // The session bus of the run: nothing else is on it, and it starts no
  // service by itself.
  bus_dir_ = root() + "/bus";
  fs::create_directories(bus_dir_);
  std::ofstream(bus_dir_ + "/session.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus "
         "Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n  <type>session</type>\n  <listen>unix:dir="
      << bus_dir_
      << "</listen>\n  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
         "  </policy>\n</busconfig>\n";
  const std::string address_file = bus_dir_ + "/address";
  session_bus_pid_ = Spawn({"dbus-daemon", "--nofork", "--print-address=1",
                            "--config-file=" + bus_dir_ + "/session.conf"},
                           address_file);
  std::string address;
  WaitUntil(
      [&] {
        const std::string text = ReadFile(address_file);
        if (text.find('\n') != std::string::npos)
          address = text.substr(0, text.find('\n'));
        return !address.empty() || !ProcessRuns(session_bus_pid_);
      },
      5000);
  if (session_bus_pid_ < 0 || address.rfind("unix:", 0) != 0) {
    *error = "the session bus did not start: " + ReadFile(address_file);
    return false;
  }
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  unsetenv("AT_SPI_BUS_ADDRESS");
  // The toolkit and the web engine talk to the accessibility bus.
  unsetenv("NO_AT_BRIDGE");

  // The accessibility bus: its launcher owns org.a11y.Bus on the session
  // bus and runs the bus daemon, which starts the registry on first use.
  launcher_pid_ =
      Spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
            bus_dir_ + "/launcher.out");
  if (launcher_pid_ < 0) {
    *error = "cannot start at-spi-bus-launcher";
    return false;
  }
  // The launcher owns its name once the bus it runs takes connections.
  std::string a11y_address;
  const bool up = WaitUntil(
      [&] {
        std::string reply;
        if (Run({"dbus-send", "--session", "--print-reply",
                 "--dest=org.a11y.Bus", "/org/a11y/bus",
                 "org.a11y.Bus.GetAddress"},
                &reply) != 0) {
          return false;
        }
        // `   string "unix:path=...,guid=..."`
        const size_t from = reply.find("\"unix:");
        const size_t to = from == std::string::npos ? std::string::npos
                                                    : reply.find('"', from + 1);
        if (to == std::string::npos)
          return false;
        a11y_address = reply.substr(from + 1, to - from - 1);
        return true;
      },
      10000);
  if (!up) {
    *error = "the accessibility bus did not start: " +
             ReadFile(bus_dir_ + "/launcher.out");
    return false;
  }
  // The run's own connection to the accessibility bus, made afresh for
  // every run. Not libatspi's: that one finds the bus through the session
  // bus connection libdbus shares for the life of the process (the first
  // run's, gone after it), and after atspi_exit its caches keep the first
  // run's objects under bus names a new bus hands out again, so a second
  // run in one process (a suite repeated) never saw its window.
  DBusError bus_error;
  dbus_error_init(&bus_error);
  a11y_bus_ = dbus_connection_open_private(a11y_address.c_str(), &bus_error);
  if (a11y_bus_ != nullptr) {
    dbus_connection_set_exit_on_disconnect(a11y_bus_, FALSE);
    if (!dbus_bus_register(a11y_bus_, &bus_error)) {
      dbus_connection_close(a11y_bus_);
      dbus_connection_unref(a11y_bus_);
      a11y_bus_ = nullptr;
    }
  }
  if (a11y_bus_ == nullptr) {
    *error = std::string("cannot reach the accessibility bus: ") +
             (bus_error.message ? bus_error.message : a11y_address.c_str());
    dbus_error_free(&bus_error);
    return false;
  }
  return true;
}

bool WindowRun::StartStandin(const Options& options, std::string* error) {
  standin_dir_ = root() + "/standin";
  fs::create_directories(standin_dir_);
  // A certificate authority of the run and a certificate for 127.0.0.1,
  // as scripts/run.sh makes them.
  std::ofstream(standin_dir_ + "/server.ext")
      << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
       "-subj", "/CN=chat window CA", "-keyout", standin_dir_ + "/ca.key",
       "-out", standin_dir_ + "/ca.pem"},
      {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj",
       "/CN=127.0.0.1", "-keyout", standin_dir_ + "/server.key", "-out",
       standin_dir_ + "/server.csr"},
      {"openssl", "x509", "-req", "-in", standin_dir_ + "/server.csr", "-CA",
       standin_dir_ + "/ca.pem", "-CAkey", standin_dir_ + "/ca.key",
       "-CAcreateserial", "-days", "2", "-extfile",
       standin_dir_ + "/server.ext", "-out", standin_dir_ + "/server.pem"},
  };
  for (const auto& step : steps) {
    std::string output;
    if (Run(step, &output) != 0) {
      *error = "openssl failed: " + output;
      return false;
    }
  }
  if (!options.control_json.empty())
    std::ofstream(standin_dir_ + "/chat_road.json") << options.control_json;
  // The remote configuration as run.sh sets it up: a key pair of the run,
  // the stand-in's environment for checking pulls signed with the build's
  // texts, and the document it serves in a folder of the run.
  std::string rc_public_key;
  for (const char* name :
       {"TAVELIN_STANDIN_RC_KEY", "TAVELIN_STANDIN_RC_APP_KEY",
        "TAVELIN_STANDIN_RC_SIGN_TEXT", "TAVELIN_STANDIN_RC_FOLDER"})
    unsetenv(name);
  if (!options.remote_config.empty() && BuildPullsRemoteConfig()) {
    std::string output;
    if (Run({"bash",
             std::string(TAVELIN_SOURCE_DIR) + "/scripts/standin_documents.sh",
             "keys", standin_dir_, TAVELIN_REMOTE_CONFIG_APP_KEY,
             TAVELIN_REMOTE_CONFIG_SIGN_TEXT},
            &output) != 0) {
      *error = "no remote configuration keys: " + output;
      return false;
    }
    std::istringstream lines(ReadFile(standin_dir_ + "/remote_config.env"));
    for (std::string line; std::getline(lines, line);) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos)
        setenv(line.substr(0, equals).c_str(), line.substr(equals + 1).c_str(),
               1);
    }
    const std::string served = standin_dir_ + "/remote_config";
    fs::create_directories(served);
    std::ofstream(served + "/10001.json") << options.remote_config;
    setenv("TAVELIN_STANDIN_RC_FOLDER", served.c_str(), 1);
    // PEM text: letters, digits, "+/=-", spaces and line ends only.
    for (char c : ReadFile(standin_dir_ + "/remote_config_rsa1024.pem.pub")) {
      if (c == '\n')
        rc_public_key += "\\n";
      else
        rc_public_key += c;
    }
    if (rc_public_key.empty()) {
      *error = "no remote configuration public key";
      return false;
    }
  }
  // The tests' user (--fixtures tests), not the first run's that
  // scripts/run.sh serves.
  std::vector<std::string> argv = {
      "/usr/bin/python3",
      std::string(TAVELIN_SOURCE_DIR) +
          "/tools/service_standin/service_standin.py",
      "--cert",
      standin_dir_ + "/server.pem",
      "--key",
      standin_dir_ + "/server.key",
      "--record",
      standin_dir_ + "/requests.jsonl",
      "--port-file",
      standin_dir_ + "/port",
      "--parent",
      std::to_string(getpid()),
      "--fixtures",
      "tests"};
  if (options.long_connection) {
    for (const std::string& part :
         {std::string("--proto-py"),
          std::string(TAVELIN_BINARY_DIR) + "/kevda/proto_py",
          std::string("--lc-port-file"), standin_dir_ + "/lcport",
          std::string("--lc-control-file"), standin_dir_ + "/lccontrol"})
      argv.push_back(part);
  }
  argv.insert(argv.end(), options.standin_flags.begin(),
              options.standin_flags.end());
  standin_argv_ = argv;
  standin_pid_ = Spawn(argv, standin_dir_ + "/standin.out");
  int lc_port = 0;
  // It writes its ports once it listens.
  WaitUntil(
      [&] {
        const std::string text = ReadFile(standin_dir_ + "/port");
        if (!text.empty())
          port_ = std::atoi(text.c_str());
        const std::string lc = ReadFile(standin_dir_ + "/lcport");
        if (!lc.empty())
          lc_port = std::atoi(lc.c_str());
        return standin_pid_ <= 0 || !ProcessRuns(standin_pid_) ||
               (port_ != 0 && (!options.long_connection || lc_port != 0));
      },
      10000);
  if (port_ == 0 || (options.long_connection && lc_port == 0)) {
    *error = "the stand-in did not listen: " +
             ReadFile(standin_dir_ + "/standin.out");
    return false;
  }
  if (options.long_connection)
    lc_control_port_ = std::atoi(ReadFile(standin_dir_ + "/lccontrol").c_str());
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  const std::string lc_host =
      options.long_connection ? "127.0.0.1:" + std::to_string(lc_port) : host;
  const std::string remote_config_host =
      rc_public_key.empty() ? std::string()
                            : R"(, "remote_config": "https://)" + host + R"(")";
  // Calls reach the stand-in's voice service on its own port's voice path,
  // in every environment, as scripts/run.sh names it.
  const std::string voice_url = "https://" + host + "/v1/channel";
  const std::string voice = R"(, "voice": {"url": ")" + voice_url +
                            R"(", "anycast": [], "access_url": ")" + voice_url +
                            R"(", "access_anycast": []})";
  const std::string endpoints = R"({"api": ")" + host + R"(", "web": ")" +
                                host + R"(", "long_connection": ")" + lc_host +
                                R"(", "quic": ")" + host + R"(")" +
                                remote_config_host + voice + "}";
  const std::string settings = root() + "/net_settings.json";
  std::ofstream(settings)
      << R"({"probe_url": "https://)" << host
      << R"(/nettest/index.html", "environments": {"production": )" << endpoints
      << R"(, "test": {"api": ")" << host << R"(", "long_connection": ")"
      << lc_host << R"(", "quic": ")" << host << R"(", "backend": "127.0.0.1")"
      << remote_config_host << voice << R"(}, "pre_release": )" << endpoints
      << R"(}, "anycast": {"long_connection": [], "quic": [], "api": []})";
  if (!rc_public_key.empty()) {
    std::ofstream(settings, std::ios::app)
        << R"(, "remote_config": {"public_key": ")" << rc_public_key
        << R"(", "public_key_version": 1, "app_id": "standinapp"})";
  }
  if (!options.update_public_key.empty() || options.update_service) {
    std::ofstream(settings, std::ios::app)
        << R"(, "update": {"public_key": ")" << options.update_public_key
        << R"(", "web_service_origin": "https://)" << host << R"("})";
  }
  // The read-aloud quality reports go to the stand-in too, signed with the
  // secret it made in its folder before it listened.
  std::string secret = ReadFile(standin_dir_ + "/quality_report.secret");
  secret.erase(secret.find_last_not_of("\n") + 1);
  if (secret.size() != 8 ||
      secret.find_first_not_of("0123456789abcdef") != std::string::npos) {
    *error = "the stand-in made no quality report secret";
    return false;
  }
  std::ofstream(settings, std::ios::app)
      << R"(, "quality_report": {"origin": "https://)" << host
      << R"(", "app_secret": ")" << secret << R"("})";
  std::ofstream(settings, std::ios::app) << "}";
  setenv("TAVELIN_NET_SETTINGS", settings.c_str(), 1);
  setenv("SSL_CERT_FILE", (standin_dir_ + "/ca.pem").c_str(), 1);
  return true;
}

bool WindowRun::BuildPullsRemoteConfig() {
  return std::strlen(TAVELIN_REMOTE_CONFIG_APP_KEY) > 0 &&
         std::strlen(TAVELIN_REMOTE_CONFIG_SIGN_TEXT) > 0;
}

bool WindowRun::Start(const Options& options, std::string* error) {
  display_ = options.screen.empty()
                 ? webshell::testing::TestDisplay::Start(error)
                 : webshell::testing::TestDisplay::Start(error, options.screen);
  if (!display_)
    return false;
  // The toolkit's libraries keep caches for the life of the process; the
  // leak check of a sanitizer build would count them.
  const std::string suppressions = root() + "/lsan.supp";
  std::ofstream(suppressions) << "leak:libfontconfig.so\n"
                                 "leak:libjavascriptcoregtk-4.1.so\n"
                                 "leak:libatspi.so\n"
                                 "leak:libdbus-1.so\n";
  setenv("LSAN_OPTIONS", ("suppressions=" + suppressions).c_str(), 1);
  // The toolkit's libraries are built without frame pointers: only the slow
  // unwinder sees past them to the library a leak report names.
  const char* asan = std::getenv("ASAN_OPTIONS");
  setenv("ASAN_OPTIONS",
         (std::string(asan ? asan : "") + ":fast_unwind_on_malloc=0").c_str(),
         1);
  const char* tsan = std::getenv("TSAN_OPTIONS");
  setenv("TSAN_OPTIONS",
         (std::string(tsan ? tsan : "") + " ignore_noninstrumented_modules=1")
             .c_str(),
         1);
  executable_ = options.executable;
  shell_environment_ = options.shell_environment;
  if (!options.artifacts.empty())
    artifacts_ = options.artifacts;
  if (!StartBuses(error) || !StartStandin(options, error) ||
      !PreparePackage(options, error)) {
    return false;
  }
  return StartShell(error);
}

bool WindowRun::PreparePackage(const Options& options, std::string* error) {
  if (options.package_source.empty())
    return true;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (!data_home) {
    *error = "no XDG_DATA_HOME";
    return false;
  }
  const fs::path package = fs::path(data_home) / "com.halvenor.tavelin" /
                           "Global" / "Packages" / "content.pkg";
  std::error_code copied;
  fs::create_directories(package, copied);
  fs::copy(options.package_source, package,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing,
           copied);
  if (copied) {
    *error = "cannot copy the content package: " + copied.message();
    return false;
  }
  if (options.prepare_package)
    options.prepare_package(package.string());
  return true;
}

bool WindowRun::StartShell(std::string* error) {
  if (shell_pid_ > 0) {
    *error = "tavelin already runs";
    return false;
  }
  // Each start's output is kept apart; Output() reads the newest.
  const std::string out = root() + "/tavelin.out";
  std::error_code ignored;
  if (fs::exists(out))
    fs::rename(out, root() + "/tavelin." + std::to_string(++starts_) + ".out",
               ignored);
  main_window_ = 0;
  for (const auto& [name, value] : shell_environment_)
    setenv(name.c_str(), value.c_str(), 1);
  shell_pid_ = Spawn(
      {executable_.empty() ? std::string(TAVELIN_EXECUTABLE) : executable_},
      out);
  if (shell_pid_ < 0) {
    *error = "cannot start tavelin";
    return false;
  }
  return true;
}

namespace {

// One call on `bus`, waited for within the call time-out; its reply, null
// for an error or none. The caller unrefs it.
DBusMessage* CallOn(DBusConnection* bus,
                    const char* destination,
                    const char* path,
                    const char* interface,
                    const char* method,
                    const char* text_arg = nullptr) {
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
  dbus_error_free(&error);
  return reply;
}

}  // namespace

std::optional<AccessibleNode> WindowRun::ReadTree() {
  if (a11y_bus_ == nullptr || shell_pid_ <= 0)
    return std::nullopt;
  // The applications on the bus, as the registry's root lists them (the
  // bus starts the registry on this first use).
  std::vector<Ref> apps;
  if (DBusMessage* reply = CallOn(a11y_bus_, "org.a11y.atspi.Registry",
                                  "/org/a11y/atspi/accessible/root",
                                  kAccessible, "GetChildren")) {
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
    DBusMessage* reply = CallOn(a11y_bus_, "org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetConnectionUnixProcessID", app.bus.c_str());
    dbus_uint32_t pid = 0;
    const bool known =
        reply && dbus_message_get_args(reply, nullptr, DBUS_TYPE_UINT32, &pid,
                                       DBUS_TYPE_INVALID);
    if (reply)
      dbus_message_unref(reply);
    if (!known || static_cast<pid_t>(pid) != shell_pid_)
      continue;
    BusTreeReader reader(a11y_bus_);
    tree = reader.Read(app);
    break;
  }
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
  std::optional<AccessibleNode> tree;
  do {
    const auto began = std::chrono::steady_clock::now();
    std::optional<AccessibleNode> now = ReadTree();
    if (now) {
      tree = std::move(now);
      if (ready(*tree))
        return tree;
    }
    // Each read keeps the page's process answering; it gets as long again
    // to itself before the next (within bounds), so that the reads never
    // take more than about half of its time, however large the page.
    const auto took = std::chrono::steady_clock::now() - began;
    std::this_thread::sleep_for(
        std::clamp<std::chrono::steady_clock::duration>(took, 20ms, 250ms));
  } while (std::chrono::steady_clock::now() < end);
  return tree;
}

namespace {

// The values of xdotool's --shell output ("X=12\nY=34\n...") by name.
long ShellValue(const std::string& out, const std::string& name) {
  const std::string key = name + "=";
  for (size_t at = 0; at < out.size();) {
    const size_t end = out.find('\n', at);
    const std::string line =
        out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (line.rfind(key, 0) == 0)
      return std::atol(line.c_str() + key.size());
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  return -1;
}

}  // namespace

std::vector<unsigned long> WindowRun::VisibleWindows() {
  std::vector<unsigned long> windows;
  std::string out;
  if (shell_pid_ <= 0 || Run({"xdotool", "search", "--onlyvisible", "--pid",
                              std::to_string(shell_pid_)},
                             &out) != 0) {
    return windows;
  }
  std::istringstream list(out);
  for (unsigned long window = 0; list >> window;)
    windows.push_back(window);
  return windows;
}

unsigned long WindowRun::MainWindow() {
  const std::vector<unsigned long> windows = VisibleWindows();
  // A tooltip (the tool bar's buttons have titles) is a visible top-level
  // of the process too, and may be listed first: keys typed into it and
  // clicks placed by it are lost. The main window, once found, is kept;
  // it is the largest of them.
  if (std::find(windows.begin(), windows.end(), main_window_) != windows.end())
    return main_window_;
  unsigned long largest = 0;
  long largest_area = -1;
  for (unsigned long window : windows) {
    std::string geometry;
    if (windows.size() > 1 &&
        Run({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)},
            &geometry) != 0) {
      continue;
    }
    const long width = ShellValue(geometry, "WIDTH");
    const long height = ShellValue(geometry, "HEIGHT");
    if (width * height > largest_area) {
      largest = window;
      largest_area = width * height;
    }
  }
  main_window_ = largest;
  return largest;
}

bool WindowRun::Key(const std::string& keys) {
  const unsigned long window = MainWindow();
  return window &&
         Run({"xdotool", "windowfocus", "--sync", std::to_string(window), "key",
              "--clearmodifiers", keys},
             nullptr) == 0;
}

bool WindowRun::Type(const std::string& text, int delay_ms) {
  const unsigned long window = MainWindow();
  return window &&
         Run({"xdotool", "windowfocus", "--sync", std::to_string(window),
              "type", "--delay", std::to_string(delay_ms), text},
             nullptr) == 0;
}

bool WindowRun::Click(const AccessibleNode& node) {
  if (node.width <= 0 || node.height <= 0)
    return false;
  // A node below or above the window's view (a long page) is where a person
  // scrolls to first: the wheel turns over the window until a node of the
  // same role and name is inside it, read anew after each turn.
  AccessibleNode target = node;
  const unsigned long window = MainWindow();
  std::string geometry;
  if (window &&
      Run({"xdotool", "getwindowgeometry", "--shell", std::to_string(window)},
          &geometry) == 0) {
    const long width = ShellValue(geometry, "WIDTH");
    const long height = ShellValue(geometry, "HEIGHT");
    const auto same = [&](const AccessibleNode& n) {
      return n.role == node.role && n.name == node.name && n.text == node.text;
    };
    for (int turn = 0; turn < 20 && width > 0 && height > 0; ++turn) {
      const int middle = target.y + target.height / 2;
      if (middle >= 0 && middle < height)
        break;
      if (!Wheel(static_cast<int>(width / 2), static_cast<int>(height / 2),
                 middle < 0 ? 3 : -3)) {
        break;
      }
      // The turn has landed once the node has moved; a page that moves no
      // further leaves the node where it is.
      const int before = target.y;
      std::optional<AccessibleNode> tree = WaitForTree(
          [&](const AccessibleNode& t) {
            const AccessibleNode* again = FindNode(t, same);
            return !again || again->y != before;
          },
          2s);
      const AccessibleNode* again = tree ? FindNode(*tree, same) : nullptr;
      if (!again || again->y == before)
        break;
      target = *again;
    }
  }
  return Click(target.x + target.width / 2, target.y + target.height / 2);
}

bool WindowRun::MoveTo(unsigned long window, int x, int y) {
  if (Run({"xdotool", "mousemove", "--window", std::to_string(window),
           std::to_string(x), std::to_string(y)},
          nullptr) != 0) {
    return false;
  }
  // A tooltip shown by what the pointer passed (a tool-bar button's title
  // over the question box just below it) takes a button press at once,
  // before the window has seen the pointer move away and hidden it. A
  // person's hand takes longer; the press waits (bounded) until no other
  // window of the process is under the pointer.
  WaitUntil(
      [&] {
        std::string where;
        if (Run({"xdotool", "getmouselocation", "--shell"}, &where) != 0)
          return true;
        const long px = ShellValue(where, "X");
        const long py = ShellValue(where, "Y");
        for (unsigned long other : VisibleWindows()) {
          std::string geometry;
          if (other == window || Run({"xdotool", "getwindowgeometry", "--shell",
                                      std::to_string(other)},
                                     &geometry) != 0) {
            continue;
          }
          const long left = ShellValue(geometry, "X");
          const long top = ShellValue(geometry, "Y");
          if (px >= left && px < left + ShellValue(geometry, "WIDTH") &&
              py >= top && py < top + ShellValue(geometry, "HEIGHT"))
            return false;
        }
        return true;
      },
      3000);
  return true;  // pressed anyway: the test then shows what was missed
}

bool WindowRun::Click(int x, int y) {
  const unsigned long window = MainWindow();
  return window && MoveTo(window, x, y) &&
         Run({"xdotool", "click", "1"}, nullptr) == 0;
}

bool WindowRun::Hover(const AccessibleNode& node) {
  const unsigned long window = MainWindow();
  return window && node.width > 0 && node.height > 0 &&
         Run({"xdotool", "mousemove", "--window", std::to_string(window),
              std::to_string(node.x + node.width / 2),
              std::to_string(node.y + node.height / 2)},
             nullptr) == 0;
}

bool WindowRun::Raise(unsigned long window) {
  return Run({"xdotool", "windowraise", std::to_string(window)}, nullptr) == 0;
}

bool WindowRun::Resize(int width, int height) {
  const unsigned long window = MainWindow();
  if (!window)
    return false;
  const std::string id = std::to_string(window);
  if (Run({"xdotool", "windowmove", id, "0", "0"}, nullptr) != 0 ||
      Run({"xdotool", "windowsize", id, std::to_string(width),
           std::to_string(height)},
          nullptr) != 0) {
    return false;
  }
  std::string geometry;
  if (WaitUntil(
          [&] {
            return Run({"xdotool", "getwindowgeometry", "--shell", id},
                       &geometry) == 0 &&
                   ShellValue(geometry, "WIDTH") == width &&
                   ShellValue(geometry, "HEIGHT") == height &&
                   ShellValue(geometry, "X") == 0 &&
                   ShellValue(geometry, "Y") == 0;
          },
          5000))
    return true;
  fprintf(stderr, "the window is not %dx%d at 0,0:\n%s", width, height,
          geometry.c_str());
  return false;
}

bool WindowRun::Wheel(int x, int y, int clicks) {
  const unsigned long window = MainWindow();
  if (!window || clicks == 0)
    return false;
  return MoveTo(window, x, y) &&
         Run({"xdotool", "click", "--repeat",
              std::to_string(clicks > 0 ? clicks : -clicks), "--delay", "30",
              clicks > 0 ? "4" : "5"},
             nullptr) == 0;
}

std::optional<std::string> WindowRun::Clipboard() {
  std::string out;
  if (Run({"xclip", "-selection", "clipboard", "-o"}, &out) != 0)
    return std::nullopt;
  return out;
}

std::string WindowRun::Screenshot(const std::string& name) {
  const unsigned long window = MainWindow();
  const fs::path folder =
      fs::path(TAVELIN_BINARY_DIR) / "artifacts" / artifacts_;
  std::error_code ignored;
  fs::create_directories(folder, ignored);
  const std::string path = (folder / (name + ".png")).string();
  if (!window)
    return {};
  // The X server can refuse a window's image while the window is redrawn
  // (import: "unable to read X window image"); a moment later it gives it.
  std::string said;
  if (WaitUntil(
          [&] {
            return Run({"import", "-window", std::to_string(window), path},
                       &said) == 0;
          },
          2000))
    return path;
  fprintf(stderr, "no screenshot %s: %s\n", name.c_str(), said.c_str());
  return {};
}

int WindowRun::StopShell() {
  if (shell_adopted_)
    return EndAdopted(&shell_pid_, 60s, &shell_adopted_);
  return End(&shell_pid_, 60s);
}

int WindowRun::WaitForShellExit(std::chrono::milliseconds limit) {
  if (shell_pid_ <= 0 || shell_adopted_)
    return -1;
  int status = 0;
  pid_t done = 0;
  WaitUntil(
      [&] {
        done = waitpid(shell_pid_, &status, WNOHANG);
        return done != 0;
      },
      limit.count());
  if (done != shell_pid_)
    return -1;
  shell_pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void WindowRun::AdoptShell(pid_t pid) {
  shell_pid_ = pid;
  shell_adopted_ = true;
  main_window_ = 0;
}

std::vector<pid_t> WindowRun::RunProcesses() const {
  std::vector<pid_t> out;
  if (!display_)
    return out;
  // Whatever the run started, and what those started in turn (the web
  // processes, the bus daemons, the registry the accessibility bus
  // activates, whoever ends up their parent), carries the run's runtime
  // folder in its environment.
  const std::string mark = "XDG_RUNTIME_DIR=" + root() + "/runtime";
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() ||
        name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    const pid_t pid = std::atoi(name.c_str());
    if (pid == getpid() || !ProcessRuns(pid))
      continue;
    const std::string environment = ReadFile(it->path() / "environ");
    for (size_t at = 0; at < environment.size();) {
      const size_t next = environment.find('\0', at);
      const size_t stop = next == std::string::npos ? environment.size() : next;
      if (environment.compare(at, stop - at, mark) == 0) {
        out.push_back(pid);
        break;
      }
      at = stop + 1;
    }
  }
  return out;
}

bool WindowRun::RestartStandin(std::string* error) {
  if (standin_argv_.empty() || port_ == 0) {
    *error = "no stand-in was started";
    return false;
  }
  // Its long connection would come up on another port than the settings
  // name.
  if (lc_control_port_ != 0) {
    *error = "a stand-in with its long connection is not restarted";
    return false;
  }
  End(&standin_pid_, 5s);
  fs::remove(standin_dir_ + "/port");
  std::vector<std::string> argv = standin_argv_;
  argv.insert(argv.end(), {"--port", std::to_string(port_)});
  standin_pid_ = Spawn(argv, standin_dir_ + "/standin.out");
  const bool listening = WaitUntil(
      [&] {
        return standin_pid_ <= 0 || !ProcessRuns(standin_pid_) ||
               !ReadFile(standin_dir_ + "/port").empty();
      },
      10000);
  if (!listening ||
      std::atoi(ReadFile(standin_dir_ + "/port").c_str()) != port_) {
    *error = "the stand-in did not listen again: " +
             ReadFile(standin_dir_ + "/standin.out");
    return false;
  }
  return true;
}

void WindowRun::EndAll() {
  StopShell();
  End(&standin_pid_, 5s);
  // The launcher ends its bus daemon, and the registry goes with that bus.
  if (a11y_bus_ != nullptr) {
    dbus_connection_close(a11y_bus_);
    dbus_connection_unref(a11y_bus_);
    a11y_bus_ = nullptr;
  }
  End(&launcher_pid_, 5s);
  End(&session_bus_pid_, 5s);
  display_.reset();
}

}  // namespace chat_window
