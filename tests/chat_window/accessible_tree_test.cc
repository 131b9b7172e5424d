// The harness's reading of an accessible tree (ReadBusTree), against
// objects a thread of the test shows on a bus of the test's own: whether a
// question left unanswered is told from an object with nothing under it.
#include <atspi/atspi.h>
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "tests/peers/dbus/private_bus_for_test.h"
#include "window_harness.h"

namespace chat_window {
namespace {

constexpr char kAccessible[] = "org.a11y.atspi.Accessible";
constexpr char kRoot[] = "/org/a11y/atspi/accessible/root";

// One object the test shows, by its path.
struct ShownObject {
  AtspiRole role;
  std::string name;
  std::vector<std::string> children;  // their paths
};

// How the showing process treats a question.
enum class Treatment {
  kAnswer,
  kIgnore,   // received and never answered, as a process stuck elsewhere
  kUnknown,  // the object is gone
};

// A connection of its own on the bus, answering the accessible interface
// for `objects` from a thread of its own.
class ShownTree {
 public:
  ShownTree(const std::string& address,
            std::map<std::string, ShownObject> objects,
            std::map<std::string, Treatment> treatments)
      : objects_(std::move(objects)), treatments_(std::move(treatments)) {
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (connection_ && !dbus_bus_register(connection_, &error)) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
      connection_ = nullptr;
    }
    dbus_error_free(&error);
    if (!connection_)
      return;
    name_ = dbus_bus_get_unique_name(connection_);
    static const DBusObjectPathVTable kTable = [] {
      DBusObjectPathVTable table{};
      table.message_function = &ShownTree::Handle;
      return table;
    }();
    dbus_connection_register_fallback(connection_, "/", &kTable, this);
    thread_ = std::thread([this] {
      while (!stop_ && dbus_connection_read_write_dispatch(connection_, 20)) {
      }
    });
  }
  ~ShownTree() {
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    if (connection_) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
    }
  }

  bool ok() const { return connection_ != nullptr; }
  const std::string& name() const { return name_; }
  // Questions the thread received and left unanswered.
  int ignored() const { return ignored_; }

 private:
  static DBusHandlerResult Handle(DBusConnection* connection,
                                  DBusMessage* message,
                                  void* data) {
    auto* self = static_cast<ShownTree*>(data);
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_METHOD_CALL)
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    const std::string path = dbus_message_get_path(message);
    const std::string method = dbus_message_get_member(message);
    // By the path and method, or by the path for every method ("*").
    auto treated = self->treatments_.find(path + " " + method);
    if (treated == self->treatments_.end())
      treated = self->treatments_.find(path + " *");
    const Treatment treatment = treated == self->treatments_.end()
                                    ? Treatment::kAnswer
                                    : treated->second;
    const auto object = self->objects_.find(path);
    if (treatment == Treatment::kIgnore) {
      ++self->ignored_;
      return DBUS_HANDLER_RESULT_HANDLED;
    }
    DBusMessage* reply = nullptr;
    if (treatment == Treatment::kUnknown || object == self->objects_.end()) {
      reply = dbus_message_new_error(message, DBUS_ERROR_UNKNOWN_OBJECT,
                                     path.c_str());
    } else {
      reply = dbus_message_new_method_return(message);
      self->Fill(method, object->second, reply);
    }
    dbus_connection_send(connection, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  void Fill(const std::string& method,
            const ShownObject& object,
            DBusMessage* reply) {
    DBusMessageIter out, inner, entry, value;
    dbus_message_iter_init_append(reply, &out);
    if (method == "GetRole") {
      dbus_uint32_t role = object.role;
      dbus_message_iter_append_basic(&out, DBUS_TYPE_UINT32, &role);
    } else if (method == "GetAll") {
      dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "{sv}", &inner);
      const char* key = "Name";
      const char* name = object.name.c_str();
      dbus_message_iter_open_container(&inner, DBUS_TYPE_DICT_ENTRY, nullptr,
                                       &entry);
      dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &value);
      dbus_message_iter_append_basic(&value, DBUS_TYPE_STRING, &name);
      dbus_message_iter_close_container(&entry, &value);
      dbus_message_iter_close_container(&inner, &entry);
      key = "ChildCount";
      dbus_int32_t count = static_cast<dbus_int32_t>(object.children.size());
      dbus_message_iter_open_container(&inner, DBUS_TYPE_DICT_ENTRY, nullptr,
                                       &entry);
      dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "i", &value);
      dbus_message_iter_append_basic(&value, DBUS_TYPE_INT32, &count);
      dbus_message_iter_close_container(&entry, &value);
      dbus_message_iter_close_container(&inner, &entry);
      dbus_message_iter_close_container(&out, &inner);
    } else if (method == "GetState") {
      dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "u", &inner);
      for (dbus_uint32_t word : {1u << ATSPI_STATE_ENABLED, 0u})
        dbus_message_iter_append_basic(&inner, DBUS_TYPE_UINT32, &word);
      dbus_message_iter_close_container(&out, &inner);
    } else if (method == "GetInterfaces") {
      dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "s", &inner);
      const char* accessible = kAccessible;
      dbus_message_iter_append_basic(&inner, DBUS_TYPE_STRING, &accessible);
      dbus_message_iter_close_container(&out, &inner);
    } else if (method == "GetChildren") {
      dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "(so)", &inner);
      for (const std::string& child : object.children) {
        const char* bus = name_.c_str();
        const char* path = child.c_str();
        dbus_message_iter_open_container(&inner, DBUS_TYPE_STRUCT, nullptr,
                                         &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &bus);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_OBJECT_PATH, &path);
        dbus_message_iter_close_container(&inner, &entry);
      }
      dbus_message_iter_close_container(&out, &inner);
    }
  }

  const std::map<std::string, ShownObject> objects_;
  const std::map<std::string, Treatment> treatments_;
  DBusConnection* connection_ = nullptr;
  std::string name_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> ignored_{0};
};

