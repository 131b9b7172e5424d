#include "road_run_for_test.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "base/threading/looper_test_util.h"
#include "webshell/testing/sanitizer_report.h"

namespace call_road {
namespace road_run_for_test {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using chat_window::AccessibleNode;
using chat_window::FindNode;
using SteadyClock = std::chrono::steady_clock;

// The log files' paths and sizes: a reading is the same while this is.
std::string LogStamp(const std::string& root) {
  std::string stamp;
  // The error-code forms keep a folder that is missing or changing from throwing: the walk just
  // ends, and the stamp holds what was found so far.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->path().extension() != ".dwelp")
      continue;
    // Kept apart from `ec`, so a log file that goes away between being listed and being sized does
    // not end the whole walk.
    std::error_code size_error;
    stamp += it->path().string() + ":" +
             std::to_string(fs::file_size(it->path(), size_error)) + ";";
  }
  return stamp;
}

// The recorded answer of `words` as the stand-in's chat road replays it
// (the stand-in puts its own ids in place of these).
std::string AnswerRecording(const std::string& words) {
  std::string out =
      "data: [MSGID:ans_rec]\n\nevent: speech_type\ndata: text\n\n";
  std::istringstream in(words);
  bool first = true;
  for (std::string word; in >> word; first = false) {
    JsonValue event;
    event.SetJsonObject("type", JsonValue("text"));
    // Each word after the first carries its own leading space, so the pieces joined make up the
    // text again: "Hi there you" goes out as "Hi", " there", " you". Runs of white space come out
    // as one space.
    event.SetJsonObject("msg", JsonValue(first ? word : " " + word));
    out += "data: " + event.ToCompactString() + "\n\n";
  }
  return out +
         "data: {\"type\": \"meta\", \"messageId\": \"ans_rec\", \"index\": 2, "
         "\"replyId\": \"q_rec\", \"replyIndex\": 1}\n\ndata: [DONE]\n\n";
}

// Each side's round times in ms, per comparison.
std::map<std::string, std::map<std::string, std::vector<double>>>& Times() {
  // Made on first use and kept for the whole process, so rounds add up across benchmarks. There is
  // no lock: note and read times from one thread.
  static std::map<std::string, std::map<std::string, std::vector<double>>>
      times;
  return times;
}

}  // namespace
}  // namespace road_run_for_test

namespace rr = road_run_for_test;
using namespace std::chrono_literals;

// ---- Clocks -----------------------------------------------------------------

int64_t WallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t WallMs() {
  return WallNs() / 1000000;
}

// Carries a steady time over to the wall clock by its distance from now: a `t` of 5 ms ago gives
// the wall time less 5 ms, and a `t` still to come gives a later one. The two clocks are read one
// after the other, so the result is off by the small gap between the reads, and it follows the
// wall clock as set at this call.
int64_t WallNsOf(std::chrono::steady_clock::time_point t) {
  const int64_t wall = WallNs();
  const rr::SteadyClock::time_point now = rr::SteadyClock::now();
  return wall -
         std::chrono::duration_cast<std::chrono::nanoseconds>(now - t).count();
}

// The other direction of WallNsOf, with the same small error; use it to compare a logged wall time
// with steady times.
std::chrono::steady_clock::time_point SteadyOf(int64_t wall_ns) {
  const rr::SteadyClock::time_point now = rr::SteadyClock::now();
  return now - std::chrono::duration_cast<rr::SteadyClock::duration>(
                   std::chrono::nanoseconds(WallNs() - wall_ns));
}

// ---- Waits ------------------------------------------------------------------

bool Await(const std::function<bool()>& done,
           std::chrono::milliseconds limit,
           std::chrono::milliseconds step) {
  // The condition is tried before the time is looked at, so it runs at least once even with a
  // limit of zero, and once more after the last sleep. The wait can therefore overrun the limit by
  // about one step and one run of `done`.
  const auto end = rr::SteadyClock::now() + limit;
  for (;;) {
    if (done())
      return true;
    if (rr::SteadyClock::now() >= end)
      return false;
    std::this_thread::sleep_for(step);
  }
}

// Packs a step into a Wait, so that WaitEntry and PageLog::WaitFor can be told how to poll without
// knowing it. This one blocks the calling thread between tries.
Wait EveryStep(std::chrono::milliseconds step) {
  return [step](const std::function<bool()>& done,
                std::chrono::milliseconds limit) {
    return Await(done, limit, step);
  };
}

Wait TestWait() {
  return
      [](const std::function<bool()>& done, std::chrono::milliseconds limit) {
        return base::threading::test::WaitUntil(done, limit);
      };
}

// ---- Records ----------------------------------------------------------------

