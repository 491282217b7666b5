#include "service/internal/local_access.h"

#include <gtest/gtest.h>

namespace quorvel::service {
namespace {

TEST(LocalAccess, LoopbackPeers) {
  for (const char* ip : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(is_loopback_address(ip)) << ip;
  for (const char* ip : {"10.0.0.1", "192.168.1.5", "::ffff:10.0.0.1", "fe80::1", "", "localhost", "128.0.0.1"})
    EXPECT_FALSE(is_loopback_address(ip)) << ip;
}

TEST(LocalAccess, HostHeaders) {
  for (const char* h : {"localhost", "LOCALHOST:11434", "localhost.", "127.0.0.1", "127.0.0.1:8080", "[::1]", "[::1]:11434"})
    EXPECT_TRUE(is_local_host_header(h)) << h;
  for (const char* h : {"evil.example", "evil.example:11434", "localhost.evil.example", "127.0.0.1.nip.io",
                        "127.0.0.1:abc", "[::1", "[::1]x", "::1", "0.0.0.0", "192.168.0.2:11434"})
    EXPECT_FALSE(is_local_host_header(h)) << h;
}

// Any other origin, loopback or not, is a page the user did not ask to
// drive the window's API: another local web server, another port.
TEST(LocalAccess, OnlyTheServicesOwnOrigin) {
  for (const char* o : {"http://127.0.0.1:11434", "http://localhost:11434", "HTTP://LocalHost:11434"})
    EXPECT_TRUE(is_own_origin(o, 11434)) << o;
  for (const char* o : {"http://127.0.0.1:8080", "http://localhost:5173", "http://localhost", "http://127.0.0.1",
                        "https://127.0.0.1:11434", "http://[::1]:11434", "http://127.0.0.2:11434",
                        "http://localhost:11434/", "http://localhost:114340", "http://evil.example:11434", "null", "",
                        "http://localhost.evil.example:11434", "http://localhost:11434@evil.example"})
    EXPECT_FALSE(is_own_origin(o, 11434)) << o;
}

TEST(LocalAccess, AllThreeTogether) {
  EXPECT_TRUE(is_local_request("127.0.0.1", "127.0.0.1:11434", false, "", 11434));
  EXPECT_TRUE(is_local_request("127.0.0.1", "", false, "", 11434)) << "no Host header cannot come from a browser";
  EXPECT_TRUE(is_local_request("::1", "localhost:11434", true, "http://localhost:11434", 11434));
  EXPECT_FALSE(is_local_request("10.1.1.1", "127.0.0.1:11434", false, "", 11434));
  EXPECT_FALSE(is_local_request("127.0.0.1", "evil.example", false, "", 11434));
  EXPECT_FALSE(is_local_request("127.0.0.1", "localhost", true, "http://evil.example", 11434));
  EXPECT_FALSE(is_local_request("127.0.0.1", "localhost", true, "http://127.0.0.1:8080", 11434));
  EXPECT_FALSE(is_local_request("127.0.0.1", "localhost", true, "", 11434));
}

}  // namespace
}  // namespace quorvel::service
