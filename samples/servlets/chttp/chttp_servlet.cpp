// Servlet.cHttp: a small file server for one Netvane web-server connection.
//
// GET and HEAD serve the regular files under the document root, slice by slice: through
// ServerSendFile by the path of the very file checked, or, where the engine could not open
// exactly that file by path (a name that is not UTF-8, a file above 2 GiB), read through
// the servlet's own descriptor. POST stores the request body in the upload folder under the
// last component of the request path and answers with the byte count. Paths never leave
// their folder. The connection is kept alive when the request asks for it.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
constexpr int64_t kDefaultUploadLimit = int64_t{1} << 30;  // 1 GiB
constexpr int64_t kDefaultUploadQuota = int64_t{1} << 30;  // 1 GiB

// Upload bytes this process's connections have announced and not yet written: counted
// against the upload folder's quota with the bytes already there.
std::mutex g_quotaLock;
int64_t g_announced = 0;  // guarded by g_quotaLock

// Bytes held by the regular files of a folder (uploads, and uploads still being written).
int64_t FolderBytes(const std::string& folder) {
  int64_t total = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  while (const dirent* entry = ::readdir(dir)) {
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(info.st_mode))
      total += info.st_size;
  }
  ::closedir(dir);
  return total;
}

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

// A size setting in bytes; fallback when it is missing or not a plain decimal number.
int64_t SizeSetting(const Settings& settings, const std::string& key, int64_t fallback) {
  const std::string text = Setting(settings, key, "");
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return fallback;
  return std::strtoll(text.c_str(), nullptr, 10);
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

constexpr int kServeFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Opens `relative` beneath the folder rootFd without ever leaving it: every component is
// opened without following a link (a kernel without openat2 takes this road).
int OpenWalkingBeneath(int rootFd, std::string_view relative) {
  int folder = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  while (folder >= 0) {
    const size_t slash = relative.find('/');
    const std::string part(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    if (part.empty() || part == ".") {
      if (relative.empty()) break;  // a path ending in "/" names a folder
      continue;
    }
    const int next = relative.empty() ? ::openat(folder, part.c_str(), kServeFlags)
                                      : ::openat(folder, part.c_str(),
                                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(folder);
    if (relative.empty()) return next;
    folder = next;
  }
  if (folder >= 0) ::close(folder);
  return -1;
}

// The regular file at `relative` (no "..", checked by the caller) beneath the folder
// `rootFd` (an O_PATH descriptor of the document root), opened for reading, or -1 when it
// is missing, not a regular file, a link at its last component or (through a link on the
// way) outside the root. The open never blocks: a FIFO or a
// device is refused by its type, checked on the descriptor opened, so the file served is
// exactly the file checked.
int OpenUnder(int rootFd, const std::string& relative) {
  open_how how{};
  how.flags = kServeFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) fd = OpenWalkingBeneath(rootFd, relative);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when text is valid UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF):
// the only text that crosses to the engine with its bytes unchanged.
bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    size_t length = 1;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 < 0x80) {
      ++i;
      continue;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
      length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      length = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      length = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    const auto b1 = static_cast<unsigned char>(text[i + 1]);
    if (b1 < lo || b1 > hi) return false;
    for (size_t k = 2; k < length; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += length;
  }
  return true;
}

// The path the engine is to open for ServerSendFile: the one the descriptor's file has now
// (the file just checked, named without any link), or "" when the engine could not open
// exactly it: the path cannot be told or is not valid UTF-8 (a path crosses to the engine
// as text, and other bytes would be changed on the way).
std::string EnginePathOf(int fd) {
  char link[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), link, sizeof link);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof link || link[0] != '/') return {};
  const std::string path(link, static_cast<size_t>(n));
  return IsValidUtf8(path) ? path : std::string();
}

ByteArray BytesOf(std::string_view text) {
  return ByteArray(text.begin(), text.end());
}

class CHttpServlet final : public Servlet {
 public:
  explicit CHttpServlet(const Settings& settings)
      : documentRoot_(Setting(settings, "DocumentRoot", DataHome() + "/netvane/www")),
        uploadFolder_(Setting(settings, "UploadFolder", DataHome() + "/netvane/uploads")),
        sharedMode_(Setting(settings, "SendFileMode", "direct") == "shared"),
        uploadLimit_(SizeSetting(settings, "UploadLimit", kDefaultUploadLimit)),
        uploadQuota_(SizeSetting(settings, "UploadQuota", kDefaultUploadQuota)) {}
  ~CHttpServlet() override {
    EndFile();
    DropUpload();
    if (rootFd_ >= 0) ::close(rootFd_);
  }

