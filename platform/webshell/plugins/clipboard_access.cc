#include "webshell/plugins/clipboard_access.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <cstring>

#include "webshell/plugins/image_decode.h"

namespace webshell::plugins::clipboard {
namespace {

GtkClipboard* Board() {
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

enum : guint { kInfoText = 1, kInfoImage = 2, kInfoRaw = 100 };

struct Held {
  Offer offer;
  GdkPixbuf* pixbuf = nullptr;
  ~Held() {
    if (pixbuf)
      g_object_unref(pixbuf);
  }
};

void FreePixels(guchar* pixels, gpointer) {
  g_free(pixels);
}

GdkPixbuf* ToPixbuf(const Image& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.rgba.size() != static_cast<size_t>(image.width) * image.height * 4)
    return nullptr;
  auto* copy =
      static_cast<guchar*>(g_memdup2(image.rgba.data(), image.rgba.size()));
  return gdk_pixbuf_new_from_data(copy, GDK_COLORSPACE_RGB, TRUE, 8,
                                  image.width, image.height, image.width * 4,
                                  FreePixels, nullptr);
}

void GetContents(GtkClipboard*,
                 GtkSelectionData* selection,
                 guint info,
                 gpointer data) {
  auto* held = static_cast<Held*>(data);
  if (info == kInfoText && held->offer.text) {
    gtk_selection_data_set_text(selection, held->offer.text->data(),
                                static_cast<gint>(held->offer.text->size()));
  } else if (info == kInfoImage && held->pixbuf) {
    gtk_selection_data_set_pixbuf(selection, held->pixbuf);
  } else if (info >= kInfoRaw && info - kInfoRaw < held->offer.raw.size()) {
    const std::string& bytes = held->offer.raw[info - kInfoRaw].second;
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection),
                           8, reinterpret_cast<const guchar*>(bytes.data()),
                           static_cast<gint>(bytes.size()));
  }
}

void ClearContents(GtkClipboard*, gpointer data) {
  delete static_cast<Held*>(data);
}

template <typename T>
struct Pending {
  std::function<void(T)> done;
};

std::string FromUtf16IfMarked(std::string bytes) {
  if (bytes.size() >= 2 && ((static_cast<unsigned char>(bytes[0]) == 0xff &&
                             static_cast<unsigned char>(bytes[1]) == 0xfe) ||
                            (static_cast<unsigned char>(bytes[0]) == 0xfe &&
                             static_cast<unsigned char>(bytes[1]) == 0xff))) {
    gsize written = 0;
    gchar* utf8 = g_convert(bytes.data(), static_cast<gssize>(bytes.size()),
                            "UTF-8", "UTF-16", nullptr, &written, nullptr);
    if (utf8) {
      std::string out(utf8, written);
      g_free(utf8);
      // The mark itself becomes U+FEFF at the start.
      if (out.rfind("\xEF\xBB\xBF", 0) == 0)
        out.erase(0, 3);
      return out;
    }
  }
  // Some senders count the terminating NUL in the length.
  while (!bytes.empty() && bytes.back() == '\0')
    bytes.pop_back();
  return bytes;
}

}  // namespace

bool Write(Offer offer) {
  if (!offer.text && offer.raw.empty() && !offer.image)
    return Clear();
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  if (offer.text)
    gtk_target_list_add_text_targets(list, kInfoText);
  for (size_t i = 0; i < offer.raw.size(); ++i) {
    gtk_target_list_add(list,
                        gdk_atom_intern(offer.raw[i].first.c_str(), FALSE), 0,
                        kInfoRaw + static_cast<guint>(i));
  }
  auto* held = new Held{std::move(offer)};
  if (held->offer.image) {
    held->pixbuf = ToPixbuf(*held->offer.image);
    if (held->pixbuf)
      gtk_target_list_add_image_targets(list, kInfoImage, TRUE);
  }
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  gtk_target_list_unref(list);
  gboolean ok =
      gtk_clipboard_set_with_data(Board(), targets, static_cast<guint>(count),
                                  GetContents, ClearContents, held);
  gtk_target_table_free(targets, count);
  if (!ok) {
    delete held;
    return false;
  }
  return true;
}

bool Clear() {
  // Taking the clipboard with an offer of nothing, then letting it go,
  // leaves it without an owner whoever held it before.
  static const GtkTargetEntry kNothing[] = {
      {const_cast<gchar*>("application/x-webshell-nothing"), 0, 0}};
  auto* held = new Held{};
  if (!gtk_clipboard_set_with_data(Board(), kNothing, 1, GetContents,
                                   ClearContents, held)) {
    delete held;
    return false;
  }
  gtk_clipboard_clear(Board());
  return true;
}

void ReadTargets(std::function<void(std::vector<std::string>)> done) {
  auto* pending = new Pending<std::vector<std::string>>{std::move(done)};
  gtk_clipboard_request_targets(
      Board(),
      [](GtkClipboard*, GdkAtom* atoms, gint count, gpointer data) {
        std::unique_ptr<Pending<std::vector<std::string>>> p(
            static_cast<Pending<std::vector<std::string>>*>(data));
        std::vector<std::string> names;
        for (gint i = 0; atoms && i < count; ++i) {
          gchar* name = gdk_atom_name(atoms[i]);
          if (name) {
            names.emplace_back(name);
            g_free(name);
          }
        }
        p->done(std::move(names));
      },
      pending);
}

