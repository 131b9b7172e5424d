// Roots shared by every generated record that crosses the typed interfaces of
// the model framework (data held in view-model states, action arguments and
// results, model and channel events), and the type-erased root of every
// observable state class. The records are deleted through these bases, so each
// has a virtual destructor and nothing else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kevda {

class TypedDataStruct {
 public:
  TypedDataStruct() = default;
  TypedDataStruct(const TypedDataStruct&) = default;
  TypedDataStruct& operator=(const TypedDataStruct&) = default;
  virtual ~TypedDataStruct();
};

class TypedActionArgs {
 public:
  TypedActionArgs() = default;
  TypedActionArgs(const TypedActionArgs&) = default;
  TypedActionArgs& operator=(const TypedActionArgs&) = default;
  virtual ~TypedActionArgs();
};

class TypedActionResult {
 public:
  TypedActionResult() = default;
  TypedActionResult(const TypedActionResult&) = default;
  TypedActionResult& operator=(const TypedActionResult&) = default;
  virtual ~TypedActionResult();
};

class TypedEvent {
 public:
  TypedEvent() = default;
  TypedEvent(const TypedEvent&) = default;
  TypedEvent& operator=(const TypedEvent&) = default;
  virtual ~TypedEvent();
};

// Lets code that does not know a state's value type (view-model adapters,
// holders of many states) read and watch it. The value comes as a pointer to
// an immutable snapshot.
class BaseState {
 public:
  using SharedObserver = std::function<void(const std::shared_ptr<void>&)>;

  BaseState() = default;
  BaseState(const BaseState&) = default;
  BaseState& operator=(const BaseState&) = default;
  virtual ~BaseState();

  virtual std::shared_ptr<void> GetSharedValue() const = 0;
  // Calls `observer` once with the current value before returning, then on
  // every change. `key` names the observer for removal.
  virtual void ObserveSharedValue(uint64_t key, SharedObserver observer) = 0;

 protected:
  // Class-wide room for a derived state that refuses to bind into a cycle
  // of its own sources: the flag says a walk over the sources is under way,
  // the vector holds what it has met. No state of the framework walks its
  // sources yet, so nothing reads or changes them; both are constant-
  // initialised, so loading the library runs no code for them.
  static bool detecting_circular_reference;
  static std::vector<std::shared_ptr<void>> circular_detection_references;
};

}  // namespace kevda
