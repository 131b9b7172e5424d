#include "text_marker/automation_suite.h"

#include <atspi/atspi.h>

#include <deque>
#include <memory>

#include "log/shell_log.h"
#include "util/ui_automation.h"

namespace tavelin::text_marker {

namespace {

constexpr char kLogFile[] = "text_marker/automation_suite";
constexpr int kFocusSearchDepth = 12;
constexpr int kFocusSearchNodes = 2000;
constexpr int kPointDepth = 12;

void Log(uint16_t level, const std::string& message) {
  log::shell_log(level, kLogFile, message);
}

struct ThreadInstance {
  bool tried = false;
  std::unique_ptr<util::UiAutomation> automation;
};
thread_local ThreadInstance t_instance;

// Owns one reference of an accessibility object.
struct Ref {
  AtspiAccessible* p = nullptr;
  Ref() = default;
  explicit Ref(AtspiAccessible* a) : p(a) {}
  Ref(Ref&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      reset();
      p = std::exchange(o.p, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (p)
      g_object_unref(p);
    p = nullptr;
  }
  Ref share() const {
    return Ref(p ? static_cast<AtspiAccessible*>(g_object_ref(p)) : nullptr);
  }
  explicit operator bool() const { return p != nullptr; }
};

// The time one reading may take, checked before each call to the
// application.
class Budget {
 public:
  Budget()
      : end_(std::chrono::steady_clock::now() + kAutomationReadingBudget) {}
  bool spent() {
    if (!spent_ && std::chrono::steady_clock::now() >= end_) {
      spent_ = true;
      Log(log::kWarn, "automation reading budget spent");
    }
    return spent_;
  }