namespace {

// What was read of one JSON-lines file: the cases poll the stand-in's
// records many times a second while they wait, and reading and parsing
// every line again at each poll was a third of what the test process did
// in the longer cases. The records only grow while a case runs; a reading
// starts over when the path names another file, the file got shorter, or
// the last bytes read are no longer where they were (a record cleared or
// written anew).
struct ReadLines {
  dev_t device = 0;
  ino_t inode = 0;
  off_t offset = 0;        // bytes read, `partial` among them
  std::string last_bytes;  // the last bytes read before `offset`
  std::string partial;     // an unfinished last line
  std::vector<base::json::JsonValue> entries;  // the finished lines that parse
};

// A file shorter than this is checked by all the bytes read of it so far.
constexpr size_t kCheckedBytes = 64;

// Tells whether reading can go on from `offset`. The same device and inode and a size not below
// `offset` are not enough, as a file can be emptied and filled again past that point; so the bytes
// just before `offset` are read again and compared. With an offset of 1000 and 64 bytes kept, that
// is the 64 bytes from 936 on.
bool StillTheFileRead(int fd, const struct stat& info, const ReadLines& read) {
  if (info.st_dev != read.device || info.st_ino != read.inode ||
      info.st_size < read.offset) {
    return false;
  }
  std::string now(read.last_bytes.size(), '\0');
  const off_t at = read.offset - static_cast<off_t>(now.size());
  return ::pread(fd, now.data(), now.size(), at) ==
             static_cast<ssize_t>(now.size()) &&
         now == read.last_bytes;
}

// A line that does not parse is dropped without a word, so an index into the entries counts parsed
// lines and not lines of the file.
void AddLine(std::string_view line, std::vector<base::json::JsonValue>* out) {
  rr::JsonValue entry;
  if (entry.ParseFromJson(line.data(), line.size()) == 0)
    out->push_back(std::move(entry));
}

}  // namespace

