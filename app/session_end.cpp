/*
 * Asks each live object for a prompt and stops at the first refusal; the reachability checks only
 * read environment variables and connect to nothing.
 */
#include "app/session_end.h"

#include <cstdlib>
#include <memory>

#include "app/class_factory.h"
#include "app/exported_object.h"

namespace netvane {
namespace {

// A variable set to an empty string counts as unset.
bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

}  // namespace

SessionEndAnswer AnswerSessionEnd(const std::vector<ClassFactory*>& served, const AskYesNo& ask) {
  for (ClassFactory* factory : served) {
    if (factory == nullptr) continue;
    for (const std::shared_ptr<ExportedObject>& object : factory->LiveObjects()) {
      const std::string_view prompt = object->SessionEndPrompt();
      // An empty prompt means the object is not busy, so `ask` is skipped.
      if (!prompt.empty() && !ask(prompt)) return SessionEndAnswer::Cancel;
    }
  }
  return SessionEndAnswer::Allow;
}

bool SessionManagerReachable() {
  return Set("SESSION_MANAGER") && DisplayAvailable();
}

bool DisplayAvailable() {
  return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM");
}

}  // namespace netvane
