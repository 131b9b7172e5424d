/*
 * Shows a tray icon by exporting a StatusNotifierItem object on the session bus and announcing it
 * to the watcher. Create connects, exports the object and then registers it, giving up at the
 * first step that fails. From then on the bus drives the code: property reads are answered from
 * the stored options, and method calls become clicks for the handler. A tooltip change updates
 * those options and signals that the property should be read again.
 */
#include "webshell/plugins/status_icon.h"

#include <gio/gio.h>

#include <utility>

namespace webshell {
namespace {

constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description, so OnMethod can rely on the argument types
// declared here. Each property's type must agree with the variant that Property builds for it.
constexpr char kIntrospection[] = R"xml(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

}  // namespace

// Its raw address is the user data of the exported object, so it must stay at one place in memory
// for as long as it is registered.
struct StatusIcon::Impl {
  GDBusConnection* connection = nullptr;
  guint registration = 0;
  StatusIconOptions options;
  ClickHandler on_click;

  // Also runs for a half-built item when Create fails, hence the checks. Unregistering needs the
  // connection, so the reference is dropped last.
  ~Impl() {
    if (registration)
      g_dbus_connection_unregister_object(connection, registration);
    if (connection)
      g_object_unref(connection);
  }

  // The picture as the protocol carries it: ARGB32 in network byte order.
  GVariant* Pixmaps() const {
    // Yields an array with one picture, or an empty array when there is none or its size does not
    // fit.
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
    // Widened before multiplying, so the product is computed as size_t. A 2x2 picture has 4 pixels
    // and must come with exactly 16 bytes.
    const size_t pixels = static_cast<size_t>(options.width) * options.height;
    if (pixels > 0 && options.rgba.size() == pixels * 4) {
      std::vector<uint8_t> argb(pixels * 4);
      for (size_t i = 0; i < pixels; ++i) {
        // Moves alpha to the front: RGBA 10, 20, 30, 255 becomes 255, 10, 20, 30. Writing single
        // bytes gives the same order on any host.
        argb[i * 4] = options.rgba[i * 4 + 3];
        argb[i * 4 + 1] = options.rgba[i * 4];
        argb[i * 4 + 2] = options.rgba[i * 4 + 1];
        argb[i * 4 + 3] = options.rgba[i * 4 + 2];
      }
      // The bytes are copied into the variant, so `argb` may go out of scope. The "@ay" below
      // takes over the new variant's floating reference.
      GVariant* bytes = g_variant_new_fixed_array(
          G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(uint8_t));
      g_variant_builder_add(&list, "(ii@ay)",
                            static_cast<gint32>(options.width),
                            static_cast<gint32>(options.height), bytes);
    }
    return g_variant_builder_end(&list);
  }

  // Returns a new floating variant, or null for a name it does not know.
  GVariant* Property(const char* name) const {
    const std::string property = name;
    if (property == "Category")
      return g_variant_new_string("ApplicationStatus");
    if (property == "Id")
      return g_variant_new_string(options.id.c_str());
    if (property == "Title")
      return g_variant_new_string(options.title.c_str());
    if (property == "Status")
      return g_variant_new_string("Active");
    if (property == "WindowId")
      return g_variant_new_int32(0);
    if (property == "IconPixmap")
      return Pixmaps();
    // The tooltip text goes into the third field; the icon name, pictures and last field stay
    // empty. g_variant_new consumes the builder, so it needs no clearing.
    if (property == "ToolTip") {
      GVariantBuilder none;
      g_variant_builder_init(&none, G_VARIANT_TYPE("a(iiay)"));
      return g_variant_new("(sa(iiay)ss)", "", &none, options.tooltip.c_str(),
                           "");
    }
    if (property == "ItemIsMenu")
      return g_variant_new_boolean(FALSE);
    // The type is an object path, which cannot be an empty string as the icon names below are.
    if (property == "Menu")
      return g_variant_new_object_path("/NO_DBUSMENU");
    if (property == "IconName" || property == "OverlayIconName" ||
        property == "AttentionIconName")
      return g_variant_new_string("");
    return nullptr;
  }

