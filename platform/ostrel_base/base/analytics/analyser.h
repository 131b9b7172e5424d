// The door through which the base library reports events of its own (a
// failing database, a bad file pattern, ...) to the program's analytics. The
// program installs one Analyser; without one, events are dropped.
#pragma once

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

  // One event with its properties. Called on whatever thread raised the
  // event, so an implementation must be thread-safe.
  virtual void LogEventWithProperties(
      const std::string& name,
      std::map<std::string, std::string>&& properties);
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
