/*
 * Finds, starts and stops modem connections by talking to NetworkManager over the system bus with
 * sd-bus. The three public functions each open a bus connection of their own and make blocking
 * calls, so no state is kept between them. Replies pass through small readers that turn a missing
 * object, an unexpected type or a failed call into an empty result, which the public functions
 * mostly report as false. Dialing subscribes to state signals, asks for activation, waits until
 * the attempt settles or time runs out, and then judges success by querying the active connections
 * afresh.
 */
#include "hostutil/dialup.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace netvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kService = "org.freedesktop.NetworkManager";
constexpr const char* kManagerPath = "/org/freedesktop/NetworkManager";
constexpr const char* kManagerInterface = "org.freedesktop.NetworkManager";
constexpr const char* kSettingsPath = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* kSettingsInterface = "org.freedesktop.NetworkManager.Settings";
constexpr const char* kSettingsConnectionInterface =
    "org.freedesktop.NetworkManager.Settings.Connection";
constexpr const char* kActiveInterface = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
// The rule names no object path, so a state change of any active connection wakes the waiter. That
// does no harm, because the waiter rereads the state of its own connection instead of trusting the
// signal.
constexpr const char* kStateChangedMatch =
    "type='signal',sender='org.freedesktop.NetworkManager',"
    "interface='org.freedesktop.NetworkManager.Connection.Active',member='StateChanged'";

// NMActiveConnectionState.
constexpr uint32_t kStateActivating = 1;
// WaitForActivation compares with "greater than activating", so the numeric order of these values
// matters, not just their identity.
constexpr uint32_t kStateActivated = 2;

// This deleter and the two below let the early returns in this code release their sd-bus handles.
// unique_ptr skips the deleter for a null pointer.
struct BusClose {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

// Clamps negative durations to 0, since casting -5 to an unsigned type would give an enormous
// timeout. Zero has its own meaning in sd-bus: sd_bus_call takes it as the default timeout, while
// sd_bus_wait returns at once.
uint64_t Microseconds(std::chrono::microseconds time) {
  return time.count() > 0 ? static_cast<uint64_t>(time.count()) : 0;
}

BusPtr OpenSystemBus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return nullptr;
  BusPtr owned(bus);
  // Covers calls that sd-bus makes without an explicit timeout, such as installing the match rule
  // in DialDefault.
  sd_bus_set_method_call_timeout(bus, Microseconds(kDialUpCallTimeout));
  return owned;
}

// A method call to NetworkManager that never starts it; `append` adds the arguments.
template <typename Append>
MessagePtr Call(sd_bus* bus, const char* path, const char* interface, const char* member,
                Append append) {
  // Every failure, whether in building the message, in `append`, in sending or an error reply,
  // comes back as null. The error details are freed unread, so callers can't tell a refusal from a
  // timeout.
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus, &raw, kService, path, interface, member) < 0) {
    return nullptr;
  }
  MessagePtr call(raw);
  if (sd_bus_message_set_auto_start(raw, 0) < 0 || !append(raw)) return nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int rc = sd_bus_call(bus, raw, Microseconds(kDialUpCallTimeout), &error, &reply);
  sd_bus_error_free(&error);
  if (rc < 0) return nullptr;
  return MessagePtr(reply);
}

MessagePtr CallNoArgs(sd_bus* bus, const char* path, const char* interface, const char* member) {
  return Call(bus, path, interface, member, [](sd_bus_message*) { return true; });
}

// The reply of Properties.Get, entered into its variant when it holds `signature`.
MessagePtr GetProperty(sd_bus* bus, const char* path, const char* interface, const char* name,
                       const char* signature) {
  MessagePtr reply = Call(bus, path, kPropertiesInterface, "Get", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ss", interface, name) >= 0;
  });
  // Entering the variant fails if its content has another signature, so a caller that gets a reply
  // can read the value directly, with the cursor already on it.
  if (!reply || sd_bus_message_enter_container(reply.get(), 'v', signature) <= 0) return nullptr;
  return reply;
}

// `type` must be a string-like type such as 's' or 'o', because sd-bus then writes a char pointer.
// That pointer refers to memory inside the message, hence the copy before the reply is released.
std::optional<std::string> ReadString(sd_bus_message* message, char type) {
  const char* text = nullptr;
  if (sd_bus_message_read_basic(message, type, &text) <= 0 || text == nullptr) return std::nullopt;
  return std::string(text);
}

