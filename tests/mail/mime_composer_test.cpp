// The MIME composer: the text the mail session sends after "354".
#include "mail/mime_composer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "mail/smtp_session.h"

namespace netvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Checks the parts of an outgoing mail one by one, and the check a mail job passes before it is
// sent. Encoders and header builders are compared with exact text, except where a date makes part
// of it vary. Attachments are read from real files in a folder named after the process and
// collected by a StringSink, which also shows how much was held between flushes. The zone test
// changes TZ for the whole process and puts it back, and the job test starts from one valid job
// and spoils one field at a time.
TEST(QuotedPrintable, EncodesAsMailReadersExpect) {
  const std::string hundred(100, 'a');
  // A line has 76 columns, counting the "=" of a soft break: 100 letters become 75 plus "=", then
  // 25. After 74 letters the group =3D would end in column 77, so it moves to the next line whole.
  // Spaces and tabs are encoded only at the end of a line or of the text, and a CR or LF only when
  // it is not part of a CRLF pair.
  const struct {
    std::string body, want;
  } cases[] = {
      {"a=b", "a=3Db"},
      {hundred, std::string(75, 'a') + "=\r\n" + std::string(25, 'a')},
      {std::string(76, 'b'), std::string(76, 'b')},  // the last token may fill column 76
      {"tail \r\nnext\t", "tail=20\r\nnext=09"},
      {"in side", "in side"},
      {"caf\xc3\xa9\x01", "caf=C3=A9=01"},
      {"bare\nlf\r", "bare=0Alf=0D"},
      {std::string(74, 'c') + "=", std::string(74, 'c') + "=\r\n=3D"},  // never split a group
  };
  for (const auto& c : cases) EXPECT_EQ(QuotedPrintable(c.body), c.want) << c.body;
}

TEST(Composer, HeadersTextPartAndDotStuffing) {
  // The second recipient keeps its leading space, which gives two spaces after the comma, and the
  // empty Cc list still produces a Cc line.
  MailHeaderFields fields{
      "Ann <ann@example.com>", {"bob@example.com", " carl@example.com"}, {}, "Hello"};
  const std::string headers = ComposeHeaders(fields);
  // The date changes from run to run, so only the text before and after it is compared.
  EXPECT_THAT(headers, ::testing::StartsWith(
                           "From: Ann <ann@example.com>\r\nTo: bob@example.com,  carl@example.com"
                           "\r\nCc: \r\nSubject: Hello\r\nDate: "));
  EXPECT_THAT(headers, ::testing::EndsWith(
                           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed;\r\n\tboundary=\"" +
                           std::string(kMimeBoundary) + "\"\r\n" + std::string(kMailerLine) +
                           "\r\nThis is a multi-part message in MIME format.\r\n"));

  // A line that starts with a dot gets one more, which the receiving server takes off again.
  // Without it, a line holding a single dot would end the mail early.
  const std::string text = ComposeTextPart("one\r\n.two\r\n..three\r\n<p>x</p>");
  EXPECT_THAT(text, ::testing::StartsWith("\r\n--" + std::string(kMimeBoundary) +
                                          "\r\nContent-Type: text/plain;\r\n\tcharset="));
  EXPECT_THAT(text, HasSubstr("\r\n\r\none\r\n..two\r\n...three\r\n<p>x</p>"));
  EXPECT_THAT(ComposeTextPart("<html>x</html>"), HasSubstr("text/html;"));
  EXPECT_THAT(ComposeTextPart("<HTML>x"), HasSubstr("text/html;"));
  // Only the all-lower and all-upper spellings of the tag select HTML; mixed case stays plain
  // text, as does the <p> in the longer body above.
  EXPECT_THAT(ComposeTextPart("<Html>x"), HasSubstr("text/plain;"));
  EXPECT_EQ(Delimiter(true), "\r\n--" + std::string(kMimeBoundary) + "--");
}

TEST(Composer, AttachmentHeaderNamesTheFileOnly) {
  // Backslash and slash both count as separators, whatever the platform.
  EXPECT_EQ(AttachmentName("C:\\docs\\q1.pdf"), "q1.pdf");
  EXPECT_EQ(AttachmentName("/tmp/a b/report.tar.gz"), "report.tar.gz");
  // The header is made from the path alone, without opening the file. It ends without a line
  // break, because SendAttachmentBody starts with the two that close it.
  EXPECT_EQ(ComposeAttachmentHeader("/x/say \"hi\".txt"),
            "\r\n--" + std::string(kMimeBoundary) +
                "\r\nContent-Type: application/octet-stream;\r\n\tname=\"say \\\"hi\\\".txt\"\r\n"
                "Content-Transfer-Encoding: base64\r\nContent-Disposition: attachment;\r\n"
                "\tfilename=\"say \\\"hi\\\".txt\"");
}