// Returns the file's entries but reads only what was added since the last call. Say the file holds
// {"a":1}, a newline and the unfinished {"b" : that gives one entry, a `partial` of 4 bytes and an
// offset of 12. When :2} and a newline follow, only those 4 bytes are read, `partial` becomes a
// whole line and the second entry is added. The caller gets a copy, which stays valid after the
// lock is released.
std::vector<base::json::JsonValue> JsonLines(const std::string& path) {
  static std::mutex mutex;
  // Keyed by path; the files of cases done are dropped now and then.
  static std::map<std::string, ReadLines>* const files =
      new std::map<std::string, ReadLines>;
  std::lock_guard<std::mutex> lock(mutex);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info = {};
  if (fd < 0 || ::fstat(fd, &info) != 0) {
    if (fd >= 0)
      ::close(fd);
    // A file that cannot be opened reads as empty, and what was kept of it is forgotten, so a
    // later file at this path is read from its start.
    files->erase(path);
    return {};
  }
  // Up to 17 paths are kept; the next new one empties the map. This has to come before `read` is
  // taken below, since clearing the map afterwards would leave that reference dangling.
  if (files->size() > 16 && files->find(path) == files->end())
    files->clear();
  ReadLines& read = (*files)[path];
  // Also true for a path just added, whose device and inode are still zero: both cases start at
  // offset 0 with no entries.
  if (!StillTheFileRead(fd, info, read)) {
    read = ReadLines();
    read.device = info.st_dev;
    read.inode = info.st_ino;
  }
  std::string added;
  char buffer[1 << 16];
  for (;;) {
    // Reads at a given position until nothing more comes, so bytes appended during the loop are
    // taken too. An error ends the loop like the end of the file does, and the bytes got before it
    // are kept.
    const ssize_t got = ::pread(fd, buffer, sizeof buffer,
                                read.offset + static_cast<off_t>(added.size()));
    if (got <= 0)
      break;
    added.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (!added.empty()) {
    // The offset counts the bytes of an unfinished line as well: they wait in `partial` and must
    // not be read a second time.
    read.offset += static_cast<off_t>(added.size());
    read.partial += added;
    read.last_bytes += added;
    if (read.last_bytes.size() > kCheckedBytes)
      read.last_bytes.erase(0, read.last_bytes.size() - kCheckedBytes);
    const std::string& all = read.partial;
    size_t from = 0;
    for (size_t end; (end = all.find('\n', from)) != std::string::npos;
         from = end + 1) {
      AddLine(std::string_view(all).substr(from, end - from), &read.entries);
    }
    // `all` is this same string, so the finished lines may be cut off only after the loop over
    // them.
    read.partial.erase(0, from);
  }
  // The unfinished line is added to this copy and not to the kept entries; otherwise it would be
  // there twice once its newline came. Its index stays the same when it is finished.
  std::vector<base::json::JsonValue> out = read.entries;
  // A last line without its end yet counts when it parses, as it did when
  // every reading read the file whole.
  if (!read.partial.empty())
    AddLine(read.partial, &out);
  return out;
}

// Text that does not parse gives a null value, so check with IsNull where the difference matters.
base::json::JsonValue Json(const std::string& text) {
  rr::JsonValue value;
  if (value.ParseFromJson(text.data(), text.size()) != 0)
    return rr::JsonValue();
  return value;
}

// The last `limit` bytes, or all of a shorter text: 10 bytes with a limit of 4 start at position
// 6. The cut goes by bytes and may fall inside a multi-byte character.
std::string Tail(const std::string& text, size_t limit) {
  return text.substr(text.size() > limit ? text.size() - limit : 0);
}

// Polls `read` until an entry at index `from` or later matches, and returns a copy of the first
// such entry, or a null value when the wait runs out. Take `from` as the record's size before the
// action under test, so that entries of earlier actions cannot match.
base::json::JsonValue WaitEntry(
    const std::function<std::vector<base::json::JsonValue>()>& read,
    size_t from,
    const std::function<bool(const base::json::JsonValue&)>& match,
    std::chrono::milliseconds limit,
    const Wait& wait) {
  rr::JsonValue found;
  wait(
      [&] {
        const std::vector<rr::JsonValue> entries = read();
        for (size_t i = from; i < entries.size(); ++i) {
          if (match(entries[i])) {
            found = entries[i];
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

bool Played(const base::json::JsonValue& e, const std::string& what) {
  return e["kind"].AsString() == "voice_call" &&
         e["event"].AsString() == "played" && e["what"].AsString() == what;
}

// The IsInteger test keeps an entry with a missing or non-numeric type from passing as type 0.
bool IsConfigure(const base::json::JsonValue& e) {
  return e["event"].AsString() == "tts_in" && e["type"].IsInteger() &&
         e["type"].AsInteger() == 0;
}

// Looks for the message id in what the verdict noted, under its values, and keeps the record's
// order; no match gives an empty list.
std::vector<base::json::JsonValue> Configures(
    const std::vector<base::json::JsonValue>& voice_record,
    const std::string& msg) {
  std::vector<rr::JsonValue> out;
  for (const rr::JsonValue& e : voice_record) {
    if (IsConfigure(e) && e["verdict"]["values"]["msg_id"].AsString() == msg)
      out.push_back(e);
  }
  return out;
}

bool SpokenOn(const base::json::JsonValue& e, const std::string& stream) {
  return e["event"].AsString() == "tts_spoken" &&
         e["stream"].AsString() == stream;
}

// ---- Sound ------------------------------------------------------------------

std::unique_ptr<SpeakerRecording> QuietSpeaker(CallSoundServer& sound,
                                               int quiet_ms,
                                               double level,
                                               std::string* error) {
  // When the recording itself cannot start, the null pointer falls through to the return, with
  // `error` as RecordSpeaker left it. A speaker that does not become quiet within the 30 s is
  // given up, and its recording is destroyed on return.
  std::unique_ptr<SpeakerRecording> speaker = sound.RecordSpeaker(error);
  if (speaker &&
      !Await([&] { return QuietFor(*speaker, quiet_ms, level); }, 30s)) {
    *error = "the speaker is not quiet";
    return nullptr;
  }
  return speaker;
}

// Cuts the quiet ends off by loudness in windows of 20 ms (320 samples at 16000 Hz). It keeps
// everything from the first to the last window with at least half the loudest window's RMS level,
// pauses between them included. Levels of 10, 80, 20, 100, 30 keep the second to the fourth
// window.
std::vector<int16_t> LoudPart(const std::vector<int16_t>& samples, int rate) {
  const size_t window = static_cast<size_t>(rate) / 50;
  std::vector<double> levels;
  for (size_t at = 0; window > 0 && at + window <= samples.size();
       at += window) {
    double sum = 0;
    for (size_t i = at; i < at + window; ++i)
      sum += static_cast<double>(samples[i]) * samples[i];
    levels.push_back(std::sqrt(sum / static_cast<double>(window)));
  }
  // Sound shorter than one window, or a rate too low to give a window, comes back whole. In longer
  // sound, samples after the last full window are left out of both the measuring and the result.
  if (levels.empty())
    return samples;
  const double loudest = *std::max_element(levels.begin(), levels.end());
  size_t first = levels.size(), last = 0;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] >= loudest / 2) {
      first = std::min(first, i);
      last = i;
    }
  }
  if (first > last)
    return samples;
  return std::vector<int16_t>(
      samples.begin() + static_cast<ptrdiff_t>(first * window),
      samples.begin() + static_cast<ptrdiff_t>((last + 1) * window));
}

// Ends the recording once there was sound after `from_ms` and then `quiet_ms` without any: if the
// last sound is at 1800 ms and `quiet_ms` is 500, that is when the recording is 2300 ms long. A
// negative `last` keeps the wait going, so the silence before the first sound does not end it. The
// recording is stopped when the limit passes too, so a result does not prove that quiet came.
std::vector<int16_t> SoundUntilQuiet(SpeakerRecording& recording,
                                     double from_ms,
                                     double quiet_ms,
                                     double level,
                                     std::chrono::milliseconds limit) {
  Await(
      [&] {
        const std::vector<int16_t> now = recording.Snapshot();
        const double last =
            SoundBetween(now, recording.rate(), level, from_ms).last;
        return last >= 0 &&
               DurationMs(now, recording.rate()) - last >= quiet_ms;
      },
      limit);
  std::vector<int16_t> samples = recording.Stop();
  // Held to the samples there are: a recording that ends before `from_ms` gives an empty result
  // and not an iterator past the end.
  const auto skip = std::min(
      samples.size(), static_cast<size_t>(from_ms * recording.rate() / 1000.0));
  samples.erase(samples.begin(),
                samples.begin() + static_cast<ptrdiff_t>(skip));
  return samples;
}

std::optional<std::chrono::steady_clock::time_point> FirstSoundAfter(
    const SpeakerRecording& recording,
    std::optional<std::chrono::steady_clock::time_point> after,
    double level,
    std::chrono::milliseconds limit) {
  // Set anew at each try, so after the wait it holds the last search's result, and a negative one
  // means no sound was found within the limit. The recording goes on running either way.
  long first = -1;
  Await(
      [&] {
        // Where `after` falls is asked anew: the recording's start may move
        // earlier as its blocks come.
        first = FirstSoundSample(recording.Snapshot(), recording.rate(), level,
                                 after ? recording.SampleAt(*after) : 0);
        return first >= 0;
      },
      limit);
  if (first < 0)
    return std::nullopt;
  return recording.TimeOfSample(static_cast<size_t>(first));
}

// ---- Plain players beside the library ---------------------------------------

pid_t StartTool(const CallSoundServer& sound,
                std::vector<std::string> args,
                int input) {
  // Gathered by name first, so that each variable is passed once and the sound server's value
  // takes the place of an inherited one.
  std::map<std::string, std::string> env_map;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const size_t equals = entry.find('=');
    if (equals != std::string::npos)
      env_map[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  for (const auto& [key, value] : sound.env())
    env_map[key] = value;
  std::vector<std::string> env_text;
  for (const auto& [key, value] : env_map)
    env_text.push_back(key + "=" + value);
  // These hold bare pointers into `args` and `env_text`, neither of which may change from here to
  // the exec. They are built before the fork because a child of a process with several threads may
  // find the heap locked by a thread it does not have.
  std::vector<char*> argv, envp;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_text)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  // Close-on-exec applies to this descriptor only; the copies dup2 makes on 0, 1 and 2 stay open
  // in the tool.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  const pid_t pid = ::fork();
  // In the child: standard input is `input`, or /dev/null when that is negative, and the output is
  // thrown away. A tool that cannot be run ends with 127, which EndedWell reports as false; the
  // parent sees only the pid, or -1 when the fork failed.
  if (pid == 0) {
    ::dup2(input >= 0 ? input : null, 0);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  if (null >= 0)
    ::close(null);
  return pid;
}

// True only for a normal exit with status 0 within the limit. A child still there after it is
// killed and then waited for, so that it does not stay behind as a zombie.
bool EndedWell(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (!Await([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> Pacat(const std::string& sink) {
  return {"pacat", "--playback", "--device=" + sink, "--latency-msec=20"};
}

// Feeds the samples to pacat at the speed they are played, between a lead and a tail of silence,
// and returns when the first block of them was written. That is the time of the write into the
// pipe; when it is heard comes later by what pacat and the sound server hold. The call blocks for
// the whole length of the stream and until pacat ends.
std::optional<std::chrono::steady_clock::time_point> PlayPaced(
    const CallSoundServer& sound,
    const std::string& sink,
    const std::vector<int16_t>& samples,
    int rate,
    std::string* error) {
  std::vector<std::string> args = Pacat(sink);
  args.insert(args.end(), {"--raw", "--format=s16le", "--channels=1",
                           "--rate=" + std::to_string(rate)});
  int pipe_fds[2];
  // Close-on-exec matters here: if pacat inherited the writing end, closing it in this process
  // would not end pacat's input, and it would go on waiting.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = "pipe";
    return std::nullopt;
  }
  const pid_t pid = StartTool(sound, args, pipe_fds[0]);
  ::close(pipe_fds[0]);
  if (pid < 0) {
    ::close(pipe_fds[1]);
    *error = "fork";
    return std::nullopt;
  }
  constexpr int kBlockMs = 10;
  constexpr int kLeadMs = 600;
  constexpr int kTailMs = 200;
  // In samples: at 16000 Hz a block is 160 and the lead 9600, so the first sample of the sound
  // opens block 60, due 600 ms after `start`.
  const size_t block = static_cast<size_t>(rate) * kBlockMs / 1000;
  const size_t first_at = static_cast<size_t>(rate) * kLeadMs / 1000;
  std::vector<int16_t> stream(first_at, 0);
  stream.insert(stream.end(), samples.begin(), samples.end());
  stream.resize(stream.size() + static_cast<size_t>(rate) * kTailMs / 1000);
  std::optional<rr::SteadyClock::time_point> written;
  const auto start = rr::SteadyClock::now();
  bool failed = false;
  for (size_t at = 0; at < stream.size() && !failed; at += block) {
    // Each block is due at a time counted from `start` and not from the block before, so a late
    // wake-up does not push back all the later ones.
    std::this_thread::sleep_until(
        start + std::chrono::milliseconds(kBlockMs * (at / block)));
    if (at == first_at)
      written = rr::SteadyClock::now();
    const char* bytes = reinterpret_cast<const char*>(&stream[at]);
    // In bytes, two per sample; the last block may be shorter than the others.
    size_t left = std::min(block, stream.size() - at) * 2;
    // A pipe may take only part of what it is given, so the rest is written in further turns.
    while (left > 0) {
      const ssize_t n = ::write(pipe_fds[1], bytes, left);
      if (n <= 0) {
        // Ends the outer loop as well; pacat is still waited for below, so a failed write does not
        // leave the child unreaped.
        failed = true;
        break;
      }
      bytes += n;
      left -= static_cast<size_t>(n);
    }
  }
  ::close(pipe_fds[1]);
  // pacat drains what it holds and ends at the end of its input.
  if (!EndedWell(pid, 10s) || failed) {
    *error = "pacat did not play the samples into \"" + sink + "\"";
    return std::nullopt;
  }
  return written;
}

// ---- The page's lines in the application's log ------------------------------

bool IsStateOf(const PageLine& line,
               const std::string& kind,
               const std::string& key,
               const std::string& owner,
               const std::string& state) {
  return line.kind == kind && line.value[key].AsString() == owner &&
         line.value["state"].AsString() == state;
}

PageLog::PageLog(const chat_window::WindowRun& run,
                 std::string part,
                 std::vector<std::string> kinds,
                 std::chrono::milliseconds interval)
    : run_(run),
      part_(std::move(part)),
      kinds_(std::move(kinds)),
      interval_(interval) {}

// Gives the page's lines of the wanted kinds, sorted by time. Two checks spare the work: within
// `interval_` of the last look nothing is touched, and after it the log is read again only if its
// stamp changed. The reference is to the kept vector, which a later call may fill anew, so copy
// what must last.
const std::vector<PageLine>& PageLog::Lines() {
  const auto now = rr::SteadyClock::now();
  if (read_at_ && now - *read_at_ < interval_)
    return lines_;
  read_at_ = now;
  // Taken before the log is read: a line written in between may be read now, but it also makes the
  // next stamp differ, so it cannot be missed.
  std::string stamp = rr::LogStamp(run_.root());
  if (stamp == stamp_)
    return lines_;
  stamp_ = std::move(stamp);
  lines_.clear();
  std::istringstream in(run_.LogLines(part_));
  for (std::string line; std::getline(in, line);) {
    for (const std::string& kind : kinds_) {
      // The JSON text runs from just after the kind and its space to the last closing brace, so
      // whatever the log puts before or after it falls away. Lines where that text does not parse
      // are skipped.
      const std::string marker = kind + " ";
      const size_t at = line.find(marker);
      const size_t end = line.rfind('}');
      if (at == std::string::npos || end == std::string::npos || end < at)
        continue;
      const size_t from = at + marker.size();
      const std::string text = line.substr(from, end + 1 - from);
      PageLine entry;
      entry.kind = kind;
      if (entry.value.ParseFromJson(text.data(), text.size()) != 0)
        continue;
      entry.t = entry.value["t"].AsInteger();
      lines_.push_back(std::move(entry));
    }
  }
  // Stable, so lines with the same time keep the order they had in the log.
  std::stable_sort(
      lines_.begin(), lines_.end(),
      [](const PageLine& a, const PageLine& b) { return a.t < b.t; });
  return lines_;
}

std::vector<PageLine> PageLog::All(
    const std::function<bool(const PageLine&)>& match,
    int64_t after) {
  std::vector<PageLine> out;
  for (const PageLine& line : Lines()) {
    if (line.t >= after && match(line))
      out.push_back(line);
  }
  return out;
}

// Returns a copy of the earliest matching line at or after `after`, or nothing when the wait runs
// out. New lines are seen no more often than `interval_` allows, however short the step of `wait`.
std::optional<PageLine> PageLog::WaitFor(
    const std::function<bool(const PageLine&)>& match,
    int64_t after,
    std::chrono::milliseconds limit,
    const Wait& wait) {
  std::optional<PageLine> found;
  wait(
      [&] {
        for (const PageLine& line : Lines()) {
          if (line.t >= after && match(line)) {
            found = line;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

// ---- The chat window --------------------------------------------------------

const chat_window::AccessibleNode* Button(const chat_window::AccessibleNode& t,
                                          const std::string& name,
                                          bool enabled) {
  return rr::FindNode(t, [&](const rr::AccessibleNode& node) {
    return (node.role == "push button" || node.role == "toggle button") &&
           node.name == name && (!enabled || node.Has("enabled"));
  });
}

const chat_window::AccessibleNode* QuestionBox(
    const chat_window::AccessibleNode& t) {
  return rr::FindNode(t, [](const rr::AccessibleNode& n) {
    return n.role == "entry" && n.name == "Your question" && n.Has("enabled");
  });
}

const chat_window::AccessibleNode* Transcript(
    const chat_window::AccessibleNode& t) {
  return rr::FindNode(t, [](const rr::AccessibleNode& n) {
    return n.role == "landmark" && n.name == "Conversation";
  });
}

// Only direct children of the transcript count, in their order there. The pointers lead into `t`,
// which has to outlive them; no transcript gives an empty list.
std::vector<const chat_window::AccessibleNode*> Answers(
    const chat_window::AccessibleNode& t) {
  std::vector<const rr::AccessibleNode*> out;
  const rr::AccessibleNode* transcript = Transcript(t);
  if (!transcript)
    return out;
  for (const rr::AccessibleNode& turn : transcript->children) {
    if (turn.name == "Answer")
      out.push_back(&turn);
  }
  return out;
}

// `index` counts answers from 0, and one past the end gives null. The name needs to match only at
// its start, so a button whose label goes on after `name` is found as well.
const chat_window::AccessibleNode* InAnswer(
    const chat_window::AccessibleNode& t,
    size_t index,
    const std::string& name,
    bool enabled) {
  const std::vector<const rr::AccessibleNode*> answers = Answers(t);
  if (index >= answers.size())
    return nullptr;
  return rr::FindNode(*answers[index], [&](const rr::AccessibleNode& n) {
    return n.role == "push button" && n.name.rfind(name, 0) == 0 &&
           (!enabled || n.Has("enabled"));
  });
}

std::optional<chat_window::AccessibleNode> Shown(
    chat_window::WindowRun& run,
    const std::function<bool(const chat_window::AccessibleNode&)>& ready,
    std::chrono::milliseconds limit) {
  std::optional<rr::AccessibleNode> tree = run.WaitForTree(ready, limit);
  // The tree that comes back is tested again, so that the caller gets either a tree that is ready
  // or nothing.
  if (tree && !ready(*tree))
    tree.reset();
  return tree;
}

// ---- One run of the shell ---------------------------------------------------

RoadRun::RoadRun(const std::string& stem)
    : window_(std::make_unique<chat_window::WindowRun>()) {
  // In the temporary folder the run gives the test, as the display's is.
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp writes the folder's real name over the six X's in this string. If it fails, `folder_`
  // stays empty, which Start reports.
  std::string pattern =
      std::string(tmp && *tmp ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
  if (::mkdtemp(pattern.data()))
    folder_ = pattern;
}

RoadRun::~RoadRun() {
  // The order matters: the voice control and the window's run go first, as the control file and
  // the recordings they use are in the folder removed last.
  voice_.reset();
  window_.reset();
  std::error_code ignored;
  if (!folder_.empty())
    rr::fs::remove_all(folder_, ignored);
}

std::string RoadRun::AnswerControl(const std::string& words,
                                   const std::string& name) const {
  const std::string recording = folder_ + "/" + name + ".txt";
  // Whole, by a rename: the stand-in may be reading the one it replaces.
  std::ofstream(recording + ".new") << rr::AnswerRecording(words);
  // The stream above was a temporary, so it is flushed and closed before this rename and the new
  // file is complete when it takes the name. Another call with the same `name` replaces the
  // recording.
  std::error_code ignored;
  rr::fs::rename(recording + ".new", recording, ignored);
  return R"({"recording": ")" + recording + R"("})";
}

bool RoadRun::Start(const CallSoundServer& sound,
                    chat_window::WindowRun::Options options,
                    std::string* error) {
  if (folder_.empty()) {
    *error = "no temporary folder";
    return false;
  }
  const std::string control_file = folder_ + "/voice_control";
  options.standin_flags = {"--instant", "--voice-control-file", control_file};
  // The sound server's variables beside the caller's own (a test build's
  // fault switch, say); the sound server's win.
  for (const auto& [name, value] : sound.env())
    options.shell_environment[name] = value;
  // Set before the attempt, so it is true even when the window then fails to start.
  started_ = true;
  if (!window_->Start(options, error))
    return false;
  voice_ = VoiceControl::Open(control_file, error);
  return voice_ != nullptr;
}

// Parses the command first, so a slip in a test's JSON is reported with its text instead of being
// sent.
bool RoadRun::Voice(const std::string& command,
                    base::json::JsonValue* answer,
                    std::string* error) {
  rr::JsonValue sent;
  if (sent.ParseFromJson(command.data(), command.size()) != 0) {
    *error = "not JSON: " + command;
    return false;
  }
  if (!voice_) {
    *error = "no voice service's command line";
    return false;
  }
  return voice_->Send(sent, answer, error);
}

// Holds the client's joins, drops the live session and waits for the held join that shows the
// client noticed and tried again. Nothing here lifts the hold: after this returns, a new join
// stays held until a command lets it go.
bool RoadRun::DropVoiceChannel(std::chrono::milliseconds limit,
                               std::string* error) {
  // Counted before the hold is sent, so a join held right after it is still looked at, while those
  // of earlier drops are not.
  const size_t from = VoiceRecord().size();
  if (!Voice(R"({"cmd": "hold_joins", "on": true})", nullptr, error))
    return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const auto held = [](const base::json::JsonValue& e) {
    return e["event"].AsString() == "join_held";
  };
  std::string refused;
  while (std::chrono::steady_clock::now() < deadline) {
    base::json::JsonValue answer;
    // Refused only when no session is live: the one of the last call is
    // ending, or the client's next join has not come in yet.
    const bool dropped = Voice(R"({"cmd": "drop"})", &answer, &refused);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // After a drop that was taken, all the time left goes to waiting for the join. After a refused
    // one the wait is 250 ms at most, and then the drop is tried again; a join held meanwhile
    // counts as success too.
    if (!WaitEntry([this] { return VoiceRecord(); }, from, held,
                   dropped ? left : std::min(left, 250ms), TestWait())
             .IsNull())
      return true;
    // The wait above has then used up the time left, and a second drop would serve nothing.
    if (dropped)
      break;
  }
  *error = "the client did not try to join again" +
           (refused.empty() ? "" : " (the last drop: " + refused + ")") +
           "; the voice service's latest record: ";
  const std::vector<base::json::JsonValue> record = VoiceRecord();
  // The last 12 entries; the comparison comes first because the size is unsigned and would wrap
  // below 12.
  for (size_t i = record.size() > 12 ? record.size() - 12 : 0;
       i < record.size(); ++i)
    *error += record[i].ToCompactString() + "\n";
  return false;
}

std::vector<base::json::JsonValue> RoadRun::Record() const {
  return JsonLines(window_->standin_dir() + "/requests.jsonl");
}

std::vector<base::json::JsonValue> RoadRun::VoiceRecord() const {
  return JsonLines(window_->standin_dir() + "/voice.jsonl");
}

// Waits up to 90 s for an enabled sign-in button, clicks it and waits up to 60 s for `signed_in`
// to hold. With `may_be_signed_in` a window that is already past the sign-in counts as done
// without a click; `what` only names the awaited thing in the error.
bool RoadRun::SignIn(
    const std::function<bool(const chat_window::AccessibleNode&)>& signed_in,
    const std::string& what,
    bool may_be_signed_in,
    std::string* error) {
  const auto sign_in = [](const rr::AccessibleNode& t) {
    const rr::AccessibleNode* b = rr::FindNode(t, "push button", "Sign in");
    return b && b->Has("enabled") ? b : nullptr;
  };
  std::optional<rr::AccessibleNode> tree = window_->WaitForTree(
      [&](const rr::AccessibleNode& t) {
        return sign_in(t) || (may_be_signed_in && signed_in(t));
      },
      90s);
  if (!tree) {
    *error = "tavelin's window did not come";
    return false;
  }
  if (may_be_signed_in && signed_in(*tree))
    return true;
  const rr::AccessibleNode* button = sign_in(*tree);
  if (!button || !window_->Click(*button)) {
    *error = "no sign-in button:\n" + chat_window::Describe(*tree);
    return false;
  }
  tree = window_->WaitForTree(signed_in, 60s);
  // Tested again on the tree returned, which also gives the error text the last state of the
  // window.
  if (!tree || !signed_in(*tree)) {
    *error = "no " + what + " after the sign-in:\n" +
             (tree ? chat_window::Describe(*tree) : "no tree") + "\n" +
             window_->TreeTrouble() + "\n";
    return false;
  }
  return true;
}

// Stops the shell before its output is read, so that reports written while it ends are in it. A
// sanitizer report fails the run even when the exit status is 0.
bool RoadRun::EndShell(std::string* error) {
  const int status = window_->StopShell();
  const std::string report =
      webshell::testing::SanitizerReport(window_->Output());
  if (status == 0 && report.empty())
    return true;
  *error = "tavelin ended with status " + std::to_string(status) +
           (report.empty() ? "; its output:\n" + Tail(window_->Output())
                           : "; it reported:\n" + report);
  return false;
}

bool RoadRun::Press(const std::function<const chat_window::AccessibleNode*(
                        const chat_window::AccessibleNode&)>& find,
                    const std::string& what,
                    std::chrono::milliseconds limit,
                    std::string* error,
                    int64_t* clicked) {
  // Pressed where it has stayed for two reads of the tree in a row: a
  // layer that is still sliding in (slower on a loaded machine) would take
  // the click somewhere the control no longer is.
  std::optional<std::array<int, 4>> last;
  std::optional<rr::AccessibleNode> tree = window_->WaitForTree(
      [&](const rr::AccessibleNode& t) {
        const rr::AccessibleNode* n = find(t);
        if (n == nullptr) {
          // A control that is gone for one read has to be seen twice anew.
          last.reset();
          return false;
        }
        const std::array<int, 4> at = {n->x, n->y, n->width, n->height};
        // An empty `last` equals no position, so the first sighting does not count as settled.
        const bool settled = last == at;
        last = at;
        return settled;
      },
      limit);
  // Looked up again because the click needs the node of this very tree. If the wait gives back a
  // tree that never settled, a control found in it is still clicked.
  const rr::AccessibleNode* node = tree ? find(*tree) : nullptr;
  if (!node) {
    *error = "no " + what + " to press\n" +
             (tree ? chat_window::Describe(*tree, 12000) : "no tree");
    return false;
  }
  // Taken before the click, so that what the click sets off is not timed earlier than it; it is
  // set even if the click then fails.
  if (clicked)
    *clicked = WallMs();
  if (!window_->Click(*node)) {
    *error = "the click on " + what + " did not go in";
    return false;
  }
  return true;
}

// ---- A benchmark's rounds ---------------------------------------------------

void NoteTime(const std::string& comparison,
              const std::string& side,
              double ms) {
  rr::Times()[comparison][side].push_back(ms);
}

const std::vector<double>& TimesOf(const std::string& comparison,
                                   const std::string& side) {
  // Names not noted before get an empty list here instead of an error.
  return rr::Times()[comparison][side];
}

// Adds the number of repetitions only if the command line gives none, so one given by hand wins.
// The added argument points into the static string and so outlives the call; a later call that
// adds it again rewrites that string.
std::vector<char*> WithDefaultRounds(int argc, char** argv, int rounds) {
  static std::string flag;
  std::vector<char*> args(argv, argv + argc);
  constexpr char kName[] = "--benchmark_repetitions=";
  if (std::none_of(args.begin(), args.end(), [&](const char* a) {
        return std::strncmp(a, kName, sizeof(kName) - 1) == 0;
      })) {
    flag = kName + std::to_string(rounds);
    args.push_back(flag.data());
  }
  return args;
}

std::string RoundsFigure(const std::string& comparison,
                         const std::string& side,
                         double* median) {
  // A copy, as sorting the kept list would lose the order of the rounds.
  std::vector<double> v = TimesOf(comparison, side);
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  // The middle value, or the mean of the two middle ones: 3, 1, 2, 10 gives 2.5 and the text "2.5
  // [1.0-10.0] of 4". Without rounds `median` is set to -1 and the text is "-".
  const double middle =
      n == 0 ? -1 : (n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
  if (median)
    *median = middle;
  if (v.empty())
    return "-";
  char text[96];
  std::snprintf(text, sizeof(text), "%.1f [%.1f-%.1f] of %zu", middle,
                v.front(), v.back(), n);
  return text;
}

}  // namespace call_road
