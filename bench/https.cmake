# TLS: the HTTPS client's download into a file against curl, the HTTPS web server with
# Servlet.cHttp against nginx with TLS under wrk, and the memory of 100 idle TLS connections.
netvane_bench(https SOURCES https_bench.cpp DEPS netvane_http netvane_server)
add_dependencies(bench_https netvane_chttp)
target_compile_definitions(bench_https PRIVATE
  NETVANE_CHTTP_PLUGIN="$<TARGET_FILE:netvane_chttp>"
  NETVANE_TEST_CERTIFICATES="${PROJECT_SOURCE_DIR}/tests/support/test_certificates.py")
