// Reading the pages search results name, from stand-in pages on
// 127.0.0.1: what is read and kept, and the rules that hold pages to the
// outside world (schemes, redirects, local addresses after resolution).

#include "engine/page_fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/local_address.h"
#include "fake_web.h"
#include "persistence/settings.h"
#include "persistence/store.h"
#include "platform/environment.h"
#include "support/temp_dir.h"

namespace quorvel::engine::test {
namespace {

using namespace std::chrono_literals;
using namespace engine::search;

// An address in text as the socket layer holds it.
sockaddr_storage socket_address(const std::string& text) {
  // Zeroed, so the port and any field not set below stay zero; only the family and address matter
  // to the checks.
  sockaddr_storage s{};
  if (text.find(':') == std::string::npos) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    // inet_pton returns 1 only for well-formed text, so a typo in the table fails here instead of
    // quietly testing an all-zero address.
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &in->sin_addr), 1) << text;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
  }
  return s;
}

// Each row gives an address and whether it counts as local and as loopback; in every row a
// loopback address is also local.
TEST(LocalAddress, OnlyPublicAddressesAreOutside) {
  const struct {
    const char* address;
    bool local;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", true, true},        {"127.255.0.9", true, true},     {"0.0.0.0", true, false},
      {"10.20.30.40", true, false},     {"172.16.0.1", true, false},     {"172.31.255.255", true, false},
      {"192.168.1.1", true, false},     {"169.254.169.254", true, false}, {"100.64.0.1", true, false},
      {"224.0.0.251", true, false},     {"255.255.255.255", true, false}, {"172.32.0.1", false, false},
      {"8.8.8.8", false, false},        {"93.184.216.34", false, false},  {"::", true, false},
      {"::1", true, true},              {"fe80::1", true, false},        {"fc00::1", true, false},
      {"fd12:3456::1", true, false},    {"fec0::1", true, false},        {"ff02::1", true, false},
      {"::ffff:127.0.0.1", true, true}, {"::ffff:10.0.0.1", true, false}, {"::ffff:169.254.1.1", true, false},
      {"::ffff:8.8.8.8", false, false}, {"::127.0.0.1", true, true},     {"64:ff9b::a00:1", true, false},
      {"64:ff9b::808:808", false, false}, {"2606:4700:4700::1111", false, false},
      {"2001:4860:4860::8888", false, false},
  };
  for (const auto& c : cases) {
    const sockaddr_storage s = socket_address(c.address);
    EXPECT_EQ(is_local_address(reinterpret_cast<const sockaddr*>(&s)), c.local) << c.address;
    EXPECT_EQ(is_loopback_address(reinterpret_cast<const sockaddr*>(&s)), c.loopback) << c.address;
  }
}

// A data folder of the test's own and a stand-in web with a few pages.
class PageFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_env("QUORVEL_HOME", (home_ / "data").string());
    platform::set_env("XDG_CONFIG_HOME", (home_ / "config").string());
    store::load();
    allow(web_.address());
    web_.serve("/article", {200, "text/html; charset=utf-8", article(), "", {}});
  }
  // Only the environment is undone; the temporary folder goes away with home_.
  void TearDown() override {
    platform::unset_env("QUORVEL_HOME");
    platform::unset_env("XDG_CONFIG_HOME");
  }

  // Lets page reading reach these loopback addresses, as tests may.
  static void allow(const std::string& addresses) { store::set(store::settings::TEST_PAGE_ADDRESSES, addresses); }

  // Sixty words inside one paragraph: 240 characters ending in a space.
  static std::string article() { return "<html><body><p>" + words(60) + "</p></body></html>"; }
  // "w00 w01 …": `count` words of three letters and a space.
  static std::string words(int count) {
    std::string out;
    // 10 + i % 90 keeps every number two digits, from 10 to 99, so each word is exactly four
    // characters with its space.
    for (int i = 0; i < count; ++i) out += "w" + std::to_string(10 + i % 90) + " ";
    return out;
  }

  quorvel::test::TempDir home_;
  FakeWeb web_;
};

