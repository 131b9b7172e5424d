// The system clipboard as both clipboard plugins use it: offers of text,
// raw MIME contents and images, and asynchronous reads answered on the
// main thread. Internal to webshell/plugins; main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "webshell/plugins/image.h"

namespace webshell::plugins::clipboard {

// What one write offers: any of text (under every text target), contents
// of other MIME types as they are, and an image (under every image target).
struct Offer {
  std::optional<std::string> text;
  std::vector<std::pair<std::string, std::string>> raw;  // {mime, bytes}
  std::shared_ptr<const Image> image;
};

// Takes the clipboard with `offer`; an empty offer leaves it empty. false
// when the clipboard could not be taken.
bool Write(Offer offer);

// Empties the clipboard, whoever holds it.
bool Clear();

// The MIME types (target names) the clipboard offers now.
void ReadTargets(std::function<void(std::vector<std::string>)> done);
// The text, nullopt when there is none.
void ReadText(std::function<void(std::optional<std::string>)> done);
// The contents of the first of `mimes` that is offered; nullopt when none.
// UTF-16 text with a byte-order mark (as some programs put HTML) is
// answered as UTF-8.
void ReadRaw(std::vector<std::string> mimes,
             std::function<void(std::optional<std::string>)> done);
// The image, null when there is none (or it is too large).
void ReadImage(std::function<void(std::shared_ptr<Image>)> done);

// Target tests over a list ReadTargets answered.
bool HasText(const std::vector<std::string>& targets);
bool HasImage(const std::vector<std::string>& targets);
bool HasAny(const std::vector<std::string>& targets,
            std::initializer_list<const char*> mimes);

// The MIME types of rich text, most common first.
inline const std::vector<std::string>& RtfTypes() {
  static const std::vector<std::string> kTypes = {"text/rtf",
                                                  "application/rtf"};
  return kTypes;
}

// Encoded image bytes (PNG, JPEG, ...) to RGBA; null with `error` set when
// they are no image or decode larger than the limit.
std::shared_ptr<Image> DecodeImage(const std::string& bytes,
                                   std::string* error);
// RGBA to PNG bytes; empty on failure.
std::string EncodePng(const Image& image);

// text/uri-list: lines, "#" comments skipped, CR LF or LF.
std::vector<std::string> ParseUriList(const std::string& text);
std::string MakeUriList(const std::vector<std::string>& uris);

// Calls `changed` each time the clipboard's owner changes, until the
// returned handle is destroyed.
class ChangeWatch {
 public:
  explicit ChangeWatch(std::function<void()> changed);
  ~ChangeWatch();
  ChangeWatch(const ChangeWatch&) = delete;
  ChangeWatch& operator=(const ChangeWatch&) = delete;

 private:
  std::function<void()> changed_;
  unsigned long handler_ = 0;
};

}  // namespace webshell::plugins::clipboard
