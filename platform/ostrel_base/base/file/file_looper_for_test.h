// The file looper that the file jobs of one test run on, made for the test
// and ended with it. Only for tests.
#pragma once

#include "base/threading/looper.h"

namespace base::file {

class FileLooperForTest {
 public:
  FileLooperForTest() {
    threading::LooperOptions options;
    options.create_main = false;
    options.create_io = false;
    options.create_worker = false;
    options.create_compute = false;
    options.async_worker_count = 1;
    threading::LooperThread::InitializeLoopers("filejobs", options);
  }
  ~FileLooperForTest() { threading::LooperThread::UnInitializeLoopers(); }
  FileLooperForTest(const FileLooperForTest&) = delete;
  FileLooperForTest& operator=(const FileLooperForTest&) = delete;
};

}  // namespace base::file
