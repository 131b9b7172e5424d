/*
 * Runs readers over small temporary files and compares the callbacks they make with a written-out
 * list of events. A recording delegate drives each reader: every start or block it is told of
 * makes it ask for the next block, so after Start the reading keeps itself going on the looper
 * thread. The test thread meanwhile sleeps on a condition variable and looks at the events under
 * the delegate's mutex. Delegates are declared ahead of their readers or own them, since a reader
 * holds a bare pointer to its delegate and calls it until stopped.
 */
#include "base/file/file_reader.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/file/file_looper_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace base::file {
namespace file_reader_test {
namespace {

// Upper bound on each wait. A notification ends the wait much earlier, so this limits how long a
// hanging reader can hold up the tests.
constexpr auto kTimeout = std::chrono::seconds(30);

// Records what the reader reports and asks for the next block after the start
// and after every block, as the uploaders do.
class Recorder : public FileReader::Delegate {
 public:
  void OnReadStart(FileReader* reader, int64_t file_size) override {
    Record("start:" + std::to_string(file_size));
    // ReadNext below is still called after Stop, so a read task is queued that has to notice the
    // stop by itself and report nothing.
    if (stop_on_start_)
      reader->Stop();
    reader->ReadNext();
  }
  void OnReadData(FileReader* reader, const char* data, size_t size) override {
    Record("data:" + std::string(data, size));
    reader->ReadNext();
  }
  void OnReadComplete(FileReader*, int result) override {
    // Must come before the lock below: Record takes the same non-recursive mutex. It also puts the
    // event in the list before done_ turns true, so a waiter that sees done_ sees the completion
    // event too.
    Record("complete:" + std::to_string(result));
    std::lock_guard lock(mutex_);
    done_ = true;
    changed_.notify_all();
  }

