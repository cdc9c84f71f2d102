/*
 * Composes a multipart mail piece by piece: headers with the preamble, a quoted-printable text
 * part, and for each attachment a header followed by a base64 body. All pieces but the attachment
 * body are returned as strings; that body is streamed into a MailSink so that a large file is not
 * held in memory. The pieces depend on each other's line ends: a delimiter brings its own leading
 * CR LF, and the attachment header leaves its last line open for the body to finish.
 */
#include "mail/mime_composer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "codec/base64.h"

namespace netvane {
namespace {

constexpr std::string_view kPreamble = "This is a multi-part message in MIME format.\r\n";
constexpr std::string_view kCharsetLine = "\tcharset=\"iso-8859-1\"\r\n";
constexpr int kMaxQpLine = 76;
// Whole base64 lines read at once: the file is read in blocks of this many lines, which
// keeps memory small and the system calls few.
constexpr int kLinesPerRead = 64;

std::string Join(const std::vector<std::string>& items) {
  std::string joined;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += items[i];
  }
  return joined;
}

// Writes one byte as "=" and two upper-case hex digits: "=" itself, 61, has high half 3 and low
// half 13 and becomes "=3D".
void AppendHexByte(std::string& out, uint8_t byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '=';
  out += kHex[byte >> 4];
  out += kHex[byte & 15];
}

// A quoted-string for a MIME parameter: a quote or backslash in a file name is escaped.
std::string QuotedParameter(std::string_view value) {
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// Opens a regular file for reading; -1 for anything else. O_NONBLOCK keeps the open of a
// FIFO from waiting for a writer; the type is checked on the opened descriptor.
int OpenRegularFile(const std::string& path) {
  if (path.empty()) return -1;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Doubles a dot that follows a line feed, since SMTP ends the mail at a line holding a single dot
// and the receiver strips the extra one: "\r\n.a" becomes "\r\n..a". A dot at the very start of
// `text` is left alone; both callers here begin with other characters.
std::string DotStuff(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\n' && i + 1 < text.size() && text[i + 1] == '.') out += '.';
  }
  return out;
}

// The leading CR LF belongs to the delimiter, not to the part before it, so a text part needs no
// line break of its own at the end.
std::string Delimiter(bool closing) {
  std::string text = "\r\n--";
  text += kMimeBoundary;
  if (closing) text += "--";
  return text;
}

std::string DateValue() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const time_t now = ::time(nullptr);
  struct tm local {};
  std::string text;
  long offsetSeconds = 0;
  if (::localtime_r(&now, &local) != nullptr) {
    // Names written by hand: the process's locale (Qt sets it from the environment) must
    // not translate them.
    char date[64];
    std::snprintf(date, sizeof date, "%s, %02d %s %04d %02d:%02d:%02d ", kDays[local.tm_wday % 7],
                  local.tm_mday, kMonths[local.tm_mon % 12], local.tm_year + 1900, local.tm_hour,
                  local.tm_min, local.tm_sec);
    text = date;
    offsetSeconds = local.tm_gmtoff;
  }
  // The sign is printed separately, so hours and minutes are split from the magnitude: -12600
  // seconds gives 210 minutes and "-0330".
  const long minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld%02ld", offsetSeconds < 0 ? '-' : '+', minutes / 60,
                minutes % 60);
  return text + zone;
}

std::string ComposeHeaders(const MailHeaderFields& fields) {
  std::string text;
  text += "From: " + fields.sender + "\r\n";
  text += "To: " + Join(fields.toList) + "\r\n";
  text += "Cc: " + Join(fields.ccList) + "\r\n";
  text += "Subject: " + fields.subject + "\r\n";
  text += "Date: " + DateValue() + "\r\n";
  text += "MIME-Version: 1.0\r\n";
  text += "Content-Type: multipart/mixed;\r\n";
  text += "\tboundary=\"" + std::string(kMimeBoundary) + "\"\r\n";
  text += kMailerLine;
  // This empty line ends the headers; the preamble after it is already body text, ahead of the
  // first delimiter.
  text += "\r\n";
  text += kPreamble;
  return DotStuff(text);
}

// Encodes line by line. CR LF pairs stay as real line breaks, while a lone CR or LF is data and
// becomes "=0D" or "=0A". A body ending in CR LF gets one more pass with an empty line, which adds
// nothing.
std::string QuotedPrintable(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 8 + 16);
  size_t lineStart = 0;
  while (lineStart <= body.size()) {
    size_t lineEnd = body.find("\r\n", lineStart);
    const bool lastLine = lineEnd == std::string_view::npos;
    if (lastLine) lineEnd = body.size();
    const std::string_view line = body.substr(lineStart, lineEnd - lineStart);

    int column = 0;
    std::string token;
    for (size_t i = 0; i < line.size(); ++i) {
      const auto byte = static_cast<uint8_t>(line[i]);
      token.clear();
      const bool atLineEnd = i + 1 == line.size();
      // Byte 61, "=", is left out because it starts an escape. A space or tab at the end of a line
      // is escaped too, as mail transport may strip trailing white space.
      if ((byte >= 33 && byte <= 60) || (byte >= 62 && byte <= 126) ||
          ((byte == ' ' || byte == '\t') && !atLineEnd)) {
        token += static_cast<char>(byte);
      } else {
        AppendHexByte(token, byte);
      }
      // A soft break leaves room for its "="; the line's last token may use column 76.
      const int width = static_cast<int>(token.size());
      // For 77 plain letters, 75 go out, the 76th would pass the limit of 75, so "=" closes a line
      // of exactly 76 and two letters follow. A line of 76 letters stays whole, its last one being
      // allowed column 76. Tokens are placed whole, so a break never splits an "=XX".
      const int limit = atLineEnd ? kMaxQpLine : kMaxQpLine - 1;
      if (column + width > limit) {
        out += "=\r\n";
        column = 0;
      }
      out += token;
      column += width;
    }
    if (lastLine) break;
    out += "\r\n";
    lineStart = lineEnd + 2;
  }
  return out;
}