  static void OnMethod(GDBusConnection*,
                       const gchar*,
                       const gchar*,
                       const gchar*,
                       const gchar* method,
                       GVariant* parameters,
                       GDBusMethodInvocation* invocation,
                       gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const std::string name = method;
    // Handled first because its arguments are an integer and a string, which the "(ii)" below
    // would not fit.
    if (name == "Scroll") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
      return;
    }
    gint32 x = 0;
    gint32 y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    // Answers before running the handler, so the caller does not wait for it. The invocation is
    // used up by this call.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // Stands for "Activate", the one declared method not named in the branches below.
    StatusIconClick click = StatusIconClick::kActivate;
    if (name == "ContextMenu")
      click = StatusIconClick::kContextMenu;
    else if (name == "SecondaryActivate")
      click = StatusIconClick::kSecondaryActivate;
    if (self->on_click)
      self->on_click(click, x, y);
  }

  static GVariant* OnGetProperty(GDBusConnection*,
                                 const gchar*,
                                 const gchar*,
                                 const gchar*,
                                 const gchar* property,
                                 GError** error,
                                 gpointer data) {
    GVariant* value = static_cast<Impl*>(data)->Property(property);
    if (!value) {
      // GDBus expects the error to be set whenever a getter returns null.
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY,
                  "no property %s", property);
    }
    return value;
  }
};

StatusIcon::StatusIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusIcon::~StatusIcon() = default;

std::unique_ptr<StatusIcon> StatusIcon::Create(const StatusIconOptions& options,
                                               ClickHandler on_click,
                                               std::string* error,
                                               int timeout_ms) {
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->on_click = std::move(on_click);
  GError* gerror = nullptr;
  impl->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &gerror);
  // Sees `gerror` by reference, so it adds the message of whichever step failed last, then frees
  // it. `error` must not be null.
  auto fail = [&](const std::string& what) {
    *error = what + (gerror ? std::string(": ") + gerror->message : "");
    g_clear_error(&gerror);
    return nullptr;
  };
  if (!impl->connection)
    return fail("no session bus");

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &gerror);
  if (!node)
    return fail("bad item description");
  // The null entry is the property setter; every property is declared read-only.
  static const GDBusInterfaceVTable vtable = {
      &Impl::OnMethod, &Impl::OnGetProperty, nullptr, {nullptr}};
  // Moving the unique_ptr into the StatusIcon later does not move the Impl, so this pointer stays
  // valid.
  impl->registration = g_dbus_connection_register_object(
      impl->connection, kObjectPath,
      g_dbus_node_info_lookup_interface(node, kItemInterface), &vtable,
      impl.get(), nullptr, &gerror);
  // The registration holds its own reference to the interface description, so the node can go
  // whether or not the export succeeded.
  g_dbus_node_info_unref(node);
  if (!impl->registration)
    return fail("cannot export the status item");

  const char* unique = g_dbus_connection_get_unique_name(impl->connection);
  // Comes after the export, as the item may be queried as soon as the watcher knows of it. The
  // call blocks for up to `timeout_ms`; with no watcher running it fails instead of starting one.
  GVariant* answer = g_dbus_connection_call_sync(
      impl->connection, kWatcherName, kWatcherPath, kWatcherName,
      "RegisterStatusNotifierItem", g_variant_new("(s)", unique ? unique : ""),
      nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &gerror);
  if (!answer)
    return fail("the status-item watcher did not take the item");
  g_variant_unref(answer);
  return std::unique_ptr<StatusIcon>(new StatusIcon(std::move(impl)));
}

void StatusIcon::SetTooltip(const std::string& tooltip) {
  // Stored before the signal goes out, because NewToolTip carries no text and listeners have to
  // read the property to get it.
  impl_->options.tooltip = tooltip;
  // The null destination broadcasts the signal to every listener; a failure to emit is not
  // reported.
  g_dbus_connection_emit_signal(impl_->connection, nullptr, kObjectPath,
                                kItemInterface, "NewToolTip", nullptr, nullptr);
}

}  // namespace webshell
