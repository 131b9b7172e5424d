// Memory for the heap parts of JsonValue and Variant trees: text, the
// container objects, their element storage and (JsonValue) the text of
// strings.
//
// A value built by hand takes each part from the heap. A document being read
// takes its parts from one arena: a few large blocks instead of one
// allocation per value, which is most of what reading used to cost. Every
// part is freed on its own as before, on any thread; the arena's blocks go
// back to the heap when the reader is done with it and its last part is
// freed. A part kept from a document therefore keeps the memory of all of
// that document's text and containers until it is freed.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory_resource>
#include <new>
#include <utility>

namespace base::json::internal {

// The arena of one document. Only the reading thread allocates from it, and
// only until Finish; its parts may be freed anywhere at any time. The arena
// itself lives at the start of its first block.
class NodeArena {
 public:
  // `expected` is a guess at the bytes the document's parts will take.
  static NodeArena* Create(size_t expected);

  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  // `size` is a multiple of kNodeAlignment.
  void* Allocate(size_t size) {
    if (static_cast<size_t>(end_ - next_) < size)
      AddChunk(size);
    void* block = next_;
    next_ += size;
    ++handed_out_;
    return block;
  }
  // The parts handed out so far.
  size_t handed_out() const { return handed_out_; }
  // The reader is done: from now on the arena lives exactly as long as the
  // parts it handed out (it is freed here if none is left).
  void Finish() noexcept;
  // `count` parts are freed.
  void Release(size_t count = 1) noexcept {
    if (live_.fetch_sub(count, std::memory_order_acq_rel) == count)
      Destroy();
  }

 private:
  struct Chunk {
    Chunk* previous;
  };

  NodeArena(size_t first_block_size, char* next, char* end);
  ~NodeArena() = default;
  void Destroy() noexcept;
  void AddChunk(size_t at_least);

  // Parts handed out and not freed, plus kReaderShare until Finish. The
  // share keeps frees during reading (a replaced duplicate, a refused
  // document) from ending the arena early.
  static constexpr size_t kReaderShare = size_t{1} << 62;
  std::atomic<size_t> live_{kReaderShare};
  size_t handed_out_ = 0;
  const size_t first_block_size_;
  // Blocks added after the first one.
  Chunk* chunks_ = nullptr;
  char* next_;
  char* end_;
  size_t next_chunk_size_;
};

inline constexpr size_t kNodeAlignment = alignof(std::max_align_t);

// Every block starts with the arena it came from (null: the heap), padded so
// that what follows keeps the heap's alignment. The padding has room for the
// seal of a container (see SealNode).
struct alignas(kNodeAlignment) NodeHeader {
  NodeArena* arena;
  size_t sealed_parts;
};

// A block of `size` bytes aligned for any node, from `arena` or (null) from
// the heap. FreeNode returns it to wherever it came from.
inline void* AllocateNode(size_t size, NodeArena* arena) {
  const size_t total =
      (sizeof(NodeHeader) + size + kNodeAlignment - 1) & ~(kNodeAlignment - 1);
  void* raw = arena ? arena->Allocate(total) : ::operator new(total);
  auto* header = static_cast<NodeHeader*>(raw);
  header->arena = arena;
  header->sealed_parts = 0;
  return header + 1;
}

// A container that its reader built with all that is under it in
// `parts` parts of one arena, none from the heap, may be sealed: freeing it
// then counts the parts off at once instead of walking it. The seal holds
// only while the container and everything under it stays as read, so
// whatever changes a sealed container unseals it first; a type whose
// containers can change below a container without touching it must not
// seal.
inline void SealNode(void* block, size_t parts) noexcept {
  (static_cast<NodeHeader*>(block) - 1)->sealed_parts = parts;
}

inline void UnsealNode(void* block) noexcept {
  (static_cast<NodeHeader*>(block) - 1)->sealed_parts = 0;
}

inline void FreeNode(void* block) noexcept {
  NodeHeader* header = static_cast<NodeHeader*>(block) - 1;
  if (header->arena)
    header->arena->Release();
  else
    ::operator delete(header);
}

template <class T, class... Args>
T* NewNode(NodeArena* arena, Args&&... args) {
  void* block = AllocateNode(sizeof(T), arena);
  try {
    return new (block) T(std::forward<Args>(args)...);
  } catch (...) {
    FreeNode(block);
    throw;
  }
}

template <class T>
void DeleteNode(T* node) noexcept {
  node->~T();
  FreeNode(node);
}

// Frees the parts of a whole tree: the parts of one arena are counted off
// together, one update for the lot instead of one per part.
class NodeFreeBatch {
 public:
  NodeFreeBatch() = default;
  NodeFreeBatch(const NodeFreeBatch&) = delete;
  NodeFreeBatch& operator=(const NodeFreeBatch&) = delete;
  ~NodeFreeBatch() { Flush(); }

  void Free(void* block) noexcept {
    NodeHeader* header = static_cast<NodeHeader*>(block) - 1;
    NodeArena* arena = header->arena;
    if (arena == nullptr) {
      ::operator delete(header);
      return;
    }
    if (arena != arena_) {
      Flush();
      arena_ = arena;
    }
    ++count_;
  }

  template <class T>
  void Delete(T* node) noexcept {
    node->~T();
    Free(node);
  }

  // Frees a sealed container (see SealNode) with all that is under it, and
  // returns true; false, freeing nothing, when the container is not sealed.
  bool FreeSealed(void* block) noexcept {
    const NodeHeader* header = static_cast<NodeHeader*>(block) - 1;
    if (header->sealed_parts == 0)
      return false;
    if (header->arena != arena_) {
      Flush();
      arena_ = header->arena;
    }
    count_ += header->sealed_parts;
    return true;
  }

 private:
  void Flush() noexcept {
    if (count_ > 0)
      arena_->Release(count_);
    arena_ = nullptr;
    count_ = 0;
  }

  NodeArena* arena_ = nullptr;
  size_t count_ = 0;
};

// While one lives, container storage made on this thread comes from `arena`
// (null: the heap). Only the reader of a document sets one, around building
// its tree.
class ReadingInto {
 public:
  explicit ReadingInto(NodeArena* arena) noexcept;
  ReadingInto(const ReadingInto&) = delete;
  ReadingInto& operator=(const ReadingInto&) = delete;
  ~ReadingInto();

 private:
  NodeArena* const outer_;
};

// The same storage for containers with a polymorphic allocator (Variant's).
std::pmr::memory_resource* ContainerStorageResource() noexcept;

}  // namespace base::json::internal
