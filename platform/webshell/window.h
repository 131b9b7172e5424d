// A top-level window hosting one web view, found by its label.
//
// Windows are made by App::CreateWindow and belong to the App; callers hold
// shared pointers that stay valid after the window is destroyed (the
// operations then do nothing and the queries answer defaults). Every
// operation is for the main thread. Positions and sizes are in the
// toolkit's logical pixels; ScaleFactor() converts to device pixels.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace webshell {

class App;
namespace internal {
struct WindowAccess;
}

struct Position {
  int x = 0;
  int y = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

struct Size {
  int width = 0;
  int height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

enum class Theme { kLight, kDark };

// 8-bit channels; `alpha` 0 is fully transparent.
struct Color {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  uint8_t alpha = 255;
  friend bool operator==(const Color&, const Color&) = default;
};

struct WindowOptions {
  std::string title;
  // The first page; empty: a blank page.
  std::string url;
  // The label of the window's web view; empty: the window's own label.
  std::string webview_label;
  Size size{800, 600};
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  // Where to place the window; without it the window manager decides,
  // unless `center`.
  std::optional<Position> position;
  bool center = false;
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // Take the focus when first shown.
  bool focus = true;
  // A see-through background where the screen supports it.
  bool transparent = false;
  // The web inspector is reachable (context menu, Ctrl+Shift+I).
  bool devtools = false;
  // The label of a live window whose web process this window's page shares
  // (a web view related to that window's); empty or not found: a process of
  // its own.
  std::string share_process_with;
};

// The edge or corner a resize drag moves.
enum class ResizeEdge {
  kNorth,
  kNorthEast,
  kEast,
  kSouthEast,
  kSouth,
  kSouthWest,
  kWest,
  kNorthWest,
};

enum class WindowEventKind {
  kCreated,
  kShown,
  kHidden,
  kMinimized,
  kRestored,
  kFocused,
  kBlurred,
  kMoved,
  kResized,
  kCloseRequested,
  kDestroyed,
  kScaleFactorChanged,
  kThemeChanged,
  // SetFullscreen(true) is about to ask the window manager.
  kWillEnterFullscreen,
  // The window manager put the window in or out of full screen.
  kEnteredFullscreen,
  kExitedFullscreen,
  // A mouse button went down in the window's view, before its page gets it.
  kPointerPressed,
  // A monitor was added, removed or changed; sent to every window.
  kDisplaysChanged,
};

struct PointerPress {
  unsigned button = 0;  // 1 left, 2 middle, 3 right
  Position screen;      // on the screen, in device pixels
  uint32_t time = 0;    // the display server's time (milliseconds, wrapping)
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::kCreated;
  Position position;            // kMoved
  Size size;                    // kResized
  double scale_factor = 1.0;    // kScaleFactorChanged
  Theme theme = Theme::kLight;  // kThemeChanged
  PointerPress press;           // kPointerPressed

  // kCloseRequested only: the window stays open.
  void PreventClose() const { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  mutable bool close_prevented_ = false;
};

enum class PageLoadKind {
  kStarted,
  kFinished,
  // Loading the content failed.
  kFailed,
  // The page's web process ended (crash, memory limit, or terminated).
  kCrashed,
};

struct PageLoadEvent {
  PageLoadKind kind = PageLoadKind::kStarted;
  std::string url;
  // kFailed and kCrashed: what happened.
  std::string error;
};

class Window {
 public:
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const;
  const std::string& webview_label() const;
  // The window label of the window whose page opened this one (the page
  // commands that open windows, App::CreatePageWindow); empty for a window
  // the application made itself. A label a page chose is no grant: grants
  // that go by label are for the application's own windows.
  const std::string& opener() const;
  // false once the window is destroyed.
  bool IsAlive() const;

  void Show();
  void Hide();
  bool IsVisible() const;
  // Asks to close: the close-requested handlers may keep the window open;
  // otherwise it is destroyed.
  void Close();
  // Destroys the window at once, without asking.
  void Destroy();

  void SetFocus();
  bool IsFocused() const;
  void Minimize();
  void Unminimize();
  bool IsMinimized() const;
  void Maximize();
  void Unmaximize();
  bool IsMaximized() const;

  void SetTitle(const std::string& title);
  std::string Title() const;
  void SetSize(Size size);
  Size InnerSize() const;
  Size OuterSize() const;
  void SetMinSize(std::optional<Size> size);
  void SetMaxSize(std::optional<Size> size);
  void SetPosition(Position position);
  Position OuterPosition() const;
  void Center();
  void SetAlwaysOnTop(bool on_top);
  void SetAlwaysOnBottom(bool on_bottom);
  void SetVisibleOnAllWorkspaces(bool all);
  // Asks the desktop to draw the user's attention to the window (or stops).
  void RequestUserAttention(bool attention);
  // The window's icon from 8-bit RGBA rows without padding
  // (`rgba.size()` == width * height * 4); an empty `rgba` clears it.
  void SetIcon(const std::vector<uint8_t>& rgba, int width, int height);
  // Hand the pointer's current drag to the window manager, to move or to
  // resize the window: for page-drawn title bars and borders, called while
  // the primary button is down.
  void StartDragging();
  void StartResizeDragging(ResizeEdge edge);
  void SetSkipTaskbar(bool skip);
  void SetDecorations(bool decorations);
  bool IsDecorated() const;
  void SetResizable(bool resizable);
  bool IsResizable() const;
  // Whether the frame offers to close the window.
  void SetClosable(bool closable);
  bool IsClosable() const;
  // Fullscreen and its state are applied by the window manager.
  void SetFullscreen(bool fullscreen);
  bool IsFullscreen() const;
  // The screen position of the content area (inside the frame).
  Position InnerPosition() const;
  double ScaleFactor() const;
  Theme GetTheme() const;
  // The X11 window id; 0 before the window is realized or after it is gone.
  uint64_t NativeHandle() const;

  // The web view.
  void Navigate(const std::string& url);
  // The committed address of the page (empty before the first commit).
  std::string Url() const;
  void Reload();
  // Runs `source` in the page's main world. `done`, when given, receives
  // true and the result as JSON text, or false and the error message.
  using ScriptCallback =
      std::function<void(bool ok, const std::string& json_or_error)>;
  void EvaluateScript(const std::string& source, ScriptCallback done = nullptr);
  // Ends the page's web process (reported as kCrashed).
  void TerminateWebProcess();
  // Hides or shows the web view inside its window (the window stays).
  void SetWebviewVisible(bool visible);
  // Opens the print dialog for the page.
  void Print();
  // Removes every page's stored data of the application (cookies, web
  // storage, caches); `done` receives whether that worked, on the main
  // thread.
  void ClearBrowsingData(std::function<void(bool ok)> done);
  // The page zoom, 1.0 being none; factors outside [0.1, 10] are clamped.
  void SetZoom(double factor);
  double Zoom() const;
  // What shows where the page draws nothing; nullopt restores white.
  void SetBackgroundColor(std::optional<Color> color);
  // Opens or closes the web inspector; nothing unless the window was made
  // with `devtools`.
  void ToggleDevtools();
  bool IsDevtoolsOpen() const;

  struct Impl;

 private:
  friend class App;
  friend struct internal::WindowAccess;
  explicit Window(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace webshell