  int32_t ServerInit(Value&, Value& header, int32_t connId, Engine* engine,
                     int32_t& flags) override {
    engine_ = engine;
    EndFile();
    DropUpload();
    uploaded_ = 0;
    uploadFailed_ = false;
    refusal_.clear();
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
    // The engine has refused any request whose Content-Length is no length; the body is
    // counted in 64 bits here (ServerSwitch is handed it in 32).
    contentLength_ = std::strtoll(FieldOf(head, "content-length").c_str(), nullptr, 10);
    if (contentLength_ < 0) contentLength_ = 0;
    flags = 0;
    if (method_ == "POST") {
      OpenUpload();
      // A refused upload is answered on its head: its body is never read.
      if (!refusal_.empty()) flags = netvane::servlet::kAnswerAtOnce;
    }
    return 1;
  }

  int32_t ServerJIT(int32_t connId, int32_t rwMode) override {
    if (engine_ == nullptr) return 0;
    if (rwMode == 0 && method_ == "POST") {
      TakeBody(connId);
    } else if (rwMode == 1 && file_ >= 0 && sendOffset_ < sendSize_) {
      const int64_t n = SendSlice(connId);
      if (n <= 0) {
        EndFile();  // the file shrank: the response ends short
      } else {
        sendOffset_ += n;
        if (sendOffset_ >= sendSize_) EndFile();
      }
    }
    return 0;
  }

