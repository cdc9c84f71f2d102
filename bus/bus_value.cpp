/*
 * Converts automation Variants to sd-bus message values and back, driven by a signature when
 * writing and by the type that comes next in the message when reading. AppendBusValues splits a
 * signature and hands each value to AppendBusValue, which goes through AppendBusVariant for v;
 * that picks a signature from the value itself and calls back, so nested arrays recurse.
 * ReadBusValues loops over ReadBusValue, which recurses in the same way for variants and array
 * elements. Errors are negative errno values passed straight up. A failed append can leave a
 * container open and earlier values written, so the caller must drop that message.
 */
#include "bus/bus_value.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "automation/narrow_string.h"
#include "interfaces/bus_spec.h"

namespace netvane {
namespace {

constexpr char kReplacementCharacter[] = "\xEF\xBF\xBD";  // U+FFFD

// The NUL test matters because the string is appended through c_str(), which would end it at the
// first NUL.
bool FitsBusAsIs(std::string_view s) {
  return std::memchr(s.data(), '\0', s.size()) == nullptr && IsValidUtf8(s);
}

// Builds a repaired copy only for text that needs it. The copy may die on return because sd-bus
// copies the string into the message.
int AppendString(sd_bus_message* m, char type, const std::string& s) {
  if (FitsBusAsIs(s)) return sd_bus_message_append_basic(m, type, s.c_str());
  const std::string fixed = ToBusString(s);
  return sd_bus_message_append_basic(m, type, fixed.c_str());
}

int AppendObject(sd_bus_message* m, const ObjectRef& ref) {
  if (ref.busName.empty() && ref.local) return -EINVAL;  // must be exported first
  int r = sd_bus_message_open_container(m, 'r', "so");
  if (r < 0) return r;
  r = AppendString(m, 's', ref.busName);
  if (r < 0) return r;
  r = sd_bus_message_append_basic(m, 'o', ref.path.c_str());
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

int AppendBytes(sd_bus_message* m, const Bytes& bytes) {
  return sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
}

// Wraps every item in a variant of its own, so one array can hold mixed types: {1, "a"} goes out
// as an av with an i and an s inside. An empty vector still writes a valid empty array.
int AppendArray(sd_bus_message* m, const std::vector<Variant>& items) {
  int r = sd_bus_message_open_container(m, 'a', "v");
  if (r < 0) return r;
  for (const Variant& item : items) {
    r = AppendBusVariant(m, item);
    if (r < 0) return r;
  }
  return sd_bus_message_close_container(m);
}

// The element type has to be declared even though no entry follows, since D-Bus carries an array's
// signature with it.
int AppendEmptyDictionary(sd_bus_message* m) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

// The signature of the complete type whose first character `type` and contents
// sd_bus_message_peek_type reported.
std::string PeekedSignature(char type, const char* contents) {
  // Arrays, structs and dictionary entries are peeked without their outer marks, which are put
  // back here: an array with contents "{sv}" gives "a{sv}", a struct with contents "ii" gives
  // "(ii)". The default branch ignores contents, which is null for basic types and the inner
  // signature for a variant, so a variant gives just "v".
  switch (type) {
    case SD_BUS_TYPE_ARRAY:
      return std::string("a") + contents;
    case SD_BUS_TYPE_STRUCT:
      return std::string("(") + contents + ")";
    case SD_BUS_TYPE_DICT_ENTRY:
      return std::string("{") + contents + "}";
    default:
      return std::string(1, type);
  }
}

// Both pointers refer to memory of the message, so the text is copied into the reference.
int ReadObjectStruct(sd_bus_message* m, std::string_view sender, Variant* out) {
  const char* bus = nullptr;
  const char* path = nullptr;
  int r = sd_bus_message_read(m, "(so)", &bus, &path);
  if (r < 0) return r;
  ObjectRef ref;
  ref.busName = bus;
  ref.path = path;
  // From sender ":1.7", ("", "/a") becomes (":1.7", "/a"), while ("", "/") keeps its empty name
  // and stays the "none" reference.
  if (ref.busName.empty() && ref.path != "/") ref.busName = sender;
  *out = Variant(std::move(ref));
  return 1;
}

// Expects the message to stand at an array whose element type is `contents`. The special element
// types are tested first; what remains is read element by element.
int ReadArray(sd_bus_message* m, const char* contents, std::string_view sender, Variant* out) {
  if (contents[0] == SD_BUS_TYPE_UNIX_FD) {
    // Descriptors count only as plain arguments, where the method's signature says so.
    int r = sd_bus_message_skip(m, "ah");
    if (r < 0) return r;
    out->Clear();
    return 1;
  }
  // Bytes are taken as one block instead of one Variant each. The block belongs to the message,
  // hence the copy into Bytes.
  if (std::strcmp(contents, "y") == 0) {
    const void* data = nullptr;
    size_t size = 0;
    int r = sd_bus_message_read_array(m, 'y', &data, &size);
    if (r < 0) return r;
    const auto* bytes = static_cast<const uint8_t*>(data);
    *out = Variant(Bytes(bytes, bytes + size));
    return 1;
  }
  // A dictionary is skipped whole and reads as Empty, so the next read starts at the value after
  // it.
  if (contents[0] == SD_BUS_TYPE_DICT_ENTRY_BEGIN) {
    int r = sd_bus_message_skip(m, PeekedSignature(SD_BUS_TYPE_ARRAY, contents).c_str());
    if (r < 0) return r;
    out->Clear();
    return 1;
  }
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, contents);
  if (r < 0) return r;
  std::vector<Variant> items;
  // ReadBusValue returns 0 at the end of the array, which ends the loop and lets the container be
  // exited. Elements of an unsupported type still count: an au of three numbers gives an Array of
  // three Empty values.
  for (;;) {
    Variant item;
    r = ReadBusValue(m, sender, &item);
    if (r < 0) return r;
    if (r == 0) break;
    items.push_back(std::move(item));
  }
  r = sd_bus_message_exit_container(m);
  if (r < 0) return r;
  *out = Variant(std::move(items));
  return 1;
}

}  // namespace

std::string ToBusString(std::string_view bytes) {
  std::string text = ToAutomationString(bytes);
  if (text.find('\0') == std::string::npos) return text;
  std::string out;
  // Each NUL grows from one byte to three, so the 8 spare bytes cover four of them before the
  // string must reallocate. "a", NUL, "b" goes from 3 bytes to 5.
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\0') {
      out += kReplacementCharacter;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The signature chosen here matches the value's own type, so AppendBusValue has nothing to convert
// on this path.
int AppendBusVariant(sd_bus_message* m, const Variant& value) {
  const char* contents = nullptr;
  switch (value.type()) {
    case Variant::Type::Empty:
      contents = "a{sv}";
      break;
    case Variant::Type::Int32:
      contents = "i";
      break;
    case Variant::Type::Double:
      contents = "d";
      break;
    case Variant::Type::Bool:
      contents = "b";
      break;
    case Variant::Type::String:
      contents = "s";
      break;
    case Variant::Type::ByteArray:
      contents = "ay";
      break;
    case Variant::Type::Object:
      contents = "(so)";
      break;
    case Variant::Type::Array:
      contents = "av";
      break;
  }
  int r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, contents);
  if (r < 0) return r;
  // Empty needs its own branch because AppendBusValue does not accept the signature a{sv} and
  // would return -EINVAL.
  if (value.IsEmpty()) {
    r = AppendEmptyDictionary(m);
  } else {
    r = AppendBusValue(m, contents, value);
  }
  if (r < 0) return r;
  return sd_bus_message_close_container(m);
}

// The signature decides what is written, and the value must fit it or be one of the few
// conversions below. The longer signatures are compared first; after them, anything that is not
// exactly one character is refused, the empty signature included.
int AppendBusValue(sd_bus_message* m, std::string_view signature, const Variant& value) {
  const bool empty = value.IsEmpty();
  if (signature == "v") return AppendBusVariant(m, value);
  if (signature == "(so)") {
    if (empty) return AppendObject(m, ObjectRef{});
    if (!value.IsObject()) return -EINVAL;
    return AppendObject(m, value.AsObject());
  }
  if (signature == "ay") {
    if (empty) return AppendBytes(m, Bytes{});
    if (!value.IsByteArray()) return -EINVAL;
    return AppendBytes(m, value.AsBytes());
  }
  if (signature == "av") {
    if (empty) return AppendArray(m, {});
    if (!value.IsArray()) return -EINVAL;
    return AppendArray(m, value.AsArray());
  }
  if (signature.size() != 1) return -EINVAL;
  switch (signature[0]) {
    case 'i': {
      int32_t v = 0;
      if (value.IsInt32()) {
        v = value.AsInt32();
      } else if (value.IsBool()) {
        v = value.AsBool() ? -1 : 0;  // the automation boolean
      } else if (!empty) {
        return -EINVAL;
      }
      return sd_bus_message_append_basic(m, 'i', &v);
    }
    // The bits are kept, so Int32 -1 goes out as 4294967295. A Bool is refused here, unlike for i.
    case 'u': {
      if (!empty && !value.IsInt32()) return -EINVAL;
      const uint32_t v = empty ? 0 : static_cast<uint32_t>(value.AsInt32());
      return sd_bus_message_append_basic(m, 'u', &v);
    }
    // sd-bus reads a boolean through a pointer to int, so v must not be narrowed to bool.
    case 'b': {
      int v = 0;
      if (value.IsBool()) {
        v = value.AsBool();
      } else if (value.IsInt32()) {
        v = value.AsInt32() != 0;
      } else if (!empty) {
        return -EINVAL;
      }
      return sd_bus_message_append_basic(m, 'b', &v);
    }
    case 'd': {
      double v = 0;
      if (value.IsDouble()) {
        v = value.AsDouble();
      } else if (value.IsInt32()) {
        v = value.AsInt32();
      } else if (!empty) {
        return -EINVAL;
      }
      return sd_bus_message_append_basic(m, 'd', &v);
    }
    case 's':
      if (empty) return sd_bus_message_append_basic(m, 's', "");
      if (!value.IsString()) return -EINVAL;
      return AppendString(m, 's', value.AsString());
    // Only the path is sent and the reference's bus name is dropped; a reader using ReadBusValue
    // fills in the message's sender instead.
    case 'o':
      if (empty) return sd_bus_message_append_basic(m, 'o', "/");
      if (!value.IsObject()) return -EINVAL;
      return sd_bus_message_append_basic(m, 'o', value.AsObject().path.c_str());
    // Empty is an error here, while for the other types it gives a zero value: 0 is a valid
    // descriptor number and cannot stand for none.
    case 'h': {
      // D-Bus has no "no descriptor"; sd-bus sends a duplicate of this one.
      if (!value.IsInt32() || value.AsInt32() < 0) return -EINVAL;
      const int fd = value.AsInt32();
      return sd_bus_message_append_basic(m, 'h', &fd);
    }
    default:
      return -EINVAL;
  }
}

// The counts are compared before anything is written: "s(so)" is two complete types and needs
// exactly two values.
int AppendBusValues(sd_bus_message* m, std::string_view signature, const VariantList& values) {
  const std::vector<std::string> types = SplitSignature(signature);
  if (types.size() != values.size()) return -EINVAL;
  for (size_t i = 0; i < types.size(); ++i) {
    const int r = AppendBusValue(m, types[i], values[i]);
    if (r < 0) return r;
  }
  return 0;
}

int ReadBusValue(sd_bus_message* m, std::string_view sender, Variant* out) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  // Passes on both an error and the 0 that tells the loops in ReadArray and ReadBusValues to stop.
  if (r <= 0) return r;
  switch (type) {
    case SD_BUS_TYPE_INT32: {
      int32_t v = 0;
      r = sd_bus_message_read_basic(m, type, &v);
      if (r < 0) return r;
      *out = Variant(v);
      return 1;
    }
    case SD_BUS_TYPE_BOOLEAN: {
      int v = 0;
      r = sd_bus_message_read_basic(m, type, &v);
      if (r < 0) return r;
      *out = Variant(v != 0);
      return 1;
    }
    case SD_BUS_TYPE_DOUBLE: {
      double v = 0;
      r = sd_bus_message_read_basic(m, type, &v);
      if (r < 0) return r;
      *out = Variant(v);
      return 1;
    }
    case SD_BUS_TYPE_STRING: {
      const char* v = nullptr;
      r = sd_bus_message_read_basic(m, type, &v);
      if (r < 0) return r;
      *out = Variant(std::string(v));
      return 1;
    }
    case SD_BUS_TYPE_OBJECT_PATH: {
      const char* v = nullptr;
      r = sd_bus_message_read_basic(m, type, &v);
      if (r < 0) return r;
      ObjectRef ref;
      ref.busName = sender;
      ref.path = v;
      *out = Variant(std::move(ref));
      return 1;
    }
    // The number is stored without duplicating the descriptor, so it is usable only while the
    // message lives, unless TakeBusDescriptors replaces it.
    case SD_BUS_TYPE_UNIX_FD: {
      int fd = -1;
      r = sd_bus_message_read_basic(m, type, &fd);
      if (r < 0) return r;
      *out = Variant(int32_t{fd});
      return 1;
    }
    // The wrapper leaves no trace in the result: an i inside a v inside another v reads as a plain
    // Int32. The container must be exited afterwards, or later reads would stay inside it.
    case SD_BUS_TYPE_VARIANT: {
      if (contents[0] == SD_BUS_TYPE_UNIX_FD) break;  // a plain argument only
      r = sd_bus_message_enter_container(m, type, contents);
      if (r < 0) return r;
      r = ReadBusValue(m, sender, out);
      if (r < 0) return r;
      return sd_bus_message_exit_container(m) < 0 ? -EBADMSG : 1;
    }
    case SD_BUS_TYPE_STRUCT:
      if (std::strcmp(contents, "so") == 0) return ReadObjectStruct(m, sender, out);
      break;
    case SD_BUS_TYPE_ARRAY:
      return ReadArray(m, contents, sender, out);
    default:
      break;
  }
  // A type with no automation counterpart: skip it and let the engine refuse it.
  r = sd_bus_message_skip(m, PeekedSignature(type, contents).c_str());
  if (r < 0) return r;
  out->Clear();
  return 1;
}

