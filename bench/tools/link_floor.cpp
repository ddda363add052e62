// The floor of start-up time and idle memory for any program linked like the engine: an empty
// program with the engine's shared libraries (libcurl and its dependencies, Boost.URL, OpenSSL,
// libstdc++). It prints the engine's "server started" message and waits to be stopped, so the
// benchmark measures it exactly as it measures the engine.
#include <cstdio>

#include <curl/curl.h>

#include <unistd.h>

int main() {
  // One call into libcurl so that the link keeps it; loading the library is what is measured.
  std::printf("{\"msg\":\"server started\",\"curl\":\"%s\"}\n",
              curl_version_info(CURLVERSION_NOW)->version);
  std::fflush(stdout);
  pause();
  return 0;
}