// A window of an application: a frame holding a button and a label.
std::map<std::string, ShownObject> Window() {
  return {
      {kRoot, {ATSPI_ROLE_APPLICATION, "tavelin", {"/o/frame"}}},
      {"/o/frame",
       {ATSPI_ROLE_FRAME, "Chat", {"/o/frame/call", "/o/frame/label"}}},
      {"/o/frame/call", {ATSPI_ROLE_PUSH_BUTTON, "Call", {}}},
      {"/o/frame/label", {ATSPI_ROLE_LABEL, "Signed in", {}}},
  };
}

TEST(AccessibleTreeTest, ReadsWhatIsAnsweredAndNeverTakesSilenceForNoChildren) {
  tavelin::test::PrivateBusForTest bus;
  ASSERT_TRUE(bus.ok());
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* reader =
      dbus_connection_open_private(bus.address().c_str(), &error);
  ASSERT_NE(reader, nullptr) << error.message;
  ASSERT_TRUE(dbus_bus_register(reader, &error)) << error.message;

  // Answered questions get a bound far beyond any load; the ones never
  // answered wait out a short one, which is all that they check.
  const int answered_ms =
      static_cast<int>(base::threading::test::ScaledForBuild(30000));
  constexpr int kSilentMs = 300;
  struct Case {
    const char* what;
    std::map<std::string, Treatment> treatments;
    int timeout_ms;
    // The tree as Describe prints it, or nothing read.
    const char* tree;
    const char* trouble;  // in the trouble said when nothing is read
  } cases[] = {
      {"every question answered",
       {},
       answered_ms,
       "[application] tavelin\n  [frame] Chat\n    [push button] Call\n"
       "    [label] Signed in\n",
       ""},
      {"an object gone while read is left out",
       {{"/o/frame/label *", Treatment::kUnknown}},
       answered_ms,
       "[application] tavelin\n  [frame] Chat\n    [push button] Call\n"
       "    [] \n",
       ""},
      {"a root that is gone gives no tree",
       {{std::string(kRoot) + " *", Treatment::kUnknown}},
       answered_ms,
       nullptr,
       "gave no role"},
      {"the root's role unanswered",
       {{std::string(kRoot) + " GetRole", Treatment::kIgnore}},
       kSilentMs,
       nullptr,
       "GetRole on"},
      {"the children of the frame unanswered",
       {{"/o/frame GetChildren", Treatment::kIgnore}},
       kSilentMs,
       nullptr,
       "GetChildren on"},
      {"a leaf's properties unanswered",
       {{"/o/frame/call GetAll", Treatment::kIgnore}},
       kSilentMs,
       nullptr,
       DBUS_ERROR_NO_REPLY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShownTree shown(bus.address(), Window(), c.treatments);
    ASSERT_TRUE(shown.ok());
    std::map<std::string, std::vector<std::string>> interfaces;
    std::string trouble;
    const std::optional<AccessibleNode> tree = ReadBusTree(
        reader, shown.name(), kRoot, c.timeout_ms, &interfaces, &trouble);
    if (c.tree) {
      ASSERT_TRUE(tree) << trouble;
      EXPECT_EQ(Describe(*tree), c.tree);
    } else {
      EXPECT_FALSE(tree) << Describe(*tree);
      EXPECT_NE(trouble.find(c.trouble), std::string::npos) << trouble;
    }
    // Nothing of the bus's own is left for the next case to read.
    while (dbus_connection_dispatch(reader) == DBUS_DISPATCH_DATA_REMAINS) {
    }
  }
  dbus_connection_close(reader);
  dbus_connection_unref(reader);
  dbus_error_free(&error);
}

// A suite whose run did not come up (no X server) still reports the
// shell's output, which is then none.
TEST(WindowRunReportTest, ARunThatNeverCameUpHasNoOutput) {
  WindowRun run;
  EXPECT_EQ(run.root(), "");
  EXPECT_EQ(run.Output(), "");
  EXPECT_FALSE(run.ReadTree());
}

}  // namespace
}  // namespace chat_window