// Collects what SendAttachmentBody hands over, counting flushes.
class StringSink final : public MailSink {
 public:
  void Append(std::string_view bytes) override { pending += bytes; }
  int Size() const override { return static_cast<int>(pending.size()); }
  bool Flush() override {
    ++flushes;
    // Between flushes pending only grows, so its size here is the peak since the last one. A
    // failing flush is counted and emptied in the same way; only the result differs.
    maxHeld = std::max(maxHeld, pending.size());
    sent += pending;
    pending.clear();
    return !failFlush;
  }
  std::string pending, sent;
  int flushes = 0;
  size_t maxHeld = 0;
  bool failFlush = false;
};

class AttachmentBody : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("netvane-mime-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string File(const std::string& name, size_t size) {
    const fs::path path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    // 131 is odd, so each run of 256 bytes holds every byte value once, zero included. The first
    // bytes are 7, 138 and 13.
    for (size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131 + 7) & 0xff));
    return path.string();
  }
  fs::path dir_;
};

TEST_F(AttachmentBody, LinesOf76CharactersAndBoundedFlushes) {
  // 57 bytes make exactly 76 base64 characters. One byte more adds a padded group of 4 on its own
  // line, 114 bytes give two full lines with no empty third, and an empty file gives no line at
  // all.
  const struct {
    size_t size;
    std::vector<size_t> lineLengths;
  } cases[] = {{0, {}}, {57, {76}}, {58, {76, 4}}, {114, {76, 76}}};
  for (const auto& c : cases) {
    StringSink sink;
    ASSERT_EQ(SendAttachmentBody(File("f", c.size), sink), AttachmentResult::Sent);
    ASSERT_THAT(sink.sent, ::testing::StartsWith("\r\n\r\n"));
    std::vector<size_t> lengths;
    // Starts after the 4 bytes that close the part's header. Each line, the last one included, is
    // taken to end in CRLF.
    for (size_t at = 4; at < sink.sent.size();) {
      const size_t end = sink.sent.find("\r\n", at);
      lengths.push_back(end - at);
      at = end + 2;
    }
    EXPECT_EQ(lengths, c.lineLengths) << c.size;
  }
  // A large file goes out in small flushes: the sink never holds much more than 1170 bytes.
  StringSink sink;
  ASSERT_EQ(SendAttachmentBody(File("big", 1 << 20), sink), AttachmentResult::Sent);
  // One encoded line with its CRLF is 78 bytes, so the margin of 80 allows for a line added just
  // before the flush.
  EXPECT_LE(sink.maxHeld, static_cast<size_t>(kAttachmentFlushBytes + 80));
  // The source file does contain zero bytes, so finding none here shows that it was encoded.
  EXPECT_EQ(sink.sent.find('\0'), std::string::npos);
  // A failing flush stops the reading at once.
  StringSink failing;
  failing.failFlush = true;
  EXPECT_EQ(SendAttachmentBody(File("big", 1 << 20), failing), AttachmentResult::SinkFailed);
  EXPECT_EQ(failing.flushes, 1);
}

TEST_F(AttachmentBody, OnlyReadableRegularFilesAreAttached) {
  // Opening a FIFO for reading normally blocks until a writer appears, so a path like this could
  // hang the sender if it were opened like a plain file.
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir_.string(), fifo, std::string("/dev/null"),
                                  (dir_ / "missing").string(), std::string()}) {
    StringSink sink;
    EXPECT_FALSE(IsReadableRegularFile(path)) << path;
    EXPECT_EQ(SendAttachmentBody(path, sink), AttachmentResult::Unreadable) << path;
    // Checks pending as well as sent: a refused file must not even leave the opening line breaks
    // in the sink.
    EXPECT_EQ(sink.sent + sink.pending, "") << path;
  }
  EXPECT_TRUE(IsReadableRegularFile(File("plain", 3)));
}