void ReadText(std::function<void(std::optional<std::string>)> done) {
  auto* pending = new Pending<std::optional<std::string>>{std::move(done)};
  gtk_clipboard_request_text(
      Board(),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        std::unique_ptr<Pending<std::optional<std::string>>> p(
            static_cast<Pending<std::optional<std::string>>*>(data));
        p->done(text ? std::optional<std::string>(text) : std::nullopt);
      },
      pending);
}

void ReadRaw(std::vector<std::string> mimes,
             std::function<void(std::optional<std::string>)> done) {
  ReadTargets([mimes = std::move(mimes), done = std::move(done)](
                  std::vector<std::string> targets) mutable {
    const std::string* pick = nullptr;
    for (const std::string& mime : mimes) {
      for (const std::string& t : targets) {
        if (t == mime) {
          pick = &mime;
          break;
        }
      }
      if (pick)
        break;
    }
    if (!pick) {
      done(std::nullopt);
      return;
    }
    auto* pending = new Pending<std::optional<std::string>>{std::move(done)};
    gtk_clipboard_request_contents(
        Board(), gdk_atom_intern(pick->c_str(), FALSE),
        [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
          std::unique_ptr<Pending<std::optional<std::string>>> p(
              static_cast<Pending<std::optional<std::string>>*>(data));
          gint length =
              selection ? gtk_selection_data_get_length(selection) : -1;
          if (length < 0) {
            p->done(std::nullopt);
            return;
          }
          const guchar* bytes = gtk_selection_data_get_data(selection);
          p->done(FromUtf16IfMarked(
              std::string(reinterpret_cast<const char*>(bytes),
                          static_cast<size_t>(length))));
        },
        pending);
  });
}

void ReadImage(std::function<void(std::shared_ptr<Image>)> done) {
  auto* pending = new Pending<std::shared_ptr<Image>>{std::move(done)};
  gtk_clipboard_request_image(
      Board(),
      [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
        std::unique_ptr<Pending<std::shared_ptr<Image>>> p(
            static_cast<Pending<std::shared_ptr<Image>>*>(data));
        std::string error;
        p->done(pixbuf ? ImageFromPixbuf(pixbuf, &error) : nullptr);
      },
      pending);
}

bool HasAny(const std::vector<std::string>& targets,
            std::initializer_list<const char*> mimes) {
  for (const std::string& t : targets) {
    for (const char* mime : mimes) {
      if (t == mime)
        return true;
    }
  }
  return false;
}

namespace {
std::vector<GdkAtom> Atoms(const std::vector<std::string>& targets) {
  std::vector<GdkAtom> atoms;
  for (const std::string& t : targets)
    atoms.push_back(gdk_atom_intern(t.c_str(), FALSE));
  return atoms;
}
}  // namespace

bool HasText(const std::vector<std::string>& targets) {
  std::vector<GdkAtom> atoms = Atoms(targets);
  return gtk_targets_include_text(atoms.data(),
                                  static_cast<gint>(atoms.size()));
}

bool HasImage(const std::vector<std::string>& targets) {
  std::vector<GdkAtom> atoms = Atoms(targets);
  return gtk_targets_include_image(atoms.data(),
                                   static_cast<gint>(atoms.size()), FALSE);
}

std::shared_ptr<Image> DecodeImage(const std::string& bytes,
                                   std::string* error) {
  return plugins::DecodeImage(reinterpret_cast<const uint8_t*>(bytes.data()),
                              bytes.size(), error);
}

std::string EncodePng(const Image& image) {
  GdkPixbuf* pixbuf = ToPixbuf(image);
  if (!pixbuf)
    return {};
  gchar* buffer = nullptr;
  gsize size = 0;
  std::string out;
  if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr,
                                nullptr)) {
    out.assign(buffer, size);
    g_free(buffer);
  }
  g_object_unref(pixbuf);
  return out;
}

std::vector<std::string> ParseUriList(const std::string& text) {
  std::vector<std::string> uris;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (!line.empty() && line[0] != '#')
      uris.push_back(std::move(line));
    start = end + 1;
  }
  return uris;
}

std::string MakeUriList(const std::vector<std::string>& uris) {
  std::string text;
  for (const std::string& uri : uris)
    text += uri + "\r\n";
  return text;
}

ChangeWatch::ChangeWatch(std::function<void()> changed)
    : changed_(std::move(changed)) {
  handler_ =
      g_signal_connect(Board(), "owner-change",
                       G_CALLBACK(+[](GtkClipboard*, GdkEvent*, gpointer self) {
                         static_cast<ChangeWatch*>(self)->changed_();
                       }),
                       this);
}

ChangeWatch::~ChangeWatch() {
  if (handler_)
    g_signal_handler_disconnect(Board(), handler_);
}

}  // namespace webshell::plugins::clipboard
