/*
 * Walks a directory with the standard filesystem iterators and passes on the regular files and
 * directories whose names match a pattern. FindFiles does the blocking walk, and the finder posts
 * that walk to a runner and forwards each match to its callback. The finder and the posted job
 * share a core object that holds the callback and two flags: `stopped` ends the walk and silences
 * it, `running` admits one search at a time. Both ways in compile the pattern through the same
 * helper, which also reports bad ones.
 */
#include "base/file/file_finder.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <regex>
#include <system_error>

#include "base/analytics/analyser.h"
#include "base/file/job_thread.h"
#include "base/log/log_writer.h"

namespace base::file {
namespace fs = std::filesystem;
namespace {

// Reported to the program's analytics when a pattern cannot be used.
constexpr char kRegexErrorEvent[] = "e#file_find_regex_error";

// false for a pattern that is not a valid regular expression; an empty
// pattern leaves `regex` empty (everything matches).
bool CompilePattern(const std::string& pattern,
                    std::optional<std::regex>& regex) {
  if (pattern.empty())
    return true;
  try {
    regex.emplace(pattern, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    KLOG(1) << "file finder: bad pattern \"" << pattern << "\": " << e.what();
    analytics::RaiseEvent(kRegexErrorEvent, {{"message", e.what()}});
    return false;
  }
  return true;
}

// Whether `name` matches. A name the library gives up on (too complex to
// decide) does not; the first such name of a walk is reported.
bool Matches(const std::optional<std::regex>& regex,
             const std::string& name,
             bool& error_reported) {
  if (!regex)
    return true;
  try {
    return std::regex_search(name, *regex);
  } catch (const std::regex_error& e) {
    if (!error_reported) {
      error_reported = true;
      KLOG(3) << "file finder: pattern gave up on a name: " << e.what();
      analytics::RaiseEvent(kRegexErrorEvent,
                            {{"message", e.what()}, {"file_name", name}});
    }
    return false;
  }
}

// Held by shared_ptr from the finder and from the posted job, so the callback and flags outlive a
// finder that is destroyed in its own callback. `owner` is a plain pointer, so test `stopped`
// before passing it on.
struct FinderCore {
  FileFinder* owner = nullptr;
  FileFinder::Callback callback;
  std::atomic<bool> stopped{false};
  std::atomic<bool> running{false};
};

class FileFinderImpl : public FileFinder {
 public:
  explicit FileFinderImpl(Callback callback)
      : core_(std::make_shared<FinderCore>()) {
    core_->owner = this;
    core_->callback = std::move(callback);
  }
  ~FileFinderImpl() override {
    // Raised before Close, so that a walk in progress ends at its next entry.
    core_->stopped = true;
    runner_.Close();
  }

  int Find(const std::string& dir,
           const std::string& pattern,
           bool recursive) override {
    if (core_->stopped)
      return ECANCELED;
    // Compiled here just to refuse a bad pattern at once, with no callback; FindFiles compiles it
    // again for the walk.
    std::optional<std::regex> regex;
    if (!CompilePattern(pattern, regex))
      return EINVAL;
    // Test and set in one atomic step, so two threads calling Find together cannot both start a
    // walk.
    if (core_->running.exchange(true))
      return EBUSY;
    const bool posted = runner_.Post([core = core_, dir, pattern, recursive] {
      const int error = FindFiles(
          dir, pattern, recursive,
          [&core](const FindElementInfo& element) {
            if (!core->stopped)
              core->callback(core->owner, element, false);
          },
          &core->stopped);
      // `running` stays true on this path, which does no harm: `stopped` is never cleared, and
      // Find tests it first.
      if (core->stopped)
        return;
      // Cleared first, so that the end callback may start the next search.
      core->running = false;
      FindElementInfo end;
      end.error = error;
      core->callback(core->owner, end, true);
    });
    if (!posted) {
      // Without this reset the finder would answer EBUSY from now on, although no walk exists.
      core_->running = false;
      return ECANCELED;
    }
    return 0;
  }

  void Stop() override { core_->stopped = true; }

 private:
  std::shared_ptr<FinderCore> core_;
  internal::JobRunner runner_;
};

}  // namespace

std::unique_ptr<FileFinder> CreateFileFinder(FileFinder::Callback callback) {
  if (!callback)
    return nullptr;
  return std::make_unique<FileFinderImpl>(std::move(callback));
}

int FindFiles(const std::string& dir,
              const std::string& pattern,
              bool recursive,
              const std::function<void(const FindElementInfo& element)>& visit,
              const std::atomic<bool>* cancel) {
  std::optional<std::regex> regex;
  if (!CompilePattern(pattern, regex))
    return EINVAL;
  if (dir.empty())
    return ENOENT;
  const fs::path root(dir);
  std::error_code ec;
  // Follows links, so a link to a directory is accepted as the root, unlike links met during the
  // walk.
  const fs::file_status status = fs::status(root, ec);
  if (ec)
    return ec.value();
  if (status.type() != fs::file_type::directory)
    return ENOTDIR;

  bool regex_error_reported = false;
  auto report = [&](const fs::directory_entry& entry) {
    std::error_code entry_ec;
    FindElementInfo element;
    // Asks about the entry itself, not a link's target, so links fall to the default case, as do
    // sockets, FIFOs and entries whose status cannot be read.
    switch (entry.symlink_status(entry_ec).type()) {
      case fs::file_type::regular:
        element.type = kFindTypeFile;
        element.size = entry.file_size(entry_ec);
        // On failure file_size returns the largest uintmax_t value, which must not be passed on as
        // a size.
        if (entry_ec)
          element.size = 0;
        break;
      case fs::file_type::directory:
        element.type = kFindTypeDirectory;
        break;
      default:
        return;
    }
    if (!Matches(regex, entry.path().filename().string(), regex_error_reported))
      return;
    // The match looked at the last name alone, but the caller gets the path below the root:
    // /r/sub/a under /r becomes "sub/a".
    element.name = entry.path().lexically_relative(root).generic_string();
    visit(element);
  };
  auto cancelled = [cancel] { return cancel && cancel->load(); };

  if (recursive) {
    // With this option an unreadable root gives an empty walk and a result of 0, not an error.
    fs::recursive_directory_iterator it(
        root, fs::directory_options::skip_permission_denied, ec);
    // A failed increment sets `ec` and ends the loop; the last line then returns its value.
    for (const fs::recursive_directory_iterator end; !ec && it != end;
         it.increment(ec)) {
      if (cancelled())
        return ECANCELED;
      report(*it);
    }
  } else {
    fs::directory_iterator it(
        root, fs::directory_options::skip_permission_denied, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
      if (cancelled())
        return ECANCELED;
      report(*it);
    }
  }
  return ec ? ec.value() : 0;
}

}  // namespace base::file
