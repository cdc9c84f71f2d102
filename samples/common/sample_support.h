// What the sample programs share: their data folder, the byte conversions of their text
// boxes and the engine object each window holds.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>

#include "automation/variant.h"
#include "client/qt/qlinkvane.h"

namespace netvane::samples {

/// The samples' own folder: $XDG_DATA_HOME/netvane/samples (by default
/// ~/.local/share/netvane/samples), made with mode 0700 when it is missing. fetchdemo
/// writes its download there, postdemo reads its upload from there.
QString SampleFolder();

/// The web server's document root as Servlet.cHttp reads it by default:
/// $XDG_DATA_HOME/netvane/www.
QString ServedFolder();

/// The loopback host name the samples talk to.
inline constexpr char kLoopbackHost[] = "localhost";

/// A byte-array value holding one byte per character (Latin-1; a character beyond it
/// becomes "?"), as the samples hand text to the engine.
Variant StringToVArray(const QString& text);

/// Each byte of a byte-array value as the character of that code (mapToChar), or as its
/// value in decimal without separators; "" for a value that is not a byte array.
QString VArrayToString(const Variant& value, bool mapToChar = true);

/// The engine object of a sample window, created on first use: nullptr (after a message
/// box saying why) when no engine could be created. Events arrive as the QLinkvane's
/// signals, connected by the caller once it exists.
/// Start-up probe of the samples' benchmark: when the environment has
/// NETVANE_SAMPLE_PROBE, the program prints "ready" on stdout and ends as soon as the work
/// queued so far is done (EngineHolder calls it once its engine first answered, so that
/// the window's load handler has run).
void ProbeReady();

class EngineHolder {
 public:
  explicit EngineHolder(QWidget* window) : window_(window) {}
  /// The engine, created now if there is none.
  QLinkvane* Get();
  /// The engine if it exists, without creating one.
  QLinkvane* Existing() const { return engine_.get(); }
  /// Ends the engine object (the window is closing).
  void Release() { engine_.reset(); }

 private:
  QWidget* window_;
  std::unique_ptr<QLinkvane> engine_;
};

}  // namespace netvane::samples
