// Servlet.cHttp: a small file server for one Netvane web-server connection.
//
// GET and HEAD serve the files under the document root, sliced through
// ServerSendFile; POST stores the request body in the upload folder under the last
// component of the request path and answers with the byte count. Paths never leave
// their folder. The connection is kept alive when the request asks for it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "netvane/servlet.h"

namespace {

using netvane::servlet::ByteArray;
using netvane::servlet::Engine;
using netvane::servlet::Servlet;
using netvane::servlet::Settings;
using netvane::servlet::Value;

constexpr int32_t kSliceBytes = 256 * 1024;
constexpr int32_t kReadBytes = 1024 * 1024;
constexpr int32_t kKeepAliveTicks = 5;

std::string DataHome() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data != nullptr && data[0] == '/') return data;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/share";
}

std::string Setting(const Settings& settings, const std::string& key, const std::string& fallback) {
  auto it = settings.find(key);
  return it != settings.end() && !it->second.empty() ? it->second : fallback;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The value of the first header field `name` (lower case), trimmed; "" when absent.
std::string FieldOf(std::string_view head, std::string_view name) {
  size_t start = head.find("\r\n");
  while (start != std::string_view::npos) {
    start += 2;
    size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && Lower(line.substr(0, colon)) == name) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      return std::string(value);
    }
    start = end;
  }
  return {};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The request target's path, query dropped and %XX decoded; false for a NUL byte.
bool DecodePath(std::string_view target, std::string& path) {
  target = target.substr(0, target.find_first_of("?#"));
  path.clear();
  for (size_t i = 0; i < target.size(); ++i) {
    char c = target[i];
    if (c == '%' && i + 2 < target.size() + 0 && HexValue(target[i + 1]) >= 0 &&
        HexValue(target[i + 2]) >= 0) {
      c = static_cast<char>(HexValue(target[i + 1]) * 16 + HexValue(target[i + 2]));
      i += 2;
    }
    if (c == '\0') return false;
    path += c;
  }
  return true;
}

bool HasDotDot(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string ContentTypeOf(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  const std::string ext =
      dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)
          ? Lower(path.substr(dot + 1))
          : std::string();
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "txt") return "text/plain";
  if (ext == "css") return "text/css";
  if (ext == "js") return "text/javascript";
  if (ext == "json") return "application/json";
  if (ext == "xml") return "application/xml";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "pdf") return "application/pdf";
  return "application/octet-stream";
}

// The real path of `relative` under `root`, or "" when it is missing, not a regular
// file or (through a link) outside the root.
std::string ResolveUnder(const std::string& root, const std::string& relative) {
  char rootReal[PATH_MAX];
  char fileReal[PATH_MAX];
  if (::realpath(root.c_str(), rootReal) == nullptr) return {};
  const std::string wanted = std::string(rootReal) + "/" + relative;
  if (::realpath(wanted.c_str(), fileReal) == nullptr) return {};
  const std::string prefix = std::string(rootReal) + "/";
  const std::string file = fileReal;
  if (file.compare(0, prefix.size(), prefix) != 0) return {};
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  return file;
}

ByteArray BytesOf(std::string_view text) {
  return ByteArray(text.begin(), text.end());
}

class CHttpServlet final : public Servlet {
 public:
  explicit CHttpServlet(const Settings& settings)
      : documentRoot_(Setting(settings, "DocumentRoot", DataHome() + "/netvane/www")),
        uploadFolder_(Setting(settings, "UploadFolder", DataHome() + "/netvane/uploads")),
        sendMode_(Setting(settings, "SendFileMode", "direct") == "shared"
                      ? netvane::servlet::kSendFileShared
                      : netvane::servlet::kSendFileDirect) {}
  ~CHttpServlet() override { CloseUpload(); }

  int32_t ServerInit(Value&, Value& header, int32_t connId, Engine* engine,
                     int32_t& flags) override {
    engine_ = engine;
    CloseUpload();
    sendPath_.clear();
    sendOffset_ = 0;
    sendSize_ = 0;
    uploaded_ = 0;
    uploadFailed_ = false;
    const auto* bytes = std::get_if<ByteArray>(&header);
    const std::string head = bytes != nullptr ? std::string(bytes->begin(), bytes->end()) : "";
    const size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    method_ = line.substr(0, sp1);
    target_ = sp1 == std::string::npos
                  ? ""
                  : line.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
    const std::string version = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
    const std::string connection = Lower(FieldOf(head, "connection"));
    keepAlive_ = version == "HTTP/1.1" ? connection.find("close") == std::string::npos
                                       : connection.find("keep-alive") != std::string::npos;
    if (method_ == "POST") OpenUpload();
    flags = 0;
    return 1;
  }

