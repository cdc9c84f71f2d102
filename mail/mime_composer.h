// The MIME composer of the mail session: the text sent after the server's "354".
//
// Every message has the same shape: a fixed header block, a multipart/mixed body with one
// text part (plain or HTML, quoted-printable) and one base64 part per attached file, the
// closing delimiter and the end-of-data line. Pure text builders plus one file reader;
// the session decides when each piece goes into its send buffer and when it is flushed.
// Stateless: any thread may call them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "netvane/version.h"

namespace netvane {

/// The boundary of every message Netvane composes.
inline constexpr std::string_view kMimeBoundary = "----=_NextPart_000_0005_01C2C82B.56BAB220";
inline constexpr std::string_view kMailerLine = "X-Mailer: Netvane SMTP vs " NETVANE_VERSION "\r\n";
/// Input bytes per base64 line (76 characters).
inline constexpr int kBase64LineBytes = 57;
/// SendAttachmentBody flushes the sink whenever it holds more than this many bytes.
inline constexpr int kAttachmentFlushBytes = 1170;

/// The checked parts of a mail job that the header block is made of.
struct MailHeaderFields {
  std::string sender;               // trimmed, as the client wrote it
  std::vector<std::string> toList;  // at least one item
  std::vector<std::string> ccList;  // may be empty
  std::string subject;              // trimmed, not empty
};

/// Where SendAttachmentBody hands its lines: the session's send buffer.
class MailSink {
 public:
  virtual void Append(std::string_view bytes) = 0;
  virtual int Size() const = 0;
  /// Sends what the sink holds; false when the connection failed.
  virtual bool Flush() = 0;

 protected:
  ~MailSink() = default;
};

/// What SendAttachmentBody achieved.
enum class AttachmentResult {
  Sent,        // every line handed over and flushed
  Unreadable,  // the file could not be used; nothing was handed over
  SinkFailed,  // the sink's flush failed part-way
};

/// The header block and the preamble, dot-stuffed.
std::string ComposeHeaders(const MailHeaderFields& fields);
/// The delimiter, the part header and the quoted-printable body, dot-stuffed.
std::string ComposeTextPart(std::string_view body);
/// The delimiter and part header of one attachment, without the final line end.
std::string ComposeAttachmentHeader(std::string_view path);
/// Reads the file at `path` and hands the blank line and its base64 lines to `sink`,
/// flushing whenever the sink holds more than kAttachmentFlushBytes and at the end, so
/// that a large file never sits in memory whole.
AttachmentResult SendAttachmentBody(const std::string& path, MailSink& sink);
/// "\r\n--" + boundary, followed by "--" when closing.
std::string Delimiter(bool closing);
/// Every "\n." becomes "\n..".
std::string DotStuff(std::string_view text);
/// The value of the Date: header: local time, C-locale names, and the zone offset read
/// from tm_gmtoff ("Tue, 04 Mar 2025 10:30:00 +0100").
std::string DateValue();
/// The body as quoted-printable text (RFC 2045, 6.7) with CR LF line breaks kept and no
/// line longer than 76 characters.
std::string QuotedPrintable(std::string_view body);
/// The file name part of a path (after the last "/" or "\").
std::string AttachmentName(std::string_view path);
/// Whether `path` names a regular file this process can open for reading. Folders,
/// devices and FIFOs are refused without being opened for reading.
bool IsReadableRegularFile(const std::string& path);

}  // namespace netvane
