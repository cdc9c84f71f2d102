// Test support for the HTTP samples: Servlet.cHttp served on a port by an engine of the
// test's own, as webdemo serves it, and files compared byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <memory>

#include "client/qt/qlinkvane.h"
#include "tests/samples/sample_test_support.h"

namespace netvane::testing {

/// An engine serving Servlet.cHttp on `port`, nullptr when it would not listen. An
/// earlier test's server may still be closing its listener: the start is retried for a
/// few seconds.
inline std::unique_ptr<QLinkvane> StartChttp(int port) {
  auto server = std::make_unique<QLinkvane>();
  server->create();
  constexpr int kListening = 3;
  bool listening = false;
  RunQtUntil(
      [&] {
        return listening ||
               (listening = server->client().ServerStart("Servlet.cHttp", port) == kListening);
      },
      5000);
  if (!listening) return nullptr;
  return server;
}

/// `count` bytes that differ from slice to slice, so that a byte at a wrong offset shows.
inline QByteArray PatternBytes(qint64 count) {
  QByteArray bytes(count, Qt::Uninitialized);
  uint32_t state = 12345;
  for (qint64 i = 0; i < count; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

inline bool WriteWholeFile(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

inline QByteArray ReadWholeFile(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace netvane::testing