TEST(DateValue, ZoneOffsetFromTheLocalZone) {
  const char* saved = std::getenv("TZ");
  // Copied, because the pointer from getenv may no longer be valid once setenv has run.
  const std::string restore = saved != nullptr ? saved : "";
  // In a TZ string the number is what must be added to local time to reach UTC, so the sign is the
  // reverse of the one in the mail: IST-5:30 gives +0530 and BRT3 gives -0300. None of the zones
  // has a summer time rule, so the offsets hold all year.
  const struct {
    const char* tz;
    const char* offset;
  } cases[] = {{"UTC0", " +0000"}, {"IST-5:30", " +0530"}, {"BRT3", " -0300"}};
  for (const auto& c : cases) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    const std::string date = DateValue();
    EXPECT_THAT(date, ::testing::EndsWith(c.offset)) << c.tz;
    EXPECT_THAT(date,
                ::testing::MatchesRegex("[A-Z][a-z][a-z], [0-9][0-9] [A-Z][a-z][a-z] "
                                        "[0-9]{4} [0-9][0-9]:[0-9][0-9]:[0-9][0-9] [-+][0-9]{4}"));
  }
  // An unset TZ and an empty one are different settings, so the variable is removed again if it
  // was not there before.
  if (saved != nullptr) {
    ::setenv("TZ", restore.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(MailJobCheck, RefusesWhatWouldBreakTheDialogueOrTheHeaders) {
  const auto valid = [](CMailJob job) {
    CheckedMailJob checked;
    return CheckMailJob(job, checked);
  };
  // Valid despite the spaces around the server and the semicolon after the only recipient. Without
  // a port in the server text, 25 is used.
  CMailJob good{
      0,      1, " mail.example.com ", "Ann <ann@example.com>", "bob@example.com;", "", "Hi",
      "body", ""};
  EXPECT_TRUE(valid(good));
  CheckedMailJob checked;
  ASSERT_TRUE(CheckMailJob(good, checked));
  EXPECT_EQ(checked.host, "mail.example.com");
  EXPECT_EQ(checked.port, 25);
  // The changed server stays in good, so the cases below start from a job with an explicit port.
  good.server = "127.0.0.1:2525";
  ASSERT_TRUE(CheckMailJob(good, checked));
  EXPECT_EQ(checked.port, 2525);

  // Each entry spoils one field of a valid job, so a refusal can only come from that field. Line
  // breaks matter most: they would let a field start a header or a mail command of its own.
  // Recipients are separated by semicolons, so a comma counts as part of an address.
  const struct {
    const char* what;
    void (*change)(CMailJob&);
  } invalid[] = {
      {"empty server", [](CMailJob& j) { j.server = "  "; }},
      {"bad port", [](CMailJob& j) { j.server = "host:99999"; }},
      {"port not a number", [](CMailJob& j) { j.server = "host:25x"; }},
      {"empty sender", [](CMailJob& j) { j.from = ""; }},
      {"sender without @", [](CMailJob& j) { j.from = "ann"; }},
      {"text after a second @", [](CMailJob& j) { j.from = "a@b@c"; }},
      {"< without >", [](CMailJob& j) { j.from = "Ann <a@b"; }},
      {"> without <", [](CMailJob& j) { j.from = "a@b>"; }},
      {"space in an address", [](CMailJob& j) { j.to = "a@b.org NOTIFY=NEVER"; }},
      {"space inside <>", [](CMailJob& j) { j.from = "Ann <a@b SIZE=1>"; }},
      {"tab in an address", [](CMailJob& j) { j.to = "a@b\tx"; }},
      {"comma in an address", [](CMailJob& j) { j.to = "a@b,c@d"; }},
      {"To starting with ;", [](CMailJob& j) { j.to = ";bob@example.com"; }},
      {"empty subject", [](CMailJob& j) { j.subject = " "; }},
      {"line break in the subject", [](CMailJob& j) { j.subject = "Hi\r\nBcc: eve@example.com"; }},
      {"line break in a recipient", [](CMailJob& j) { j.to = "bob@example.com\r\nRSET"; }},
      {"line break in the sender", [](CMailJob& j) { j.from = "a@b\nDATA"; }},
      {"missing attachment", [](CMailJob& j) { j.attachments = "/nonexistent/file"; }},
      {"folder as attachment", [](CMailJob& j) { j.attachments = "/tmp"; }},
      {"device as attachment", [](CMailJob& j) { j.attachments = "/dev/zero"; }},
  };
  for (const auto& c : invalid) {
    CMailJob job = good;
    c.change(job);
    EXPECT_FALSE(valid(job)) << c.what;
  }
  CMailJob cc = good;
  // The same leading semicolon in To is refused above, since a mail needs a recipient there but
  // can do without a Cc.
  cc.cc = ";carl@example.com";  // a Cc that starts with ";" gives no Cc recipients
  ASSERT_TRUE(CheckMailJob(cc, checked));
  EXPECT_TRUE(checked.headers.ccList.empty());
  EXPECT_EQ(BareAddress("Ann <ann@example.com>"), "ann@example.com");
  EXPECT_EQ(BareAddress("ann@example.com"), "ann@example.com");
  // With nothing between the brackets the text comes back unchanged, not as an empty address.
  EXPECT_EQ(BareAddress("odd <>"), "odd <>");
}

}  // namespace
}  // namespace netvane