// An empty array gives an empty vector, while nullopt means the reply could not be read. Callers
// rely on the difference: no active connections is a normal answer.
std::optional<std::vector<std::string>> ReadPaths(sd_bus_message* message) {
  if (sd_bus_message_enter_container(message, 'a', "o") <= 0) return std::nullopt;
  std::vector<std::string> paths;
  for (;;) {
    const char* path = nullptr;
    const int rc = sd_bus_message_read_basic(message, 'o', &path);
    if (rc < 0) return std::nullopt;
    // Zero marks the end of the array; negative values are errors and were handled above.
    if (rc == 0) break;
    paths.emplace_back(path);
  }
  if (sd_bus_message_exit_container(message) < 0) return std::nullopt;
  return paths;
}

std::optional<std::string> StringProperty(sd_bus* bus, const std::string& path,
                                          const char* interface, const char* name,
                                          const char* signature = "s") {
  MessagePtr reply = GetProperty(bus, path.c_str(), interface, name, signature);
  if (!reply) return std::nullopt;
  // Only the first character of the signature is used for reading, so it must be a single
  // string-like type: "s" or "o".
  return ReadString(reply.get(), signature[0]);
}

std::optional<uint32_t> ActiveState(sd_bus* bus, const std::string& path) {
  MessagePtr reply = GetProperty(bus, path.c_str(), kActiveInterface, "State", "u");
  uint32_t state = 0;
  if (!reply || sd_bus_message_read_basic(reply.get(), 'u', &state) <= 0) return std::nullopt;
  return state;
}

std::optional<std::vector<std::string>> ActiveConnections(sd_bus* bus) {
  MessagePtr reply = GetProperty(bus, kManagerPath, kManagerInterface, "ActiveConnections", "ao");
  if (!reply) return std::nullopt;
  return ReadPaths(reply.get());
}

std::optional<std::vector<std::string>> SavedConnections(sd_bus* bus) {
  MessagePtr reply = CallNoArgs(bus, kSettingsPath, kSettingsInterface, "ListConnections");
  if (!reply) return std::nullopt;
  return ReadPaths(reply.get());
}

// The connection type of a saved connection from its settings (a{sa{sv}}), with
// Bluetooth told apart by profile: "bluetooth-dun" is a dial-up modem, plain
// "bluetooth" a personal area network. Empty when the settings cannot be read.
std::string SavedConnectionKind(sd_bus* bus, const std::string& path) {
  MessagePtr reply = CallNoArgs(bus, path.c_str(), kSettingsConnectionInterface, "GetSettings");
  if (!reply) return {};
  sd_bus_message* m = reply.get();
  // The order of the groups in the dictionary is not fixed, so both values are collected first and
  // combined only after the loop.
  std::string type, bluetoothType;
  if (sd_bus_message_enter_container(m, 'a', "{sa{sv}}") <= 0) return {};
  while (sd_bus_message_enter_container(m, 'e', "sa{sv}") > 0) {
    std::optional<std::string> group = ReadString(m, 's');
    if (!group || sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return {};
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      std::optional<std::string> key = ReadString(m, 's');
      if (!key) return {};
      std::string* wanted = nullptr;
      if (*key == "type" && *group == "connection") wanted = &type;
      if (*key == "type" && *group == "bluetooth") wanted = &bluetoothType;
      const char* contents = nullptr;
      // Peeking leaves the cursor in place. A wanted key whose variant does not hold a string is
      // therefore skipped like any other value.
      if (wanted != nullptr && sd_bus_message_peek_type(m, nullptr, &contents) > 0 &&
          contents != nullptr && std::string_view(contents) == "s") {
        if (sd_bus_message_enter_container(m, 'v', "s") <= 0) return {};
        *wanted = ReadString(m, 's').value_or("");
        if (sd_bus_message_exit_container(m) < 0) return {};
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return {};
      }
      // sd-bus refuses to leave a container with unread content, so each value must have been read
      // or skipped by now.
      if (sd_bus_message_exit_container(m) < 0) return {};
    }
    // Two exits: first the array of settings, then the dictionary entry of the group.
    if (sd_bus_message_exit_container(m) < 0 || sd_bus_message_exit_container(m) < 0) return {};
  }
  // For example, type "bluetooth" with bluetooth type "dun" gives "bluetooth-dun", while "panu"
  // leaves plain "bluetooth", which IsModemKind rejects.
  if (type == "bluetooth" && bluetoothType == "dun") return "bluetooth-dun";
  return type;
}

bool IsModemKind(std::string_view kind) {
  return kind == "gsm" || kind == "cdma" || kind == "bluetooth-dun";
}

// Whether an active connection carries a modem connection; the Bluetooth
// profile is only in the saved connection behind it.
bool IsModemActive(sd_bus* bus, const std::string& active) {
  const std::optional<std::string> type = StringProperty(bus, active, kActiveInterface, "Type");
  if (!type) return false;
  if (*type == "bluetooth") {
    const std::optional<std::string> saved =
        StringProperty(bus, active, kActiveInterface, "Connection", "o");
    return saved && SavedConnectionKind(bus, *saved) == "bluetooth-dun";
  }
  return IsModemKind(*type);
}

