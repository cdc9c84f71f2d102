// The end of the desktop session, as a netvane process answers the session manager.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

namespace netvane {

class ClassFactory;

/// The process's answer when the session manager asks whether the session may end.
enum class SessionEndAnswer {
  Allow,   // nothing busy, or every question answered Yes
  Cancel,  // a question answered No: the logout is cancelled
};

/// Asks the user one question with Yes and No; true for Yes.
using AskYesNo = std::function<bool(std::string_view prompt)>;

/// The busy-at-shutdown check of a process: every object the class objects in `served`
/// made that is busy (an engine whose work is busy, a mail object with a mail in flight)
/// asks with its own prompt, oldest object first, as every object's notification window
/// is asked on its own; the first No cancels the end and nobody after it is asked. With
/// nothing busy the end is allowed without a question. Null entries are skipped. Main
/// thread.
SessionEndAnswer AnswerSessionEnd(const std::vector<ClassFactory*>& served, const AskYesNo& ask);

/// Whether a session manager can reach a process started now: the environment names one
/// (SESSION_MANAGER) and Qt has a display (X11 session management is Qt's only one).
bool SessionManagerReachable();

/// Whether Qt has a display to open windows on: DISPLAY, WAYLAND_DISPLAY or
/// QT_QPA_PLATFORM (which may name a platform that needs none, such as offscreen) is set.
bool DisplayAvailable();

}  // namespace netvane