 private:
  std::chrono::steady_clock::time_point end_;
  bool spent_ = false;
};

std::string Take(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

void Drop(GError*& error) {
  if (error)
    g_error_free(error);
  error = nullptr;
}

bool HasState(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set)
    return false;
  const bool has = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return has;
}

AtspiRole RoleOf(AtspiAccessible* a) {
  GError* error = nullptr;
  AtspiRole role = atspi_accessible_get_role(a, &error);
  Drop(error);
  return role;
}

bool IsDocument(AtspiRole role) {
  return role == ATSPI_ROLE_DOCUMENT_WEB || role == ATSPI_ROLE_DOCUMENT_FRAME;
}

std::string NameOf(AtspiAccessible* a) {
  GError* error = nullptr;
  std::string name = Take(atspi_accessible_get_name(a, &error));
  Drop(error);
  return name;
}

// The frame of the application with that process id: its active frame, or
// its first one.
Ref FrameOf(uint32_t pid, Budget& budget) {
  Ref desktop(atspi_get_desktop(0));
  if (!desktop)
    return {};
  GError* error = nullptr;
  const int apps = atspi_accessible_get_child_count(desktop.p, &error);
  Drop(error);
  for (int i = 0; i < apps && !budget.spent(); ++i) {
    Ref app(atspi_accessible_get_child_at_index(desktop.p, i, &error));
    Drop(error);
    if (!app)
      continue;
    const guint app_pid = atspi_accessible_get_process_id(app.p, &error);
    Drop(error);
    if (app_pid != pid)
      continue;
    Ref first;
    const int frames = atspi_accessible_get_child_count(app.p, &error);
    Drop(error);
    for (int f = 0; f < frames && !budget.spent(); ++f) {
      Ref frame(atspi_accessible_get_child_at_index(app.p, f, &error));
      Drop(error);
      if (!frame)
        continue;
      if (HasState(frame.p, ATSPI_STATE_ACTIVE))
        return frame;
      if (!first)
        first = std::move(frame);
    }
    return first;
  }
  return {};
}

// The deepest element at the point below `frame`.
Ref ElementAt(const Ref& frame, int32_t x, int32_t y, Budget& budget) {
  Ref current = frame.share();
  for (int depth = 0; depth < kPointDepth && !budget.spent(); ++depth) {
    AtspiComponent* component = atspi_accessible_get_component_iface(current.p);
    if (!component)
      break;
    GError* error = nullptr;
    Ref child(atspi_component_get_accessible_at_point(
        component, x, y, ATSPI_COORD_TYPE_SCREEN, &error));
    g_object_unref(component);
    Drop(error);
    if (!child || child.p == current.p)
      break;
    current = std::move(child);
  }
  return current;
}

// The documents from the element up, innermost first.
std::vector<Ref> DocumentChain(const Ref& element, Budget& budget) {
  std::vector<Ref> chain;
  Ref current = element.share();
  for (int depth = 0; current && depth < 64 && !budget.spent(); ++depth) {
    if (IsDocument(RoleOf(current.p)))
      chain.push_back(current.share());
    GError* error = nullptr;
    Ref parent(atspi_accessible_get_parent(current.p, &error));
    Drop(error);
    current = std::move(parent);
  }
  return chain;
}

std::string DocumentUrl(AtspiAccessible* document) {
  AtspiDocument* iface = atspi_accessible_get_document_iface(document);
  if (!iface)
    return {};
  std::string url;
  for (const char* name : {"DocURL", "URI"}) {
    GError* error = nullptr;
    url = Take(atspi_document_get_document_attribute_value(
        iface, const_cast<gchar*>(name), &error));
    if (error)
      Log(log::kWarn, std::string("property error: ") + error->message);
    Drop(error);
    if (!url.empty())
      break;
  }
  g_object_unref(iface);
  return url;
}

std::string IdOf(AtspiAccessible* a) {
  GError* error = nullptr;
  std::string id = Take(atspi_accessible_get_accessible_id(a, &error));
  Drop(error);
  if (!id.empty())
    return id;
  GHashTable* attributes = atspi_accessible_get_attributes(a, &error);
  Drop(error);
  if (attributes) {
    if (const auto* value =
            static_cast<const char*>(g_hash_table_lookup(attributes, "id")))
      id = value;
    g_hash_table_unref(attributes);
  }
  return id;
}

Ref FindById(const Ref& root,
             const std::string& target,
             int max_depth,
             Budget& budget) {
  std::deque<std::pair<Ref, int>> queue;
  queue.emplace_back(root.share(), 0);
  int visited = 0;
  while (!queue.empty() && !budget.spent() && visited < kFocusSearchNodes) {
    auto [element, depth] = std::move(queue.front());
    queue.pop_front();
    if (depth > max_depth)
      return {};
    GError* error = nullptr;
    const int n = atspi_accessible_get_child_count(element.p, &error);
    Drop(error);
    for (int i = 0; i < n && !budget.spent(); ++i, ++visited) {
      Ref child(atspi_accessible_get_child_at_index(element.p, i, &error));
      Drop(error);
      if (!child)
        break;
      if (IdOf(child.p) == target)
        return child;
      queue.emplace_back(std::move(child), depth + 1);
    }
  }
  return {};
}

bool PluginEnabled(const Ref& document, Budget& budget) {
  Ref group = FindById(document, kPluginGroupId, 2, budget);
  if (!group) {
    Log(log::kInfo, "plugin folder not found");
    return false;
  }
  Log(log::kInfo, "picker plugin group exist");
  Ref marker = FindById(group, kPluginId, 1, budget);
  if (!marker) {
    Log(log::kInfo, "picker plugin not found");
    Log(log::kInfo, "plugin folder not found");
    return false;
  }
  Log(log::kInfo, "picker plugin exist");
  GError* error = nullptr;
  const std::string description =
      Take(atspi_accessible_get_description(marker.p, &error));
  Drop(error);
  Log(log::kInfo, "picker plugin description: " + description);
  if (description == kPluginEnabled)
    return true;
  Log(log::kInfo, "plugin folder not found");
  return false;
}

// A bounded search of the frame for the element with the focus.
Ref FocusedElement(const Ref& frame, Budget& budget) {
  std::deque<std::pair<Ref, int>> queue;
  queue.emplace_back(frame.share(), 0);
  int visited = 0;
  while (!queue.empty() && visited < kFocusSearchNodes && !budget.spent()) {
    auto [element, depth] = std::move(queue.front());
    queue.pop_front();
    ++visited;
    if (HasState(element.p, ATSPI_STATE_FOCUSED))
      return std::move(element);
    if (depth >= kFocusSearchDepth)
      continue;
    GError* error = nullptr;
    const int n = atspi_accessible_get_child_count(element.p, &error);
    Drop(error);
    for (int i = 0;
         i < n && visited + static_cast<int>(queue.size()) < kFocusSearchNodes;
         ++i) {
      Ref child(atspi_accessible_get_child_at_index(element.p, i, &error));
      Drop(error);
      if (child)
        queue.emplace_back(std::move(child), depth + 1);
    }
  }
  return {};
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsSpace(text[begin]))
    ++begin;
  while (end > begin && IsSpace(text[end - 1]))
    --end;
  return text.substr(begin, end - begin);
}

// Appends the selection of a text element to the answer.
void ReadTextSelection(AtspiText* text,
                       AutomationSelection* out,
                       Budget& budget) {
  GError* error = nullptr;
  const int n = atspi_text_get_n_selections(text, &error);
  if (error) {
    Log(log::kWarn, std::string("Failed to get selection: ") + error->message);
    Drop(error);
    return;
  }
  std::string buffer;
  std::vector<records::Rect> rects;
  for (int i = 0;
       i < n && !budget.spent() && buffer.size() < kMaxAutomationTextBytes;
       ++i) {
    AtspiRange* range = atspi_text_get_selection(text, i, &error);
    if (!range || error) {
      Log(log::kWarn, std::string("Error getting pattern text: ") +
                          (error ? error->message : "no range"));
      Drop(error);
      g_free(range);
      return;
    }
    const int start = range->start_offset, end = range->end_offset;
    g_free(range);
    // Only what the answer can keep is asked for: a selection of a whole
    // book need not cross the bus.
    const int chars = static_cast<int>(kMaxAutomationTextBytes);
    std::string part = Take(atspi_text_get_text(
        text, start, end - start > chars ? start + chars : end, &error));
    if (error) {
      Log(log::kWarn,
          std::string("Error getting pattern text: ") + error->message);
      Drop(error);
      return;
    }
    if (part.empty())
      continue;
    buffer += part;
    if (budget.spent())
      break;
    AtspiRect* r = atspi_text_get_range_extents(
        text, start, end, ATSPI_COORD_TYPE_SCREEN, &error);
    if (error) {
      Log(log::kWarn,
          std::string("Error getting bounding rectangles: ") + error->message);
      Drop(error);
    } else if (r) {
      if (r->width > 0 && r->height > 0)
        rects.push_back(records::Rect{
            static_cast<double>(r->x), static_cast<double>(r->y),
            static_cast<double>(r->width), static_cast<double>(r->height)});
    }
    g_free(r);
  }
  out->text += Trim(buffer);
  out->text = cut_utf8(std::move(out->text), kMaxAutomationTextBytes);
  out->rects.insert(out->rects.end(), rects.begin(), rects.end());
}

}  // namespace

std::string url_for_log(const std::string& url) {
  const size_t cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

std::string cut_utf8(std::string text, size_t max) {
  if (text.size() <= max)
    return text;
  size_t end = max;
  // Back to the first byte of a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  text.resize(end);
  return text;
}

ShellResult<void> ensure_automation() {
  if (t_instance.tried)
    return {};
  t_instance.tried = true;
  ShellResult<std::unique_ptr<util::UiAutomation>> created =
      util::create_ui_automation();
  if (!created)
    return created.error();
  // Every call waits at most 800 ms, also during an application's first
  // seconds (the library's default waits without bound then).
  atspi_set_timeout(kAutomationCallTimeoutMs, -1);
  t_instance.automation = std::move(created).value();
  return {};
}

void init_automation() {
  (void)ensure_automation();
}

ShellResult<AutomationSelection> get_selection_by_automation(int32_t x,
                                                             int32_t y,
                                                             bool check_plugin,
                                                             uint32_t pid) {
  if (ShellResult<void> ready = ensure_automation(); !ready)
    return ready.error();
  return get_selection_from_position(x, y, check_plugin, pid);
}

ShellResult<AutomationSelection> get_selection_from_position(int32_t x,
                                                             int32_t y,
                                                             bool check_plugin,
                                                             uint32_t pid) {
  Log(log::kInfo, "get_selection_from_position: (" + std::to_string(x) + ", " +
                      std::to_string(y) +
                      "), check_plugin: " + (check_plugin ? "true" : "false"));
  if (!t_instance.automation)
    return ShellError::OperationFailed("UIAutomation not initialized");
  AutomationSelection out;
  Budget budget;
  Ref frame = FrameOf(pid, budget);
  if (!frame)
    return out;
  Ref element = ElementAt(frame, x, y, budget);
  std::vector<Ref> chain =
      element ? DocumentChain(element, budget) : std::vector<Ref>{};
  std::string url;
  if (chain.empty()) {
    Log(log::kInfo, "doc_element is empty");
  } else {
    url = DocumentUrl(chain.back().p);
    Log(log::kInfo, "get url: " + url_for_log(url));
    Log(log::kInfo, "root document name: " + NameOf(chain.back().p));
  }
  if (url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0)
    out.url = url;
  if (check_plugin) {
    Log(log::kInfo, "get doc elements: " + std::to_string(chain.size()));
    if (!chain.empty() && PluginEnabled(chain.back(), budget)) {
      out.plugin_enabled = true;
      return out;
    }
  }
  Ref focused = FocusedElement(frame, budget);
  if (focused) {
    if (AtspiText* text = atspi_accessible_get_text_iface(focused.p)) {
      ReadTextSelection(text, &out, budget);
      g_object_unref(text);
      Log(log::kInfo, "using focused element, url: " + url_for_log(url));
      return out;
    }
    Log(log::kInfo,
        "Failed to get text pattern with focused element: no text interface");
  }
  if (!chain.empty() && !budget.spent()) {
    Log(log::kInfo, "doc name: " + NameOf(chain.front().p));
    if (AtspiText* text = atspi_accessible_get_text_iface(chain.front().p)) {
      ReadTextSelection(text, &out, budget);
      g_object_unref(text);
    } else {
      Log(log::kWarn, "Error getting position text pattern: no text interface");
    }
  }
  return out;
}

}  // namespace tavelin::text_marker
