/*
 * Converts calls by connection id into the virtual operations on a table index, which a concrete
 * server overrides.
 */
#include "server/web_server_part.h"

#include <utility>

namespace netvane {

int32_t WebServerPart::ServerWrite(int32_t connId, const Variant& data) {
  if (!data.IsByteArray()) return 0;
  const Bytes& bytes = data.AsBytes();
  // Id 1 addresses entry 0; id 0 becomes -1, outside the table, so nothing is queued.
  return Write(connId - 1, bytes.data(), static_cast<int>(bytes.size()));
}

ServerReadResult WebServerPart::ServerRead(int32_t connId, int32_t maxBytes) {
  // A zero or negative limit returns before Read, leaving the request bytes untaken.
  if (maxBytes <= 0) return {Variant(Bytes{}), 0};
  Bytes data;
  const int count = Read(connId - 1, data, maxBytes);
  return {Variant(std::move(data)), int32_t{count}};
}

std::string WebServerPart::ServerReadHeader(int32_t connId) {
  return RequestHead(connId - 1);
}

int32_t WebServerPart::ServerSendFile(int32_t connId, const std::string& path, int32_t offset,
                                      int32_t length, int32_t flags, CookieDirectory* cache) {
  return SendFile(connId - 1, path, offset, length, flags, cache);
}

}  // namespace netvane