  // The events so far, once completion was reported.
  std::vector<std::string> WaitForCompletion() {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kTimeout, [&] { return done_; }));
    return events_;
  }
  // For runs that never complete, such as a stopped reader, where WaitForCompletion would time
  // out.
  void WaitForEvents(size_t count) {
    std::unique_lock lock(mutex_);
    EXPECT_TRUE(changed_.wait_for(lock, kTimeout,
                                  [&] { return events_.size() >= count; }));
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Call before Start: the flag is read on the looper thread without the mutex.
  void set_stop_on_start() { stop_on_start_ = true; }

 private:
  void Record(std::string event) {
    // Events are added on the looper thread while the test thread reads them, hence the lock here
    // and the copies returned by the getters.
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  bool done_ = false;
  bool stop_on_start_ = false;
};

// Passes offset and block size on unchecked. Bad values still give a reader, which reports EINVAL
// through OnReadComplete once started.
std::unique_ptr<FileReader> MakeReader(const std::string& path,
                                       int64_t offset,
                                       int64_t block_size,
                                       FileReader::Delegate* delegate) {
  auto request = std::make_unique<FileReader::Request>();
  request->path = path;
  request->offset = offset;
  request->block_size = block_size;
  return CreateFileReader(std::move(request), delegate);
}

// The jobs run on the file looper.
class FileReaderTest : public ::testing::Test {
 protected:
  // Lives as long as the fixture, so readers local to a test body are destroyed before the looper
  // is shut down.
  FileLooperForTest file_looper_;
};

TEST_F(FileReaderTest, DeliversBlocksFromTheOffsetThenCompletes) {
  util::file::TempDirForTest dir;
  const std::string digits = dir.Write("digits", "0123456789");
  const std::string empty = dir.Write("empty", "");
  using Events = std::vector<std::string>;
  // With offset 0 and block size 4, the ten digits arrive as 4, 4 and 2 bytes, and the task that
  // delivers the last block also completes. Offset 10 is already the end, so the first ReadNext
  // completes without data. The empty file is completed by the opening task itself, and the
  // ReadNext asked for in OnReadStart is then ignored. The start event carries the whole file size
  // whatever the offset, so offset 6 still gives start:10.
  const struct {
    std::string path;
    int64_t offset;
    int64_t block_size;
    Events want;
  } cases[] = {
      {digits,
       0,
       4,
       {"start:10", "data:0123", "data:4567", "data:89", "complete:0"}},
      {digits, 0, 10, {"start:10", "data:0123456789", "complete:0"}},
      {digits, 0, 100, {"start:10", "data:0123456789", "complete:0"}},
      {digits, 6, 3, {"start:10", "data:678", "data:9", "complete:0"}},
      {digits, 10, 3, {"start:10", "complete:0"}},
      {empty, 0, 4, {"start:0", "complete:0"}},
      // Without a readable regular file there is no start.
      {dir.Path("missing"), 0, 4, {"complete:" + std::to_string(ENOENT)}},
      {dir.path(), 0, 4, {"complete:" + std::to_string(EISDIR)}},
      {digits, 0, 0, {"complete:" + std::to_string(EINVAL)}},
      {digits, -1, 4, {"complete:" + std::to_string(EINVAL)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " offset " + std::to_string(c.offset) + " block " +
                 std::to_string(c.block_size));
    Recorder recorder;
    auto reader = MakeReader(c.path, c.offset, c.block_size, &recorder);
    ASSERT_NE(reader, nullptr);
    EXPECT_TRUE(reader->Start());
    // The first Start has claimed the reader, so a second one is refused and cannot open the file
    // again or repeat the start event.
    EXPECT_FALSE(reader->Start());
    EXPECT_EQ(recorder.WaitForCompletion(), c.want);
    reader.reset();                        // waits for the reader's thread
    EXPECT_EQ(recorder.events(), c.want);  // nothing after completion
  }
}

TEST_F(FileReaderTest, SeekMovesTheNextBlock) {
  util::file::TempDirForTest dir;
  const std::string path = dir.Write("digits", "0123456789");

  class SeekOnStart : public Recorder {
   public:
    void OnReadStart(FileReader* reader, int64_t file_size) override {
      // Queued before the ReadNext that the base method asks for, so the position is 7 when the
      // first block is read. Blocks of 2 then give bytes 7 and 8, and byte 9 alone.
      reader->Seek(7);
      Recorder::OnReadStart(reader, file_size);
    }
  } recorder;
  auto reader = MakeReader(path, 0, 2, &recorder);
  reader->Start();
  EXPECT_EQ(recorder.WaitForCompletion(),
            (std::vector<std::string>{"start:10", "data:78", "data:9",
                                      "complete:0"}));
}

TEST_F(FileReaderTest, StopEndsTheCallbacks) {
  util::file::TempDirForTest dir;
  const std::string path = dir.Write("digits", "0123456789");
  Recorder recorder;
  recorder.set_stop_on_start();
  auto reader = MakeReader(path, 0, 4, &recorder);
  reader->Start();
  // Completion never comes here, so the test waits for the start event instead.
  recorder.WaitForEvents(1);
  reader.reset();  // waits for the reader's thread, which had a ReadNext queued
  EXPECT_EQ(recorder.events(), std::vector<std::string>{"start:10"});
}

// The buffer form gets every block without a copy and may keep it.
TEST_F(FileReaderTest, DelegateExGetsSharedBuffers) {
  util::file::TempDirForTest dir;
  // Three full blocks and a rest of 123 bytes, which makes the four blocks expected below. The
  // pattern repeats every 251 bytes, which does not divide 65536: the blocks begin with the values
  // 0, 25, 50 and 75, so swapped or repeated blocks would change the joined content.
  std::string content(3 * 65536 + 123, '\0');
  for (size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>(i % 251);
  const std::string path = dir.Write("data", content);

  class Collector : public FileReader::DelegateEx {
   public:
    void OnReadStart(FileReader* reader, int64_t) override {
      reader->ReadNext();
    }
    void OnReadData(FileReader* reader, const Buffer& data) override {
      // Keeps a reference, not a copy of the bytes. The reader makes a new buffer for each block,
      // so later reads leave the kept ones alone.
      blocks.push_back(data);
      reader->ReadNext();
    }
    void OnReadComplete(FileReader*, int result) override {
      std::lock_guard lock(mutex);
      this->result = result;
      done.notify_all();
    }
    std::vector<Buffer> blocks;
    std::mutex mutex;
    std::condition_variable done;
    // Means not completed yet; the reader reports 0 or a positive errno value.
    int result = -1;
  } collector;

  auto reader = MakeReader(path, 0, 65536, &collector);
  reader->Start();
  {
    std::unique_lock lock(collector.mutex);
    ASSERT_TRUE(collector.done.wait_for(
        lock, kTimeout, [&] { return collector.result != -1; }));
  }
  reader.reset();
  EXPECT_EQ(collector.result, 0);
  ASSERT_EQ(collector.blocks.size(), 4u);
  std::string joined;
  for (const auto& block : collector.blocks)
    joined.append(block->begin(), block->end());
  EXPECT_EQ(joined, content);
}

// An uploader drops its reader from inside the reader's callback; nothing of
// the reader may be touched afterwards (AddressSanitizer watches).
TEST_F(FileReaderTest, DelegateMayDestroyTheReaderInsideACallback) {
  util::file::TempDirForTest dir;
  const std::string path = dir.Write("digits", "0123456789");

  class Dropper : public FileReader::Delegate {
   public:
    void OnReadStart(FileReader* reader, int64_t) override {
      reader->ReadNext();
    }
    void OnReadData(FileReader*, const char*, size_t) override {
      std::lock_guard lock(mutex);
      // Runs the reader's destructor inside its own callback. The task holds the shared core,
      // finds it stopped on return and skips the completion that would otherwise follow the last
      // block.
      reader.reset();
      dropped = true;
      done.notify_all();
    }
    void OnReadComplete(FileReader*, int) override {
      std::lock_guard lock(mutex);
      completed = true;
    }

    std::unique_ptr<FileReader> reader;
    std::mutex mutex;
    std::condition_variable done;
    bool dropped = false;
    bool completed = false;
  } dropper;

  {
    // OnReadData takes the same mutex, so it cannot reset the pointer until the assignment and the
    // Start call are both done.
    std::lock_guard lock(dropper.mutex);
    dropper.reader =
        MakeReader(path, 0, 100, &dropper);  // one block is the whole file
    dropper.reader->Start();
  }
  std::unique_lock lock(dropper.mutex);
  ASSERT_TRUE(
      dropper.done.wait_for(lock, kTimeout, [&] { return dropper.dropped; }));
  EXPECT_FALSE(dropper.completed);
}

TEST_F(FileReaderTest, CreateNeedsRequestAndDelegate) {
  Recorder recorder;
  EXPECT_EQ(CreateFileReader(nullptr, &recorder), nullptr);
  EXPECT_EQ(CreateFileReader(std::make_unique<FileReader::Request>(), nullptr),
            nullptr);
}

}  // namespace
}  // namespace file_reader_test
}  // namespace base::file