// The type is checked first, so the state is queried only for modems. An unreadable state is an
// empty optional, which never equals kStateActivated.
bool AnyModemActivated(sd_bus* bus) {
  const std::optional<std::vector<std::string>> actives = ActiveConnections(bus);
  if (!actives) return false;
  return std::any_of(actives->begin(), actives->end(), [&](const std::string& active) {
    return IsModemActive(bus, active) && ActiveState(bus, active) == kStateActivated;
  });
}

// Waits until the activation at `active` is no longer on its way, woken by
// NetworkManager's state signals and re-reading the state at least every second.
void WaitForActivation(sd_bus* bus, const std::string& active, Clock::time_point deadline) {
  // The deadline is tested between calls, so a slow state query can overrun it by up to
  // kDialUpCallTimeout. Nothing is returned on purpose of success or timeout: the caller has to
  // query the outcome.
  for (;;) {
    const std::optional<uint32_t> state = ActiveState(bus, active);
    if (!state || *state > kStateActivating) return;  // activated, failing, or gone
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    // Drains queued messages, as sd_bus_wait would otherwise return immediately. A signal that
    // arrived during the state query is used up here without a reread, which is why the wait below
    // is capped at one second. With 300 ms left it waits at most 300 ms.
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    if (sd_bus_wait(bus, Microseconds(std::min<std::chrono::microseconds>(
                             left, std::chrono::seconds(1)))) < 0) {
      return;
    }
  }
}

}  // namespace

// False also covers a bus that can't be opened or a NetworkManager that does not answer.
bool IsModemConnected() {
  BusPtr bus = OpenSystemBus();
  return bus && AnyModemActivated(bus.get());
}

bool DialDefault() {
  BusPtr bus = OpenSystemBus();
  if (!bus) return false;
  if (AnyModemActivated(bus.get())) return true;  // already online by modem: nothing to dial

  const std::optional<std::vector<std::string>> saved = SavedConnections(bus.get());
  if (!saved) return false;
  // Takes the first modem in the order NetworkManager lists them, at the cost of one GetSettings
  // call per connection looked at. `modem` points into `saved`, which must stay alive until the
  // activation call is built.
  const auto modem = std::find_if(saved->begin(), saved->end(), [&](const std::string& path) {
    return IsModemKind(SavedConnectionKind(bus.get(), path));
  });
  if (modem == saved->end()) return false;

  // Subscribed before activating, so that the state signals wake the wait below.
  sd_bus_slot* rawSlot = nullptr;
  // The handler does nothing, since the arrival of the signal is what ends sd_bus_wait. If the
  // subscription fails, the slot stays null and the wait still works by polling each second.
  sd_bus_add_match(
      bus.get(), &rawSlot, kStateChangedMatch,
      [](sd_bus_message*, void*, sd_bus_error*) { return 0; }, nullptr);
  // Declared after `bus`, so the slot is released before the bus is closed.
  SlotPtr slot(rawSlot);

  // Device "/" lets NetworkManager choose the modem for the connection.
  MessagePtr reply = Call(bus.get(), kManagerPath, kManagerInterface, "ActivateConnection",
                          [&](sd_bus_message* m) {
                            return sd_bus_message_append(m, "ooo", modem->c_str(), "/", "/") >= 0;
                          });
  if (!reply) return false;
  const std::optional<std::string> active = ReadString(reply.get(), 'o');
  if (!active) return false;
  WaitForActivation(bus.get(), *active, Clock::now() + kDialUpWait);
  // Asks about any modem, not just the one dialed, so another modem that came up meanwhile also
  // counts as success.
  return AnyModemActivated(bus.get());
}

// The state is not checked, so modems still dialing are stopped too. One failure makes the result
// false but the rest are still tried. With no modem active the result is true. Success means the
// requests were accepted; the code does not wait for the state to change.
bool HangUpAll() {
  BusPtr bus = OpenSystemBus();
  if (!bus) return false;
  const std::optional<std::vector<std::string>> actives = ActiveConnections(bus.get());
  if (!actives) return false;
  bool all = true;
  for (const std::string& active : *actives) {
    if (!IsModemActive(bus.get(), active)) continue;
    MessagePtr reply =
        Call(bus.get(), kManagerPath, kManagerInterface, "DeactivateConnection",
             [&](sd_bus_message* m) { return sd_bus_message_append(m, "o", active.c_str()) >= 0; });
    if (!reply) all = false;
  }
  return all;
}

}  // namespace netvane
