// From the release of a drag in another application to the tool bar's text
// handed to the main thread (the step that emits
// "bridge_api://tavelin_sysmenu_passtext" to the tool bar's page), with the
// display's pointer watch, the select-text thread, the picker's decisions
// and its capture as the shell runs them, on one X server (Xvfb, openbox,
// a private accessibility bus) with the GTK text application:
//   AccessibilityRoad: ours beside a minimal accessibility-bus program
//     (atspi_selection_reader) reading the same selection of the same
//     application after the same release; our picker is switched off in the
//     application while the peer reads, so the two never share the bus.
//   CopyRoad: the same release in an application without accessibility,
//     whose selection is read by the copy stroke (no peer: the figure is
//     held to an absolute bound).
// Every iteration first clicks once off the selection (a press inside a
// selection would start dragging the text), then drags across the first
// line in 300 ms; only the release is timed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "alternated_runs.h"
#include "release_desktop.h"

namespace {

using namespace std::chrono_literals;
using tavelin::text_marker::GetTextMethod;
using tavelin::text_marker::release_desktop::App;
using tavelin::text_marker::release_desktop::ReleaseDesktop;
using Clock = std::chrono::steady_clock;

constexpr char kText[] =
    "Selected words for the marker\nand more text after the break";
constexpr char kExpected[] = "Selected words";

struct Place {
  int left = 0, top = 0;
};

// The peer program, kept running: a process id written, a line read.
class Peer {
 public:
  bool Start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0)
      return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(ATSPI_SELECTION_READER, ATSPI_SELECTION_READER,
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
    return pid_ > 0 && to_ && from_;
  }
  std::string Read(pid_t app) {
    std::fprintf(to_, "%d\n", static_cast<int>(app));
    std::fflush(to_);
    char line[4096] = {};
    if (!std::fgets(line, sizeof(line), from_))
      return "";
    return line;
  }
  ~Peer() {
    if (to_)
      std::fclose(to_);
    if (from_)
      std::fclose(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

struct Bench {
  std::unique_ptr<ReleaseDesktop> desktop;
  App reader, copier;
  Place reader_place, copier_place;
  Peer peer;
  std::string error;
};

Place PlaceOf(ReleaseDesktop& desktop, const App& app) {
  Place place;
  tavelin::text_marker::release_desktop::WaitUntil(
      [&] {
        auto rect = desktop.windows().ClientRect(app.window);
        if (rect) {
          place.left = static_cast<int>(rect->x);
          place.top = static_cast<int>(rect->y);
        }
        return rect && rect->width > 0;
      },
      10s);
  return place;
}

Bench& Get() {
  static Bench* bench = [] {
    auto* b = new Bench;
    b->desktop = std::make_unique<ReleaseDesktop>(true);
    if (!b->desktop->ready()) {
      b->error = "no desktop: " + b->desktop->error();
      return b;
    }
    b->reader = b->desktop->Start({"--title", "Reader", "--text", kText, "--at",
                                   "100,100", "--size", "600x160"});
    b->copier = b->desktop->Start({"--title", "Copier", "--text", kText, "--at",
                                   "100,500", "--size", "600x160",
                                   "--no-accessibility"});
    if (!b->reader.window || !b->copier.window || !b->peer.Start()) {
      b->error = "the applications or the peer did not start";
      return b;
    }
    b->reader_place = PlaceOf(*b->desktop, b->reader);
    b->copier_place = PlaceOf(*b->desktop, b->copier);
    // The application registers on the bus a little after it shows.
    std::this_thread::sleep_for(1s);
    return b;
  }();
  return *bench;
}

// Clears the selection, drags across the first line and gives the time from
// the release to `done`'s answer (negative when it failed).
template <typename Done>
double TimedDrag(Bench& b, const Place& p, Done done) {
  ReleaseDesktop& d = *b.desktop;
  const int line = p.top + 8;
  d.Clicks(p.left + 400, p.top + 30, 1);
  std::this_thread::sleep_for(700ms);
  d.MoveTo(p.left + 2, line);
  std::this_thread::sleep_for(60ms);
  d.Button(true);
  for (int step = 1; step <= 6; ++step) {
    std::this_thread::sleep_for(50ms);
    d.MoveTo(p.left + 2 + 198 * step / 6, line);
  }
  const auto start = Clock::now();
  d.Button(false);
  if (!done())
    return -1;
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start).count();
  // The capture's last steps (a clipboard restore) end before the next one.
  std::this_thread::sleep_for(300ms);
  return seconds;
}

bool OursShown(Bench& b, GetTextMethod method, std::string* why) {
  const size_t seen = b.desktop->shown().count();
  auto bar = b.desktop->shown().wait_after(seen, 5s);
  if (!bar || bar->text.find(kExpected) == std::string::npos) {
    *why = bar ? "shown without the selection" : "no tool bar";
    return false;
  }
  auto data = b.desktop->picker().selected_data().lock();
  if (!data || (*data)->method != method) {
    *why = "read by the other road";
    return false;
  }
  return true;
}

void Road(benchmark::State& state,
          const App& app,
          const Place& place,
          GetTextMethod method) {
  Bench& b = Get();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  for (auto _ : state) {
    std::string why;
    const double seconds =
        TimedDrag(b, place, [&] { return OursShown(b, method, &why); });
    if (seconds < 0) {
      state.SkipWithError(why.c_str());
      return;
    }
    state.SetIterationTime(seconds);
  }
  (void)app;
}

void BM_OursAccessibility(benchmark::State& state) {
  Bench& b = Get();
  Road(state, b.reader, b.reader_place, GetTextMethod::kAutomation);
}

void BM_PeerAccessibility(benchmark::State& state) {
  Bench& b = Get();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const uint32_t pid = static_cast<uint32_t>(b.reader.pid);
  (void)b.desktop->impl().set_disable_once("text_app", pid, false);
  std::string answer;
  for (auto _ : state) {
    const double seconds = TimedDrag(b, b.reader_place, [&] {
      answer = b.peer.Read(b.reader.pid);
      return answer.find(kExpected) != std::string::npos;
    });
    if (seconds < 0) {
      state.SkipWithError(("the peer read: " + answer).c_str());
      break;
    }
    state.SetIterationTime(seconds);
  }
  (void)b.desktop->impl().set_disable_once("text_app", pid, true);
}

void BM_OursCopy(benchmark::State& state) {
  Bench& b = Get();
  Road(state, b.copier, b.copier_place, GetTextMethod::kClipboard);
}

void Configure(benchmark::internal::Benchmark* b) {
  b->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
}

}  // namespace

int main(int argc, char** argv) {
  alternated_runs::Add({"AccessibilityRoad",
                        Configure,
                        {{"ours", BM_OursAccessibility},
                         {"atspi_reader", BM_PeerAccessibility}}});
  alternated_runs::Add({"CopyRoad", Configure, {{"ours", BM_OursCopy}}});
  return alternated_runs::Main(argc, argv, [] { Get().desktop.reset(); });
}
