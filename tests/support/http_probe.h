#pragma once
// A deliberately plain HTTP client for tests: it sends exactly the bytes it
// is given, so tests can forge Host and Origin headers, odd lengths and odd
// methods, and reads the answer until the server closes the connection.

#include <map>
#include <string>

namespace quorvel::test {

struct HttpAnswer {
  int status = 0;                             // 0 when no answer came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// An answer as it arrived on the wire (status 0 when it is not one).
HttpAnswer parse_answer(const std::string& data);

// Sends `raw` to 127.0.0.1:port and reads the answer.
HttpAnswer send_raw(int port, const std::string& raw, int timeout_ms = 5000);

// A request with the usual Host header unless `extra_headers` names one.
HttpAnswer request(int port, const std::string& method, const std::string& target,
                   const std::string& extra_headers = "", const std::string& body = "");

// A loopback port nobody listens on at the moment of asking.
int free_port();

}  // namespace quorvel::test
