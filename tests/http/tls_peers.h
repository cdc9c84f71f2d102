// TLS peers for the tests: certificates made at run time (tests/support/
// test_certificates.py) and nginx serving a folder over TLS with each of them.
#pragma once

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tests/http/http_peers.h"

namespace netvane::testing {

/// Makes the test certificates in `dir` (see test_certificates.py for the files).
inline std::filesystem::path MakeTestCertificates(const std::filesystem::path& dir) {
  const pid_t pid = Spawn({"/usr/bin/python3", NETVANE_TEST_CERTIFICATES, dir.string()});
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("test certificates could not be made");
  return dir;
}

/// nginx over TLS on loopback, one port per certificate of `certs` ("server", "expired",
/// "other", "self"), all with server.key, serving `root`. Its access log names each
/// request's connection, so a test counts the TLS connections (handshakes) it served.
class NginxTlsPeer : public PeerProcess {
 public:
  /// logRequests false: no access log (a benchmark's fair peer); ConnectionsLogged is 0.
  NginxTlsPeer(const std::filesystem::path& dir, const std::filesystem::path& root,
               const std::filesystem::path& certs, int workers = 1, bool logRequests = true) {
    std::filesystem::create_directories(dir);
    const std::string d = dir.string();
    std::ostringstream servers;
    for (const char* name : {"server", "expired", "other", "self"}) {
      ports_[name] = FreePort();
      servers << "  server {\n    listen 127.0.0.1:" << ports_[name] << " ssl;\n"
              << "    ssl_certificate " << (certs / (std::string(name) + ".pem")).string() << ";\n"
              << "    ssl_certificate_key " << (certs / "server.key").string() << ";\n"
              << "    root " << root.string() << ";\n  }\n";
    }
    port_ = ports_["server"];
    log_ = dir / "access.log";
    std::ofstream conf(dir / "nginx.conf");
    conf << "daemon off;\nmaster_process " << (workers > 1 ? "on" : "off") << ";\n"
         << "worker_processes " << workers << ";\npid " << d << "/nginx.pid;\n"
         << "error_log " << d << "/error.log;\nevents { worker_connections 1024; }\n"
         << "http {\n  log_format conn '$connection $ssl_protocol $status';\n"
         << "  access_log " << (logRequests ? log_.string() + " conn" : std::string("off")) << ";\n"
         << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
         << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
         << "  scgi_temp_path " << d << "/scgi;\n"
         << "  keepalive_timeout 60;\n  keepalive_requests 10000;\n"
         << "  ssl_protocols TLSv1.2 TLSv1.3;\n"
         << servers.str() << "}\n";
    conf.close();
    pid_ = Spawn({"/usr/sbin/nginx", "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"});
    WaitOpen();
  }
  int PortOf(const std::string& certificate) const { return ports_.at(certificate); }
  /// The distinct connections that carried the requests logged so far, and the requests.
  int ConnectionsLogged(int* requests = nullptr) const {
    std::ifstream log(log_);
    std::set<std::string> connections;
    int lines = 0;
    for (std::string line; std::getline(log, line); ++lines)
      connections.insert(line.substr(0, line.find(' ')));
    if (requests != nullptr) *requests = lines;
    return static_cast<int>(connections.size());
  }

 private:
  std::map<std::string, int> ports_;
  std::filesystem::path log_;
};

}  // namespace netvane::testing