  int32_t ServerJIT(int32_t connId, int32_t rwMode) override {
    if (engine_ == nullptr) return 0;
    if (rwMode == 0 && method_ == "POST") {
      TakeBody(connId);
    } else if (rwMode == 1 && !sendPath_.empty() && sendOffset_ < sendSize_) {
      const int32_t n =
          engine_->ServerSendFile(connId, sendPath_, sendOffset_, kSliceBytes, sendMode_);
      if (n <= 0) {
        sendPath_.clear();  // the file shrank or vanished: the response ends short
      } else {
        sendOffset_ += n;
      }
    }
    return 0;
  }

  int32_t ServerSwitch(Value&, Value& header, int32_t contentLength, int32_t connId, Engine* engine,
                       int32_t&, int32_t& keepAlive) override {
    engine_ = engine;
    if (engine_ == nullptr) return 0;
    keepAlive = keepAlive_ ? kKeepAliveTicks : 0;
    if (method_ == "GET" || method_ == "HEAD") {
      std::string path;
      std::string file;
      if (DecodePath(target_, path) && !path.empty() && path.front() == '/' && !HasDotDot(path)) {
        if (path.back() == '/') path += "index.html";
        file = ResolveUnder(documentRoot_, path.substr(1));
      }
      if (file.empty()) return Reply(header, connId, "404 Not Found", "Not Found\n");
      const int32_t size =
          engine_->ServerSendFile(connId, file, 0, 0, netvane::servlet::kSendFileSize);
      header = BytesOf("HTTP/1.1 200 OK\r\nContent-Type: " + ContentTypeOf(file) +
                       "\r\nContent-Length: " + std::to_string(size) + ConnectionField());
      if (method_ == "GET") {
        sendPath_ = file;
        sendOffset_ = 0;
        sendSize_ = size;
      }
      return 1;
    }
    if (method_ == "POST") {
      TakeBody(connId);
      const bool complete = upload_ != nullptr && !uploadFailed_ && uploaded_ == contentLength;
      CloseUpload();
      if (!complete)
        return Reply(header, connId, "400 Bad Request", "The upload could not be stored.\n");
      return Reply(header, connId, "200 OK", std::to_string(uploaded_) + "\n");
    }
    return Reply(header, connId, "405 Method Not Allowed", "Method Not Allowed\n");
  }

 private:
  std::string ConnectionField() const {
    return keepAlive_ ? "\r\nConnection: keep-alive" : "\r\nConnection: close";
  }

  int32_t Reply(Value& header, int32_t connId, const std::string& status, const std::string& body) {
    header = BytesOf("HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(body.size()) + ConnectionField());
    engine_->ServerWrite(connId, BytesOf(body));
    return 1;
  }

  // The last component of the request path, if it is a plain file name.
  std::string UploadName() const {
    std::string path;
    if (!DecodePath(target_, path)) return {};
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
      return {};
    return name;
  }

  void OpenUpload() {
    const std::string name = UploadName();
    if (name.empty()) {
      uploadFailed_ = true;
      return;
    }
    ::mkdir(uploadFolder_.c_str(), 0700);
    // O_NOFOLLOW: a link planted under the upload name is not followed out of the folder.
    const int fd = ::open((uploadFolder_ + "/" + name).c_str(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      uploadFailed_ = true;
      return;
    }
    upload_ = ::fdopen(fd, "wb");
    if (upload_ == nullptr) {
      ::close(fd);
      uploadFailed_ = true;
    }
  }

  void CloseUpload() {
    if (upload_ != nullptr && std::fclose(upload_) != 0) uploadFailed_ = true;
    upload_ = nullptr;
  }

  // Takes every request-body byte waiting and appends it to the upload file. Bytes are
  // taken even when they cannot be stored, so that the connection's queue drains.
  void TakeBody(int32_t connId) {
    for (;;) {
      const ByteArray data = engine_->ServerRead(connId, kReadBytes);
      if (data.empty()) return;
      uploaded_ += static_cast<int64_t>(data.size());
      if (upload_ != nullptr && std::fwrite(data.data(), 1, data.size(), upload_) != data.size())
        uploadFailed_ = true;
      if (data.size() < static_cast<size_t>(kReadBytes)) return;
    }
  }

  const std::string documentRoot_;
  const std::string uploadFolder_;
  const int32_t sendMode_;  // kSendFileShared serves the files through the shared cache
  Engine* engine_ = nullptr;
  std::string method_;
  std::string target_;
  bool keepAlive_ = false;
  std::string sendPath_;
  int32_t sendOffset_ = 0;
  int32_t sendSize_ = 0;
  std::FILE* upload_ = nullptr;
  int64_t uploaded_ = 0;
  bool uploadFailed_ = false;
};

}  // namespace

NETVANE_SERVLET_ENTRY(settings) {
  return new CHttpServlet(settings);
}
