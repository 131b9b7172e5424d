#include "process/out_of_memory.h"

#include <unistd.h>

#include <cstdlib>
#include <new>

namespace tavelin {

namespace {

// Appends the decimal digits of `value` at `out`; returns the end.
char* AppendNumber(char* out, size_t value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0)
    *out++ = digits[--n];
  return out;
}

char* AppendText(char* out, const char* text) {
  while (*text)
    *out++ = *text++;
  return out;
}

// What the standard allocation functions do when they fail: the
// new-handler may free something and ask for another try; without one the
// process ends here instead of unwinding through callers that were never
// written to survive it.
void* Allocate(size_t size) {
  if (size == 0)
    size = 1;
  for (;;) {
    if (void* p = std::malloc(size))
      return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler)
      OnAllocationFailure(size);
    handler();
  }
}

void* AllocateAligned(size_t size, std::align_val_t alignment) {
  size_t align = static_cast<size_t>(alignment);
  if (align < sizeof(void*))
    align = sizeof(void*);
  if (size == 0)
    size = 1;
  for (;;) {
    void* p = nullptr;
    if (::posix_memalign(&p, align, size) == 0)
      return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler)
      OnAllocationFailure(size);
    handler();
  }
}

}  // namespace

void OnAllocationFailure(size_t size) noexcept {
  // Formatted on the stack: there is no memory to ask for.
  char line[80];
  char* end = AppendText(line, "memory allocation of ");
  end = AppendNumber(end, size);
  end = AppendText(end, " bytes failed\n");
  const char* p = line;
  while (p < end) {
    ssize_t n = ::write(STDERR_FILENO, p, static_cast<size_t>(end - p));
    if (n <= 0)
      break;
    p += n;
  }
  std::abort();
}

}  // namespace tavelin

// --- The replacement allocation functions
// -------------------------------------

void* operator new(size_t size) {
  return tavelin::Allocate(size);
}

void* operator new[](size_t size) {
  return tavelin::Allocate(size);
}

void* operator new(size_t size, std::align_val_t alignment) {
  return tavelin::AllocateAligned(size, alignment);
}

void* operator new[](size_t size, std::align_val_t alignment) {
  return tavelin::AllocateAligned(size, alignment);
}

void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}

void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}

void* operator new(size_t size,
                   std::align_val_t alignment,
                   const std::nothrow_t&) noexcept {
  size_t align = static_cast<size_t>(alignment);
  void* p = nullptr;
  if (::posix_memalign(&p, align < sizeof(void*) ? sizeof(void*) : align,
                       size == 0 ? 1 : size) != 0)
    return nullptr;
  return p;
}

void* operator new[](size_t size,
                     std::align_val_t alignment,
                     const std::nothrow_t& tag) noexcept {
  return operator new(size, alignment, tag);
}

void operator delete(void* p) noexcept {
  std::free(p);
}

void operator delete[](void* p) noexcept {
  std::free(p);
}

void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}

void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}

void operator delete(void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}

void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept {
  std::free(p);
}

void operator delete(void* p,
                     std::align_val_t,
                     const std::nothrow_t&) noexcept {
  std::free(p);
}

void operator delete[](void* p,
                       std::align_val_t,
                       const std::nothrow_t&) noexcept {
  std::free(p);
}
