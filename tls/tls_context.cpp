#include "tls/tls_context.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace netvane {
namespace {

// What every context of Netvane's shares: TLS 1.2 at least, no renegotiation (a
// renegotiation would make a Receive want to write and a Send want to read mid-stream),
// writes that may end after one record and be repeated from a moved buffer (Send's
// contract), and buffers let go while a connection is idle.
bool CommonSettings(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
  SSL_CTX_set_options(
      ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  return true;
}

// A private key file's whole text, read once from one open description: the file whose
// mode was checked is the file that is parsed.
bool ReadKeyFile(const std::string& path, std::vector<char>& text, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open the key file " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat info {};
  bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (!ok) {
    error = "the key file " + path + " is not a regular file";
  } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    error = "the key file " + path + " can be read by others than its owner (mode " + mode +
            "); chmod 600 it";
    ok = false;
  } else if (info.st_size > (1 << 20)) {
    error = "the key file " + path + " is too large to be a key";
    ok = false;
  } else {
    text.resize(static_cast<size_t>(info.st_size));
    size_t used = 0;
    while (used < text.size()) {
      const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      used += static_cast<size_t>(n);
    }
    text.resize(used);
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::string TakeTlsError() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return {};
  const char* reason = ERR_reason_error_string(code);
  if (reason != nullptr) return reason;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// ---- Client ----

std::shared_ptr<const TlsClientContext> TlsClientContext::Make(
    const std::vector<std::string>& caFiles, std::string& error) {
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr || !CommonSettings(ctx)) {
    error = "cannot make a TLS context: " + TakeTlsError();
    SSL_CTX_free(ctx);
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // The system's store, found where the system's OpenSSL keeps it: the hashed folder is
  // read one authority at a time, as a chain needs it, so an engine pays for none up front.
  (void)SSL_CTX_set_default_verify_paths(ctx);
  ERR_clear_error();
  for (const std::string& file : caFiles) {
    if (SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr) != 1) {
      error = "cannot read the authorities of " + file + ": " + TakeTlsError();
      SSL_CTX_free(ctx);
      return nullptr;
    }
  }
  return std::shared_ptr<const TlsClientContext>(new TlsClientContext(ctx));
}

TlsClientContext::~TlsClientContext() {
  SSL_CTX_free(ctx_);
}

// ---- Server ----

std::shared_ptr<const TlsServerContext> TlsServerContext::Make(const std::string& chainFile,
                                                               const std::string& keyFile,
                                                               std::string& error) {
  ERR_clear_error();
  std::vector<char> keyText;
  if (!ReadKeyFile(keyFile, keyText, error)) return nullptr;
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || !CommonSettings(ctx)) {
    error = "cannot make a TLS context: " + TakeTlsError();
    OPENSSL_cleanse(keyText.data(), keyText.size());
    SSL_CTX_free(ctx);
    return nullptr;
  }
  bool ok = false;
  if (SSL_CTX_use_certificate_chain_file(ctx, chainFile.c_str()) != 1) {
    error = "cannot read the certificate chain " + chainFile + ": " + TakeTlsError();
  } else {
    BIO* bio = BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
    // A key that wants a pass phrase is refused rather than asked about on a terminal.
    pem_password_cb* noPassphrase = [](char*, int, int, void*) { return 0; };
    EVP_PKEY* key =
        bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, noPassphrase, nullptr) : nullptr;
    BIO_free(bio);
    if (key == nullptr) {
      error = "cannot read a private key from " + keyFile + ": " + TakeTlsError();
    } else if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      error = "the key of " + keyFile + " does not match the certificate of " + chainFile;
      ERR_clear_error();
    } else {
      ok = true;
    }
    EVP_PKEY_free(key);
  }
  OPENSSL_cleanse(keyText.data(), keyText.size());
  if (!ok) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  return std::shared_ptr<const TlsServerContext>(new TlsServerContext(ctx));
}

TlsServerContext::~TlsServerContext() {
  SSL_CTX_free(ctx_);
}

}  // namespace netvane
