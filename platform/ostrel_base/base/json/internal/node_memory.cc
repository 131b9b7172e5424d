#include "base/json/internal/node_memory.h"

#include <algorithm>
#include <cstdint>

#include "base/json/internal/node_allocator.h"

namespace base::json::internal {

namespace {

constexpr size_t kMinChunk = 1024;
constexpr size_t kMaxChunk = 256 * 1024;

constexpr size_t RoundUp(size_t size) {
  return (size + kNodeAlignment - 1) & ~(kNodeAlignment - 1);
}

// Each thread keeps the first block of the last small arena that ended on
// it, so that reading one small document after another allocates nothing
// for its arena. Plain data, so that it can be used while the thread's other
// objects are destroyed; SpareBlockCloser frees the block at thread exit.
constexpr size_t kMaxSpareBlock = 64 * 1024;

struct SpareBlock {
  void* block;
  size_t size;
  bool closed;
};
thread_local SpareBlock t_spare = {nullptr, 0, false};

struct SpareBlockCloser {
  ~SpareBlockCloser() {
    ::operator delete(t_spare.block);
    t_spare = {nullptr, 0, true};
  }
};
thread_local SpareBlockCloser t_spare_closer;

void* TakeSpareBlock(size_t size) {
  SpareBlock& spare = t_spare;
  // Only a block of the same size: a larger one would be pinned by a
  // smaller document.
  if (spare.block == nullptr || spare.size != size)
    return nullptr;
  void* block = spare.block;
  spare.block = nullptr;
  return block;
}

void GiveBackBlock(void* block, size_t size) {
  SpareBlock& spare = t_spare;
  if (spare.block == nullptr && !spare.closed && size <= kMaxSpareBlock) {
    // Makes sure the closer runs at this thread's exit.
    static_cast<void>(&t_spare_closer);
    spare.block = block;
    spare.size = size;
    return;
  }
  ::operator delete(block);
}

// The arena that container storage made on this thread comes from; plain
// data, so that it never needs constructing or destroying. (The default TLS
// model: the library is also loaded with dlopen, where static TLS may be
// short.)
thread_local NodeArena* t_reading_into = nullptr;

class ContainerResource final : public std::pmr::memory_resource {
 private:
  void* do_allocate(size_t bytes, size_t alignment) override {
    if (alignment > kNodeAlignment)
      throw std::bad_alloc();
    return AllocateContainerStorage(bytes);
  }
  void do_deallocate(void* block, size_t, size_t) override {
    FreeContainerStorage(block);
  }
  bool do_is_equal(const memory_resource& other) const noexcept override {
    return this == &other;
  }
};

}  // namespace

void* AllocateContainerStorage(size_t bytes) {
  return AllocateNode(bytes, t_reading_into);
}

// A tree being freed counts off its containers' storage itself (see
// FreeEmptied); this is storage freed on its own, when a container grows or
// goes.
void FreeContainerStorage(void* block) noexcept {
  FreeNode(block);
}

ReadingInto::ReadingInto(NodeArena* arena) noexcept : outer_(t_reading_into) {
  t_reading_into = arena;
}

ReadingInto::~ReadingInto() {
  t_reading_into = outer_;
}

std::pmr::memory_resource* ContainerStorageResource() noexcept {
  static ContainerResource* const resource = new ContainerResource();
  return resource;
}

NodeArena* NodeArena::Create(size_t expected) {
  // Sizes are powers of two, so that documents of similar size share the
  // spare block.
  size_t size = kMinChunk;
  const size_t wanted = RoundUp(sizeof(NodeArena)) + RoundUp(expected);
  while (size < wanted && size < kMaxChunk)
    size *= 2;
  void* block = TakeSpareBlock(size);
  if (block == nullptr)
    block = ::operator new(size);
  char* start = static_cast<char*>(block);
  return new (block)
      NodeArena(size, start + RoundUp(sizeof(NodeArena)), start + size);
}

NodeArena::NodeArena(size_t first_block_size, char* next, char* end)
    : first_block_size_(first_block_size),
      next_(next),
      end_(end),
      next_chunk_size_(std::min(first_block_size * 2, kMaxChunk)) {}

void NodeArena::Destroy() noexcept {
  while (chunks_) {
    Chunk* previous = chunks_->previous;
    ::operator delete(chunks_);
    chunks_ = previous;
  }
  const size_t size = first_block_size_;
  this->~NodeArena();
  GiveBackBlock(this, size);
}

void NodeArena::AddChunk(size_t at_least) {
  const size_t size =
      std::max(next_chunk_size_, RoundUp(sizeof(Chunk)) + RoundUp(at_least));
  auto* chunk = static_cast<Chunk*>(::operator new(size));
  chunk->previous = chunks_;
  chunks_ = chunk;
  next_ = reinterpret_cast<char*>(chunk) + RoundUp(sizeof(Chunk));
  end_ = reinterpret_cast<char*>(chunk) + size;
  next_chunk_size_ = std::min(next_chunk_size_ * 2, kMaxChunk);
}

void NodeArena::Finish() noexcept {
  // live_ was kReaderShare + handed_out_ - freed; it becomes the parts
  // still out.
  const size_t share = kReaderShare - handed_out_;
  if (live_.fetch_sub(share, std::memory_order_acq_rel) == share)
    Destroy();
}

}  // namespace base::json::internal
