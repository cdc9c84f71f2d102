# The mail object delivering to aiosmtpd, against Python's smtplib sending the same
# messages to the same server.
netvane_bench(mail SOURCES mail_bench.cpp DEPS netvane_mail)
target_compile_definitions(bench_mail PRIVATE
  NETVANE_SMTP_PEER="${PROJECT_SOURCE_DIR}/tests/mail/smtp_peer.py"
  NETVANE_SMTPLIB_PEER="${CMAKE_CURRENT_SOURCE_DIR}/smtplib_peer.py")