// An h and an i both read as Int32, so only the message's signature tells them apart. Values are
// matched to types by position, which is why the list must start with the message's first value.
int TakeBusDescriptors(sd_bus_message* m, VariantList* values) {
  const char* signature = sd_bus_message_get_signature(m, 1);
  const std::vector<std::string> types = SplitSignature(signature ? signature : "");
  int taken = 0;
  for (size_t i = 0; i < types.size() && i < values->size(); ++i) {
    Variant& value = (*values)[i];
    if (types[i] != "h" || !value.IsInt32()) continue;
    // The minimum of 3 keeps the duplicate off the standard input, output and error numbers, even
    // if one of those is closed.
    const int copy = fcntl(value.AsInt32(), F_DUPFD_CLOEXEC, 3);
    if (copy < 0) {
      // Leaving the old number would point at a descriptor that closes with the message.
      value.Clear();
    } else {
      value = Variant(int32_t{copy});
      ++taken;
    }
  }
  return taken;
}

// Adds to what `out` already holds; on an error the values read so far stay in it.
int ReadBusValues(sd_bus_message* m, VariantList* out) {
  const char* sender = sd_bus_message_get_sender(m);
  for (;;) {
    Variant value;
    const int r = ReadBusValue(m, sender ? sender : "", &value);
    if (r < 0) return r;
    if (r == 0) return 0;
    out->push_back(std::move(value));
  }
}

}  // namespace netvane
