// The menus pages build, and their toolkit form. Internal to
// webshell/plugins.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace webshell {
class App;
namespace plugins {

enum class MenuKind { kMenu, kSubmenu, kItem, kCheck, kSeparator };

struct MenuNode {
  uint32_t rid = 0;
  MenuKind kind = MenuKind::kItem;
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::optional<uint32_t> handler;
  std::string owner;  // web view label
  // The document load of `owner` that made the node (Invocation::page_load):
  // the handler's number means nothing in a later document of the web view,
  // which may still find the node by its label.
  uint64_t owner_load = 0;
  std::vector<std::shared_ptr<MenuNode>> children;

  bool IsContainer() const {
    return kind == MenuKind::kMenu || kind == MenuKind::kSubmenu;
  }
};

// A new toolkit menu holding `menu`'s items as they are now (a snapshot:
// later changes to the model need a new one). Choosing an item updates a
// check item's state and calls its page handler with the item's id.
// Returns a floating reference.
GtkWidget* BuildGtkMenu(App* app, const MenuNode& menu);

}  // namespace plugins
}  // namespace webshell
