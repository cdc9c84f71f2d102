// StartInTurn: how a table of connections starts its waiting entries, fairly.
#pragma once

namespace netvane {

/// Starts the waiting entries of a table of `size` in turn while fewer than `maxActive`
/// run: from `next` round the table once at most, calling `start(i)` for each entry that
/// `waiting(i)` says waits; `start` returns whether the entry now runs, which counts it in
/// `active`. When the table filled up, `next` moves past the last entry looked at, so that
/// every waiting entry comes round in turn, however many newer ones take lower places.
/// The web server's connections and the HTTP client's instances are started this way,
/// each pass after their finished entries were reaped. The caller holds the table's lock.
template <class Waiting, class Start>
void StartInTurn(int size, int maxActive, int& active, int& next, Waiting&& waiting,
                 Start&& start) {
  int examined = 0;
  int i = next;
  while (examined < size && active < maxActive) {
    if (waiting(i) && start(i)) ++active;
    ++examined;
    i = (i + 1) % size;
  }
  if (examined < size) next = i;
}

}  // namespace netvane
