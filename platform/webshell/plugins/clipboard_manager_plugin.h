// The plain clipboard plugin: "plugin:clipboard-manager|<command>".
//   write_text {text, label?}     read_text -> string
//   write_html {html, altText?}   (altText is offered as plain text)
//   clear
//   read_image -> image id        write_image {image: id | encoded bytes}
// Images read are handed to the page as image resources of the core image
// commands ("plugin:image|rgba", "|size", "plugin:resources|close"), owned
// by the reading web view. write_image takes such an id or the bytes of an
// encoded image; a file path is refused, since reading files is the file
// system's commands' business, under their scopes.
#pragma once

#include <memory>

namespace webshell {

class App;
namespace plugins {
class ResourceTable;
}  // namespace plugins

// `resources`: the table RegisterCorePlugins answers, which its image
// commands read and "plugin:resources|close" closes. Null: the image
// commands answer that images are not available.
void RegisterClipboardManagerPlugin(
    App& app,
    std::shared_ptr<plugins::ResourceTable> resources);

}  // namespace webshell
