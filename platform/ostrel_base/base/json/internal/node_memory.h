// Memory for the heap parts of JsonValue and Variant trees: text, the
// container objects and (JsonValue) the text of strings.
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
#include <new>
#include <utility>

namespace base::json::internal {

class NodeArena;

// A block of `size` bytes aligned for any node, from `arena` or (null) from
// the heap. FreeNode returns it to wherever it came from.
void* AllocateNode(size_t size, NodeArena* arena);
void FreeNode(void* block) noexcept;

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

  void Free(void* block) noexcept;

  template <class T>
  void Delete(T* node) noexcept {
    node->~T();
    Free(node);
  }

 private:
  void Flush() noexcept;

  NodeArena* arena_ = nullptr;
  size_t count_ = 0;
};

// The arena of one document. Only the reading thread allocates from it, and
// only until Finish; its parts may be freed anywhere at any time. The arena
// itself lives at the start of its first block.
class NodeArena {
 public:
  // `expected` is a guess at the bytes the document's parts will take.
  static NodeArena* Create(size_t expected);

  NodeArena(const NodeArena&) = delete;
  NodeArena& operator=(const NodeArena&) = delete;

  void* Allocate(size_t size);
  // The reader is done: from now on the arena lives exactly as long as the
  // parts it handed out (it is freed here if none is left).
  void Finish() noexcept;
  // `count` parts are freed.
  void Release(size_t count = 1) noexcept;

 private:
  struct Chunk {
    Chunk* previous;
    size_t size;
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

}  // namespace base::json::internal