TEST_F(PageFetchTest, APageIsAskedForAsABrowserAndReadAsText) {
  // The 240 characters of words lose their trailing space when read as text, leaving 239.
  EXPECT_EQ(fetch_page_text(web_.url("/article")), words(60).substr(0, 239));
  const std::vector<Seen> seen = web_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // Pages are asked for with a browser User-Agent and language, and the exact strings are
  // compared.
  EXPECT_EQ(seen[0].header("User-Agent"),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36");
  EXPECT_EQ(seen[0].header("Accept-Language"), "en-US,en;q=0.9");
}

// The text limit passed is ten times PAGE_BYTES, so any cut seen here comes from the byte cap on
// what is read; a two-byte letter straddling that cap is dropped whole.
TEST_F(PageFetchTest, OnlyTextRepliesAreReadAndOnlyTheirStart) {
  const std::string html = "<p>words</p>";
  const struct {
    const char* what;
    Page page;
    std::string text;
  } cases[] = {
      {"HTML in capitals", {200, "TEXT/HTML", html, "", {}}, "words"},
      {"XHTML", {200, "application/xhtml+xml", html, "", {}}, "words"},
      {"plain text", {200, "text/plain; charset=utf-8", "plain  words", "", {}}, "plain words"},
      {"an image", {200, "image/png", html, "", {}}, ""},
      {"JSON", {200, "application/json", html, "", {}}, ""},
      {"a download", {200, "application/octet-stream", html, "", {}}, ""},
      {"past the cap, never read", {200, "text/html", std::string(PAGE_BYTES, 'x') + " beyond", "", {}},
       std::string(PAGE_BYTES, 'x')},
      {"a character cut by the cap is dropped",
       {200, "text/html", std::string(PAGE_BYTES - 1, 'x') + "\u00e9 beyond", "", {}},
       std::string(PAGE_BYTES - 1, 'x')},
  };
  for (const auto& c : cases) {
    web_.serve("/case", c.page);
    EXPECT_EQ(fetch_page_text(web_.url("/case"), 10 * PAGE_BYTES), c.text) << c.what;
  }
}

TEST_F(PageFetchTest, APageThatCannotBeReadIsAnError) {
  web_.serve("/gone", {404, "text/html", article(), "", {}});
  web_.serve("/slow", {200, "text/html", article(), "", 1500ms});
  // A 404 throws even though its body is readable HTML.
  EXPECT_THROW(fetch_page_text(web_.url("/gone")), SearchError);
  // The 1500 ms stall exceeds the one-second timeout passed, so the read gives up and throws.
  EXPECT_THROW(fetch_page_text(web_.url("/slow"), PAGE_TEXT_CHARS, 1s), SearchError);
  EXPECT_THROW(fetch_page_text("http://127.0.0.1:1/"), SearchError) << "nothing listens there";
}

TEST_F(PageFetchTest, PagesStayOutsideTheMachine) {
  FakeWeb other;  // a local service the pages must not reach
  other.serve("/secret", {200, "text/html", article(), "", {}});
  const std::string port = std::to_string(web_.port());
  web_.serve("/to-article", {302, "text/html", "", web_.url("/article"), {}});
  web_.serve("/to-other", {302, "text/html", "", other.url("/secret"), {}});
  web_.serve("/to-other-by-name", {302, "text/html", "", "http://localhost:" + std::to_string(other.port()) + "/secret", {}});
  web_.serve("/to-ftp", {302, "text/html", "", "ftp://127.0.0.1:" + port + "/article", {}});
  web_.serve("/to-file", {302, "text/html", "", "file:///etc/passwd", {}});
  web_.serve("/to-chain", {302, "text/html", "", web_.url("/to-other"), {}});

  const struct {
    const char* what;
    std::string url;
    bool read;
  } cases[] = {
      {"an allowed page", web_.url("/article"), true},
      {"a redirect to an allowed page", web_.url("/to-article"), true},
      {"a redirect to another local address", web_.url("/to-other"), false},
      {"a redirect to a name that resolves to one", web_.url("/to-other-by-name"), false},
      {"a redirect two hops down", web_.url("/to-chain"), false},
      {"a redirect to ftp", web_.url("/to-ftp"), false},
      {"a redirect to a file", web_.url("/to-file"), false},
      {"a local address named directly", other.url("/secret"), false},
      {"a local name named directly", "http://localhost:" + std::to_string(other.port()) + "/secret", false},
      {"a file", "file:///etc/passwd", false},
      {"ftp", "ftp://127.0.0.1:" + port + "/article", false},
      {"no scheme", "127.0.0.1:" + port + "/article", false},
  };
  for (const auto& c : cases) {
    if (c.read) {
      EXPECT_FALSE(fetch_page_text(c.url).empty()) << c.what;
    } else {
      EXPECT_THROW(fetch_page_text(c.url), SearchError) << c.what;
    }
  }
  EXPECT_TRUE(other.seen().empty()) << "the local service was never reached";

  allow("");
  EXPECT_THROW(fetch_page_text(web_.url("/article")), SearchError) << "loopback without the test setting";
  EXPECT_THROW(fetch_page_text("http://localhost:" + port + "/article"), SearchError);
  // Entries are matched on address and port: neither another address with the right port nor the
  // IPv6 loopback opens 127.0.0.1.
  allow("10.0.0.1:" + port + ", [::1]:" + port);
  EXPECT_THROW(fetch_page_text(web_.url("/article")), SearchError) << "another address's entry lets nothing through";
  allow(" 127.0.0.1:1 ,  " + web_.address() + " ");
  EXPECT_FALSE(fetch_page_text("http://localhost:" + port + "/article").empty()) << "the name resolves to the entry";
}

TEST_F(PageFetchTest, PagesAreReadInOrderUntilEnoughAreKept) {
  web_.serve("/short", {200, "text/html", "<p>" + std::string(200, 's') + "</p>", "", {}});
  web_.serve("/just-long-enough", {200, "text/html", "<p>" + std::string(201, 'l') + "</p>", "", {}});
  web_.serve("/image", {200, "image/png", article(), "", {}});
  web_.serve("/gone", {404, "text/html", article(), "", {}});
  web_.serve("/second", {200, "text/html", "<p>" + words(70) + "</p>", "", {}});
  FakeWeb other;
  other.serve("/local", {200, "text/html", article(), "", {}});
  // Results are tried in order: the ftp, scheme-less and other-local results are refused without a
  // request to web_, while short, image and gone are asked for but then dropped.
  const std::vector<SearchResult> results{
      {"ftp", "ftp://example.com/file", ""},
      {"no scheme", "example.com/page", ""},
      {"short", web_.url("/short"), ""},
      {"image", web_.url("/image"), ""},
      {"gone", web_.url("/gone"), ""},
      {"local", other.url("/local"), ""},
      {"first", web_.url("/article"), "s1"},
      {"long enough", web_.url("/just-long-enough"), ""},
      {"second", web_.url("/second"), ""},
      {"never read", web_.url("/never"), ""},
  };
  // With three wanted, reading stops after "second", so "/never" is never asked for and its
  // missing page does not matter.
  const std::vector<FetchedPage> pages = fetch_pages(results, 3);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].title, "first");
  EXPECT_EQ(pages[0].url, web_.url("/article"));
  EXPECT_EQ(pages[0].text, words(60).substr(0, 239));
  EXPECT_EQ(pages[1].title, "long enough");
  // 201 letters are kept where 200 were not, so a page's text must be longer than 200 characters
  // to count.
  EXPECT_EQ(pages[1].text, std::string(201, 'l'));
  EXPECT_EQ(pages[2].title, "second");
  std::vector<std::string> asked;
  for (const Seen& s : web_.seen()) asked.push_back(s.path);
  // The order of requests shows results are read one after another, and a skipped result costs a
  // request only when it passes the scheme and address checks.
  EXPECT_EQ(asked, (std::vector<std::string>{"/short", "/image", "/gone", "/article", "/just-long-enough", "/second"}));

  EXPECT_EQ(fetch_pages(results).size(), 3u) << "three by default";
  EXPECT_EQ(fetch_pages(results, 1).size(), 1u);
  // A count of zero and an empty result list both give no pages.
  EXPECT_TRUE(fetch_pages(results, 0).empty());
  EXPECT_TRUE(fetch_pages({}).empty());
}

}  // namespace
}  // namespace quorvel::engine::test
