// The door through which the base library reports events of its own (a
// failing database, a bad file pattern, ...) to the program's analytics. The
// program installs one Analyser; without one, events are dropped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace base::analytics {

class Analyser {
 public:
  Analyser();
  virtual ~Analyser();

  Analyser(const Analyser&) = delete;
  Analyser& operator=(const Analyser&) = delete;

  // Every operation is called on whatever thread raised it, so an
  // implementation must be thread-safe. Each does nothing unless overridden;
  // the base library itself raises only LogEventWithProperties (through
  // RaiseEvent), the others are there for the program's own reporters.

  // One event with its properties, sent with the program's next batch.
  virtual void LogEventWithProperties(
      const std::string& name,
      std::map<std::string, std::string>&& properties);
  // One event with its properties that should leave without waiting for a
  // batch (for example just before the process may end).
  virtual void LogEventWithPropertiesImmediately(
      const std::string& name,
      std::map<std::string, std::string>&& properties);
  // One event without properties.
  virtual void LogEvent(const std::string& name);
  // How long something took, in milliseconds.
  virtual void LogTimingEvent(const std::string& name,
                              uint64_t duration_ms,
                              std::map<std::string, std::string>&& properties);
  // A count to be added to the named counter.
  virtual void LogCounter(const std::string& name, int64_t delta);
  // A failure with its code and a message free of user data.
  virtual void LogError(const std::string& name,
                        int64_t code,
                        const std::string& message);
  // A property sent with every later event; an empty value removes it.
  virtual void SetCommonProperty(const std::string& key,
                                 const std::string& value);
  // The signed-in user the later events belong to; empty when signed out.
  virtual void SetUserId(const std::string& user_id);
  // Events are accepted (true) or dropped (false) from now on.
  virtual void SetEnabled(bool enabled);
  // Sends what has been collected so far.
  virtual void Flush();
};

// Installs the analyser that receives the base library's events; null
// uninstalls. Thread-safe; an event being raised during the switch reaches
// either the old or the new analyser.
void InitializeOstrelLogEventReport(std::shared_ptr<Analyser> analyser);

// Raises an event of the base library. Does nothing when no analyser is
// installed. Never call it with a lock held that the analyser might take.
void RaiseEvent(const std::string& name,
                std::map<std::string, std::string> properties);

}  // namespace base::analytics