std::string ComposeTextPart(std::string_view body) {
  std::string text = Delimiter(false) + "\r\n";
  // Only these two spellings count; a body with "<Html>" goes out as plain text.
  const bool html = body.find("<HTML>") != std::string_view::npos ||
                    body.find("<html>") != std::string_view::npos;
  text += html ? "Content-Type: text/html;\r\n" : "Content-Type: text/plain;\r\n";
  text += kCharsetLine;
  text += "Content-Transfer-Encoding: quoted-printable\r\n";
  text += "\r\n";
  text += QuotedPrintable(body);
  // Dots are doubled after the encoding because a soft break can move a dot from mid-line to the
  // start of a line.
  return DotStuff(text);
}

// Cuts at the last slash of either kind, so "C:\docs\a.txt" and "/docs/a.txt" both give "a.txt".
std::string AttachmentName(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ComposeAttachmentHeader(std::string_view path) {
  const std::string name = QuotedParameter(AttachmentName(path));
  std::string text = Delimiter(false) + "\r\n";
  text += "Content-Type: application/octet-stream;\r\n";
  text += "\tname=" + name + "\r\n";
  text += "Content-Transfer-Encoding: base64\r\n";
  text += "Content-Disposition: attachment;\r\n";
  // No CR LF here: SendAttachmentBody starts with two, one to end this line and one for the empty
  // line that closes the part's header.
  text += "\tfilename=" + name;
  return text;
}

// Answers for this moment only; SendAttachmentBody opens the path again and reports its own
// failure.
bool IsReadableRegularFile(const std::string& path) {
  const int fd = OpenRegularFile(path);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

AttachmentResult SendAttachmentBody(const std::string& path, MailSink& sink) {
  const int fd = OpenRegularFile(path);
  if (fd < 0) return AttachmentResult::Unreadable;
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return AttachmentResult::Unreadable;
  }
  sink.Append("\r\n\r\n");

  uint8_t block[kBase64LineBytes * kLinesPerRead];
  char line[80];  // 76 characters, CR LF
  AttachmentResult result = AttachmentResult::Sent;
  size_t held = 0;  // bytes of block not yet encoded (a short read leaves a partial line)
  bool atEnd = false;
  // Each pass either reads or encodes. Reading happens only while less than one line is held; the
  // loop ends when the file is exhausted and nothing is held, so an empty file sends just the
  // header's end.
  while (result == AttachmentResult::Sent && !(atEnd && held == 0)) {
    if (!atEnd && held < static_cast<size_t>(kBase64LineBytes)) {
      const ssize_t got = ::read(fd, block + held, sizeof block - held);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        result = AttachmentResult::Unreadable;  // part of the file is already out
        break;
      }
      // Less than a line is held here, so the read asks for at least one byte and 0 can only mean
      // end of file.
      if (got == 0) atEnd = true;
      held += static_cast<size_t>(got);
      continue;
    }
    size_t used = 0;
    // Before the end only full lines are encoded, since a short one would put padding in the
    // middle of the data. With two lines and 5 bytes held, two lines go out and the 5 bytes wait
    // for the next read.
    while (held - used >= static_cast<size_t>(kBase64LineBytes) || (atEnd && used < held)) {
      const int take = static_cast<int>(std::min<size_t>(kBase64LineBytes, held - used));
      const int written = EncodeBase64(line, block + used, take, 0) - 1;
      line[written] = '\r';
      line[written + 1] = '\n';
      sink.Append(std::string_view(line, written + 2));
      used += take;
      // Checked after each line, so the sink passes the threshold by at most about one line before
      // it is flushed.
      if (sink.Size() > kAttachmentFlushBytes && !sink.Flush()) {
        result = AttachmentResult::SinkFailed;
        break;
      }
    }
    // Moves the unencoded rest to the front for the next read to append to. At least one line was
    // encoded above, so the target lies before the source and the forward copy may overlap.
    std::copy(block + used, block + held, block);
    held -= used;
  }
  ::close(fd);
  // Sends the remainder below the threshold; after a failure nothing more is flushed here.
  if (result == AttachmentResult::Sent && sink.Size() > 0 && !sink.Flush())
    result = AttachmentResult::SinkFailed;
  return result;
}

}  // namespace netvane
