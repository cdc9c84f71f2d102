// CMailJob: one mail job as a ComSMTP client submitted it.
#pragma once

#include <cstdint>
#include <string>

namespace netvane {

/// One mail job, copied by value wherever it goes (the queue, the session, a retry).
/// Stored exactly as submitted (narrow UTF-8 strings); the session trims, splits and
/// checks it when the job reaches it.
struct CMailJob {
  int32_t retries = 0;  // failed attempts so far
  int32_t mailId = 0;   // the client's number for the job, echoed in MailStatus
  std::string server;   // host name or dotted IPv4 address, optionally "host:port"
  std::string from;
  std::string to;  // recipients separated by ";"
  std::string cc;  // copy recipients separated by ";" (may be empty)
  std::string subject;
  std::string body;         // HTML when it contains "<html>" or "<HTML>"
  std::string attachments;  // file paths separated by ";" (may be empty)
};

}  // namespace netvane