  int32_t ServerSwitch(Value&, Value& header, int32_t, int32_t connId, Engine* engine, int32_t&,
                       int32_t& keepAlive) override {
    engine_ = engine;
    if (engine_ == nullptr) return 0;
    keepAlive = keepAlive_ ? kKeepAliveTicks : 0;
    if (method_ == "GET" || method_ == "HEAD") {
      std::string path;
      int fd = -1;
      if (DecodePath(target_, path) && !path.empty() && path.front() == '/' && !HasDotDot(path)) {
        if (path.back() == '/') path += "index.html";
        // The root is opened once per connection, for all its requests.
        if (rootFd_ < 0) rootFd_ = ::open(documentRoot_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (rootFd_ >= 0) fd = OpenUnder(rootFd_, path.substr(1));
      }
      if (fd < 0) return Reply(header, connId, "404 Not Found", "Not Found\n");
      struct stat info {};
      ::fstat(fd, &info);
      header = BytesOf("HTTP/1.1 200 OK\r\nContent-Type: " + ContentTypeOf(path) +
                       "\r\nContent-Length: " + std::to_string(info.st_size) + ConnectionField());
      if (method_ == "GET" && info.st_size > 0) {
        file_ = fd;
        sendOffset_ = 0;
        sendSize_ = info.st_size;
        // The engine reads the slices on the connection's thread, by path and with 32-bit
        // offsets: for the files it can name byte for byte and reach whole. It opens that
        // path as this servlet did: no link at the last component, a regular file only.
        // Every other file is read here, through this descriptor, with 64-bit offsets, and
        // so is a file of one slice sent directly: one read, and no lookup of its path.
        if (sendSize_ <= INT32_MAX && (sharedMode_ || sendSize_ > kSliceBytes))
          enginePath_ = EnginePathOf(fd);
      } else {
        ::close(fd);
      }
      return 1;
    }
    if (method_ == "POST") {
      if (!refusal_.empty()) {
        keepAlive_ = false;  // the engine closes the connection after this answer
        keepAlive = 0;
        return Reply(header, connId, refusal_, refusalText_);
      }
      TakeBody(connId);
      if (!CommitUpload())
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

  // Queues the next slice of the file; returns the bytes queued.
  int64_t SendSlice(int32_t connId) {
    const int64_t want = std::min<int64_t>(kSliceBytes, sendSize_ - sendOffset_);
    if (!enginePath_.empty()) {
      return engine_->ServerSendFile(
          connId, enginePath_, static_cast<int32_t>(sendOffset_), static_cast<int32_t>(want),
          sharedMode_ ? netvane::servlet::kSendFileShared : netvane::servlet::kSendFileDirect);
    }
    ByteArray slice(static_cast<size_t>(want));
    const ssize_t n = ::pread(file_, slice.data(), slice.size(), static_cast<off_t>(sendOffset_));
    if (n <= 0) return 0;
    slice.resize(static_cast<size_t>(n));
    // Handed over by move: the slice is copied once more only into the engine's queue.
    std::vector<Value> in;
    in.reserve(2);
    in.emplace_back(connId);
    in.emplace_back(std::move(slice));
    std::vector<Value> out;
    if (!engine_->Call("ServerWrite", in, out) || out.empty()) return 0;
    const int32_t* queued = std::get_if<int32_t>(&out[0]);
    return queued != nullptr ? *queued : 0;
  }

  void EndFile() {
    if (file_ >= 0) ::close(file_);
    file_ = -1;
    enginePath_.clear();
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

  // The body goes to a fresh temporary file in the upload folder; it takes the upload's
  // name only once the whole body is in (CommitUpload), so an upload cut short or refused
  // leaves the file of that name as it was.
  void OpenUpload() {
    const std::string name = UploadName();
    if (name.empty()) {
      Refuse("400 Bad Request", "An upload needs a file name as the last part of its path.\n");
      return;
    }
    if (contentLength_ > uploadLimit_) {
      Refuse("413 Content Too Large", "The upload is larger than this server takes.\n");
      return;
    }
    ::mkdir(uploadFolder_.c_str(), 0700);
    if (!Announce(name)) {
      Refuse("507 Insufficient Storage", "The upload folder is full.\n");
      return;
    }
    std::string temp = uploadFolder_ + "/.upload-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // 0600, a name nobody else holds
    if (fd < 0) {
      Unannounce();
      Refuse("507 Insufficient Storage", "The upload could not be stored.\n");
      return;
    }
    upload_ = fd;
    uploadTemp_ = std::move(temp);
    uploadTarget_ = uploadFolder_ + "/" + name;
  }

  void Refuse(const std::string& status, const std::string& text) {
    refusal_ = status;
    refusalText_ = text;
  }

  // Counts this upload against the folder's quota: the files there (a file of the same
  // name, which the upload replaces, aside) and the uploads this process still receives.
  bool Announce(const std::string& name) {
    struct stat replaced {};
    const int64_t replacedBytes =
        ::lstat((uploadFolder_ + "/" + name).c_str(), &replaced) == 0 && S_ISREG(replaced.st_mode)
            ? replaced.st_size
            : 0;
    std::lock_guard<std::mutex> hold(g_quotaLock);
    const int64_t used = FolderBytes(uploadFolder_) - replacedBytes + g_announced;
    if (used + contentLength_ > uploadQuota_) return false;
    g_announced += contentLength_;
    announced_ = contentLength_;
    return true;
  }

  // Bytes written to the file are counted in the folder from then on.
  void Written(int64_t bytes) {
    std::lock_guard<std::mutex> hold(g_quotaLock);
    const int64_t counted = std::min(bytes, announced_);
    announced_ -= counted;
    g_announced -= counted;
  }

  void Unannounce() { Written(announced_); }

  bool CommitUpload() {
    Unannounce();
    bool stored =
        upload_ >= 0 && !uploadFailed_ && uploaded_ == contentLength_ && ::fsync(upload_) == 0;
    if (upload_ >= 0 && ::close(upload_) != 0) stored = false;
    upload_ = -1;
    // rename replaces the name as a whole: a link planted under it is replaced, not
    // followed, and a reader sees the old file or the new one, never a part.
    if (stored) stored = ::rename(uploadTemp_.c_str(), uploadTarget_.c_str()) == 0;
    if (!stored && !uploadTemp_.empty()) ::unlink(uploadTemp_.c_str());
    uploadTemp_.clear();
    return stored;
  }

  void DropUpload() {
    Unannounce();
    if (upload_ >= 0) ::close(upload_);
    upload_ = -1;
    if (!uploadTemp_.empty()) ::unlink(uploadTemp_.c_str());
    uploadTemp_.clear();
  }

  // Takes every body byte waiting (never more than the request's Content-Length, so the
  // next request's bytes never enter the file) and appends them to the upload file.
  // Bytes are taken even when they cannot be stored, so that the connection's queue drains.
  void TakeBody(int32_t connId) {
    while (uploaded_ < contentLength_) {
      const auto want =
          static_cast<int32_t>(std::min<int64_t>(kReadBytes, contentLength_ - uploaded_));
      const ByteArray data = engine_->ServerRead(connId, want);
      if (data.empty()) return;
      uploaded_ += static_cast<int64_t>(data.size());
      if (upload_ >= 0 && !uploadFailed_ && !WriteAll(upload_, data)) uploadFailed_ = true;
      Written(static_cast<int64_t>(data.size()));
      if (data.size() < static_cast<size_t>(want)) return;
    }
  }

  static bool WriteAll(int fd, const ByteArray& data) {
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  const std::string documentRoot_;
  const std::string uploadFolder_;
  const bool sharedMode_;      // SendFileMode=shared: files through the shared cache
  const int64_t uploadLimit_;  // UploadLimit: the largest body a POST may store
  const int64_t uploadQuota_;  // UploadQuota: the most the upload folder may hold
  Engine* engine_ = nullptr;
  std::string method_;
  std::string target_;
  bool keepAlive_ = false;
  int64_t contentLength_ = 0;
  int file_ = -1;           // the file a GET is serving
  int rootFd_ = -1;         // the document root, opened at the first GET
  std::string enginePath_;  // the file's path for ServerSendFile; "" to read it here
  int64_t sendOffset_ = 0;
  int64_t sendSize_ = 0;
  int upload_ = -1;  // the temporary file a POST is written to
  std::string uploadTemp_;
  std::string uploadTarget_;
  int64_t uploaded_ = 0;
  bool uploadFailed_ = false;
  int64_t announced_ = 0;  // of this upload, counted in g_announced
  std::string refusal_;    // the status a POST is refused with on its head; "" to take it
  std::string refusalText_;
};

}  // namespace

NETVANE_SERVLET_ENTRY(settings) {
  return new CHttpServlet(settings);
}
