/*
 * Tests each local-access check with accepted and rejected examples: loopback peer addresses, Host
 * header values and Origin values. It then tests is_local_request, which combines the peer, the
 * Host, whether an Origin was sent, and its value.
 */
#include "service/local_access.h"

#include <gtest/gtest.h>

namespace quorvel::service {
namespace {

TEST(LocalAccess, LoopbackPeers) {
  for (const char* ip : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(is_loopback_address(ip)) << ip;
  for (const char* ip : {"10.0.0.1", "192.168.1.5", "::ffff:10.0.0.1", "fe80::1", "", "localhost", "128.0.0.1"})
    EXPECT_FALSE(is_loopback_address(ip)) << ip;
}

TEST(LocalAccess, HostHeaders) {
  // Host matching ignores case and a trailing dot, and the port is optional.
  for (const char* h : {"localhost", "LOCALHOST:11434", "localhost.", "127.0.0.1", "127.0.0.1:8080", "[::1]", "[::1]:11434"})
    EXPECT_TRUE(is_local_host_header(h)) << h;
  for (const char* h : {"evil.example", "evil.example:11434", "localhost.evil.example", "127.0.0.1.nip.io",
                        "127.0.0.1:abc", "[::1", "[::1]x", "::1", "0.0.0.0", "192.168.0.2:11434"})
    EXPECT_FALSE(is_local_host_header(h)) << h;
}

TEST(LocalAccess, Origins) {
  for (const char* o : {"http://localhost", "http://localhost:5173", "https://127.0.0.1:8443", "http://[::1]:3000",
                        "http://localhost/"})
    EXPECT_TRUE(is_local_origin(o)) << o;
  for (const char* o : {"http://evil.example", "null", "", "file://", "http://localhost.evil.example",
                        "http://localhost@evil.example", "ftp://localhost", "chrome-extension://abc"})
    EXPECT_FALSE(is_local_origin(o)) << o;
}

TEST(LocalAccess, AllThreeTogether) {
  EXPECT_TRUE(is_local_request("127.0.0.1", "127.0.0.1:11434", false, ""));
  EXPECT_TRUE(is_local_request("127.0.0.1", "", false, "")) << "no Host header cannot come from a browser";
  EXPECT_FALSE(is_local_request("10.1.1.1", "127.0.0.1:11434", false, ""));
  EXPECT_FALSE(is_local_request("127.0.0.1", "evil.example", false, ""));
  // Once the third argument says an Origin was sent, its value must itself be local, so both a
  // foreign origin and an empty one are refused.
  EXPECT_FALSE(is_local_request("127.0.0.1", "localhost", true, "http://evil.example"));
  EXPECT_FALSE(is_local_request("127.0.0.1", "localhost", true, ""));
}

}  // namespace
}  // namespace quorvel::service
