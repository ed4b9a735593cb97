#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "RawOrigin.h"
#include "SquidProxy.h"
#include "TempDir.h"
#include "platform/Paths.h"
#include "server/Fetch.h"
#include "server/TestOrigins.h"
#include "support/ConnectGuard.h"

using namespace testing_origins;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Bytes that survive no text-mode or length-by-strlen mistake.
std::string BinaryBody(size_t nSize) {
  std::string strBody(nSize, '\0');
  for (size_t i = 0; i < nSize; ++i) strBody[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return strBody;
}

std::string PercentDecoded(const std::string& strText) {
  std::string strOut;
  for (size_t i = 0; i < strText.size(); ++i) {
    if (strText[i] == '%' && i + 2 < strText.size()) {
      strOut += static_cast<char>(std::stoi(strText.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      strOut += strText[i];
    }
  }
  return strOut;
}

std::vector<std::string> DirectoryEntries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests' origins are direct; a proxy comes only from a test that sets one.
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
  }

  std::string Target(const char* name = "cached.bin") const { return (m_dir / name).string(); }

  CTempDir m_tmp;
  fs::path m_dir = m_tmp.Path();
};

const char kOldContent[] = "old cached copy";

// Another service on this machine, and one reply that sends the fetch there.
struct CInwardRedirect {
  explicit CInwardRedirect(const std::string& strHost = "127.0.0.1")
      : inside({"HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nSECRET"}),
        redirect("HTTP/1.1 302 Found\r\nLocation: http://" + strHost + ":" + std::to_string(inside.Port()) +
                 "/secret\r\nContent-Length: 0\r\nConnection: close\r\n\r\n") {}
  CRawOrigin inside;
  std::string redirect;
};

TEST_F(FetchTest, OkWithLengthStoresTheBodyAndSendsTheAgentString) {
  const std::string strBody = BinaryBody(100000);
  std::string strAgent, strProxyAuth;
  std::mutex lock;
  CHttplibOrigin origin;
  origin.Server().Get("/course/unit1/a.mp3", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> guard(lock);
    strAgent = req.get_header_value("User-Agent");
    strProxyAuth = req.get_header_value("Proxy-Authorization");
    res.set_content(strBody, "audio/mpeg");
  });
  origin.Start();
  WriteWholeFile(Target(), kOldContent);

  DownloadFile(origin.Url("/course/unit1/a.mp3?ver2"), Target());

  EXPECT_EQ(ReadWholeFile(Target()), strBody);
  EXPECT_EQ(DirectoryEntries(m_dir), std::vector<std::string>{"cached.bin"});
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(strAgent, platform::GetExeBaseName());
  EXPECT_EQ(strProxyAuth, "");
}

// libcurl puts bytes above 0x7F on the wire percent-encoded; the server sees
// the same bytes, and escapes already in the URL are not encoded twice.
TEST_F(FetchTest, UrlReachesTheOriginWithItsBytesAndQuery) {
  CRawOrigin origin({"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"});
  const std::string strPath = "/course/\xE6\x95\xB0\xE5\xAD\xA6/a%20b.swf?ver2";

  DownloadFile(origin.Url(strPath), Target());

  ASSERT_EQ(origin.Requests().size(), 1u);
  const std::string strRequest = origin.Requests()[0].header;
  EXPECT_EQ(PercentDecoded(strRequest.substr(0, strRequest.find("\r\n"))),
            "GET " + PercentDecoded(strPath) + " HTTP/1.1");
  EXPECT_NE(strRequest.find("/a%20b.swf?ver2 "), std::string::npos);
  EXPECT_EQ(ReadWholeFile(Target()), "ok");
}

TEST_F(FetchTest, ErrorStatusLeavesAnExistingFileAndCreatesNone) {
  CHttplibOrigin origin;
  origin.Server().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  origin.Server().Get("/broken", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content("trouble", "text/plain");
  });
  origin.Start();
  WriteWholeFile(Target("old.bin"), kOldContent);

  for (const char* path : {"/missing", "/broken"}) {
    DownloadFile(origin.Url(path), Target("old.bin"));
    DownloadFile(origin.Url(path), Target("new.bin"));
    EXPECT_EQ(ReadWholeFile(Target("old.bin")), kOldContent) << path;
  }
  EXPECT_EQ(DirectoryEntries(m_dir), std::vector<std::string>{"old.bin"});
}

TEST_F(FetchTest, BadTargetsAndUrlsEndQuietlyWithoutWriting) {
  CHttplibOrigin origin;
  origin.Server().Get("/a.xml",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("<a/>", "text/xml"); });
  origin.Start();
  WriteWholeFile(Target("secret"), "local bytes");

  DownloadFile(origin.Url("/a.xml"), "");
  DownloadFile(origin.Url("/a.xml"), Target("no/such/dir/a.xml"));
  // Only web addresses are fetched.
  DownloadFile("file://" + Target("secret"), Target("copy"));
  DownloadFile("not a url", Target("copy"));

  EXPECT_EQ(DirectoryEntries(m_dir), std::vector<std::string>{"secret"});
}

TEST_F(FetchTest, ChunkedAndEmptyBodiesAreWrittenWhole) {
  const std::string strBody = BinaryBody(50000);
  CHttplibOrigin origin;
  origin.Server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t nOffset, httplib::DataSink& sink) {
      if (nOffset < strBody.size()) {
        sink.write(strBody.data() + nOffset, std::min<size_t>(3000, strBody.size() - nOffset));
      } else {
        sink.done();
      }
      return true;
    });
  });
  origin.Server().Get("/empty",
                      [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/plain"); });
  origin.Start();
  CRawOrigin emptyChunked({"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n"});
  CRawOrigin untilClose({"HTTP/1.0 200 OK\r\n\r\nbody ended by close"});
  WriteWholeFile(Target("empty1"), kOldContent);

  DownloadFile(origin.Url("/chunked"), Target("chunked"));
  DownloadFile(origin.Url("/empty"), Target("empty1"));
  DownloadFile(emptyChunked.Url("/e"), Target("empty2"));
  DownloadFile(untilClose.Url("/c"), Target("closed"));

  EXPECT_EQ(ReadWholeFile(Target("chunked")), strBody);
  ASSERT_TRUE(fs::exists(Target("empty1")));
  EXPECT_EQ(fs::file_size(Target("empty1")), 0u);
  ASSERT_TRUE(fs::exists(Target("empty2")));
  EXPECT_EQ(fs::file_size(Target("empty2")), 0u);
  EXPECT_EQ(ReadWholeFile(Target("closed")), "body ended by close");
  EXPECT_EQ(DirectoryEntries(m_dir), (std::vector<std::string>{"chunked", "closed", "empty1", "empty2"}));
}

TEST_F(FetchTest, TransfersThatStopEarlyLeaveTheOldFile) {
  CRawOrigin shortBody({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + std::string(40, 'x')});
  CRawOrigin cutChunked(
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n10\r\n0123456789abcdef\r\n8\r\nabc"});
  CRawOrigin badChunk(
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n4\r\nabcd\r\nzz\r\n"});
  WriteWholeFile(Target("a"), kOldContent);

  DownloadFile(shortBody.Url("/a"), Target("a"));
  DownloadFile(cutChunked.Url("/a"), Target("a"));
  DownloadFile(badChunk.Url("/a"), Target("a"));
  DownloadFile(cutChunked.Url("/b"), Target("b"));

  EXPECT_EQ(ReadWholeFile(Target("a")), kOldContent);
  EXPECT_EQ(DirectoryEntries(m_dir), std::vector<std::string>{"a"});
}

TEST_F(FetchTest, StalledTransferEndsAfterTheReceiveTimeOut) {
  CRawOrigin stalled([](const CRawOrigin::Request&, int fd) {
    SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
    WaitForPeerClose(fd, 20000);
    return std::string();
  });
  WriteWholeFile(Target(), kOldContent);
  CFetchSettings settings;
  settings.m_nReceiveTimeoutMs = 1000;

  DownloadFile(stalled.Url("/a"), Target(), settings);

  EXPECT_EQ(ReadWholeFile(Target()), kOldContent);
  EXPECT_EQ(DirectoryEntries(m_dir), std::vector<std::string>{"cached.bin"});
}

// A test proxy as http_proxy names it: 407 first, then the given answer.
class ProxyTest : public FetchTest {
 protected:
  std::unique_ptr<CRawOrigin> StartProxy(std::string strSecondAnswer) {
    auto proxy = std::make_unique<CRawOrigin>(std::vector<std::string>{
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"school\"\r\n"
        "Content-Length: 6\r\nConnection: close\r\n\r\ndenied",
        std::move(strSecondAnswer)});
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy->Port())).c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    return proxy;
  }
};

TEST_F(ProxyTest, A407GetsOneMoreTryWithEmptyCredentials) {
  auto proxy = StartProxy("HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\nvia proxy");

  DownloadFile("http://site.test/course/tovan.xml", Target());

  auto requests = proxy->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header.rfind("GET http://site.test/course/tovan.xml HTTP/1.1\r\n", 0), 0u)
      << requests[0].header;
  EXPECT_EQ(HeaderValue(requests[0].header, "Proxy-Authorization"), "");
  // Basic with an empty user name and an empty password: base64 of ":".
  EXPECT_EQ(HeaderValue(requests[1].header, "Proxy-Authorization"), "Basic Og==");
  EXPECT_EQ(ReadWholeFile(Target()), "via proxy");
}

// Through a proxy the connection is the proxy's: the address a redirect
// names is held to the rule all the same.
TEST_F(ProxyTest, RedirectIntoThisMachineIsNotFollowedThroughAProxy) {
  CInwardRedirect target;
  CRawOrigin proxy({target.redirect, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nSECRET"});
  setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");

  EXPECT_FALSE(FetchIntoFile("http://site.test/course/a.swf", Target(), CFetchSettings()));
  ASSERT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests()[0].Line(), "GET http://site.test/course/a.swf HTTP/1.1");
  EXPECT_FALSE(fs::exists(Target()));
}

TEST_F(ProxyTest, ASecond407WritesNothing) {
  auto proxy = StartProxy(
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"school\"\r\n"
      "Content-Length: 6\r\nConnection: close\r\n\r\ndenied");
  WriteWholeFile(Target(), kOldContent);

  DownloadFile("http://site.test/course/tovan.xml", Target());
  DownloadFile("http://site.test/course/new.xml", Target("new.xml"));

  EXPECT_EQ(proxy->Requests().size(), 4u);  // each fetch: the request and its one retry
  EXPECT_EQ(ReadWholeFile(Target()), kOldContent);
  EXPECT_EQ(DirectoryEntries(m_dir), std::vector<std::string>{"cached.bin"});
}

// A school's proxy that wants a login (squid): the login in http_proxy
// ("http://user:password@host:port", escaped as in any URL) gets the file;
// without it nothing is written.
TEST_F(FetchTest, ProxyLoginFromHttpProxyReachesTheSite) {
  CHttplibOrigin origin;
  origin.Server().Get(
      "/tovan.xml", [](const httplib::Request&, httplib::Response& res) { res.set_content("<config/>", "text/xml"); });
  origin.Start();
  CSquidProxy proxy(true);
  proxy.Use();
  DownloadFile(origin.Url("/tovan.xml"), Target());
  EXPECT_FALSE(fs::exists(Target()));

  proxy.Use(CSquidProxy::kLoginInUrl);
  DownloadFile(origin.Url("/tovan.xml"), Target());
  EXPECT_EQ(ReadWholeFile(Target()), "<config/>");
  EXPECT_TRUE(proxy.AccessLogHas(" " + std::string(CSquidProxy::kUser) + " ")) << proxy.AccessLog();
}

TEST_F(FetchTest, RedirectIntoAnotherServiceOfThisMachineIsNotFollowed) {
  for (const char* pszHost : {"127.0.0.1", "localhost", "0.0.0.0", "[::ffff:127.0.0.1]"}) {
    CInwardRedirect target(pszHost);
    CRawOrigin origin({target.redirect});
    CFetchSettings settings;
    settings.m_nConnectBackoffMs = 100;

    EXPECT_FALSE(FetchIntoFile(origin.Url("/course/a.swf"), Target(), settings)) << pszHost;

    EXPECT_EQ(origin.Requests().size(), 1u) << pszHost;
    EXPECT_TRUE(target.inside.Requests().empty()) << pszHost;
    EXPECT_FALSE(fs::exists(Target())) << pszHost;
  }
}

TEST_F(FetchTest, RedirectWithinTheSameServiceIsFollowed) {
  CRawOrigin origin([](const CRawOrigin::Request& request, int) -> std::string {
    if (request.TargetStartsWith("/old.swf"))
      return "HTTP/1.1 301 Moved\r\nLocation: /new.swf\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nnew";
  });
  EXPECT_TRUE(FetchIntoFile(origin.Url("/old.swf"), Target(), CFetchSettings()));
  EXPECT_EQ(ReadWholeFile(Target()), "new");
  EXPECT_EQ(origin.Requests().size(), 2u);
}

TEST_F(FetchTest, ThisProcesssOwnServerIsNeverFetchedFrom) {
  CRawOrigin own({"HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nloop"});
  const support::COwnServerPort registered(own.Port());
  CFetchSettings settings;
  settings.m_nConnectBackoffMs = 100;

  EXPECT_FALSE(FetchIntoFile(own.Url("/qzboot.swf"), Target(), settings));
  EXPECT_FALSE(FetchIntoFile("http://localhost:" + std::to_string(own.Port()) + "/a.xml", Target(), settings));
  EXPECT_TRUE(own.Requests().empty());
  EXPECT_FALSE(fs::exists(Target()));
}

// The addresses the rule sees (RedirectIntoAnotherServiceOfThisMachine shows
// it at work): public, private, this machine, and the same service.
TEST(RedirectRule, NeverIntoThisMachineNorFromPublicIntoPrivate) {
  using support::CEndpoint;
  const CEndpoint site{"203.0.113.5", 80}, school{"10.1.2.3", 80}, loopOrigin{"127.0.0.1", 8000};
  struct Row {
    CEndpoint from, to;
    bool bAllowed;
  } rows[] = {
      {site, {"198.51.100.7", 443}, true},
      {site, {"10.0.0.9", 80}, false},
      {site, {"172.20.1.1", 80}, false},
      {site, {"192.168.1.1", 80}, false},
      {site, {"100.64.0.1", 80}, false},
      {site, {"fd00::5", 80}, false},
      {site, {"127.0.0.1", 631}, false},
      {site, {"127.1.2.3", 80}, false},
      {site, {"0.0.0.0", 80}, false},
      {site, {"::1", 80}, false},
      {site, {"::", 80}, false},
      {site, {"169.254.169.254", 80}, false},
      {site, {"fe80::1", 80}, false},
      {site, site, true},
      {school, {"192.168.7.7", 80}, true},
      {school, {"203.0.113.9", 80}, true},
      {school, {"127.0.0.1", 80}, false},
      {loopOrigin, loopOrigin, true},
      {loopOrigin, {"127.0.0.1", 8001}, false},
      {loopOrigin, {"10.0.0.1", 80}, true},
  };
  for (const Row& row : rows)
    EXPECT_EQ(support::MayRedirect(row.from, row.to), row.bAllowed)
        << row.from.strAddress << " -> " << row.to.strAddress;

  std::string strAddress;
  ASSERT_TRUE(support::CanonicalAddress("[::ffff:127.0.0.1]", strAddress));
  EXPECT_EQ(strAddress, "127.0.0.1");
  EXPECT_FALSE(support::CanonicalAddress("localhost", strAddress));
}

TEST_F(FetchTest, ConcurrentFetchesOfTheSameFileLeaveOneWholeCopy) {
  const std::string strBody = BinaryBody(2 << 20);
  CHttplibOrigin origin;
  origin.Server().Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(strBody, "application/octet-stream");
  });
  origin.Server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [&](size_t nOffset, httplib::DataSink& sink) {
      if (nOffset < strBody.size()) {
        sink.write(strBody.data() + nOffset, std::min<size_t>(16384, strBody.size() - nOffset));
      } else {
        sink.done();
      }
      return true;
    });
  });
  origin.Start();
  WriteWholeFile(Target(), kOldContent);

  std::vector<std::thread> fetchers;
  for (int i = 0; i < 4; ++i) {
    fetchers.emplace_back([&, i] { DownloadFile(origin.Url(i % 2 ? "/sized" : "/chunked"), Target()); });
  }
  for (auto& fetcher : fetchers) fetcher.join();

  EXPECT_TRUE(ReadWholeFile(Target()) == strBody);
  EXPECT_EQ(DirectoryEntries(m_dir), std::vector<std::string>{"cached.bin"});
}

// A port that refuses connections until the test starts listening on it.
class CLateListener {
 public:
  CLateListener() : m_socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLen = sizeof addr;
    EXPECT_EQ(::bind(m_socket.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::getsockname(m_socket.Get(), reinterpret_cast<sockaddr*>(&addr), &nLen), 0);
    m_nPort = ntohs(addr.sin_port);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_nPort) + "/late.bin"; }
  // After nDelayMs, listens and answers one request with body.
  void ServeLater(int nDelayMs, std::string strBody) {
    m_thread = std::thread([this, nDelayMs, strBody] {
      std::this_thread::sleep_for(std::chrono::milliseconds(nDelayMs));
      ::listen(m_socket.Get(), 4);
      pollfd pfd{m_socket.Get(), POLLIN, 0};
      if (::poll(&pfd, 1, 5000) != 1) return;  // the fetch gave up without retrying
      CFd client(::accept(m_socket.Get(), nullptr, nullptr));
      char buf[4096];
      (void)!::recv(client.Get(), buf, sizeof buf, 0);
      SendAll(client.Get(), "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(strBody.size()) +
                                "\r\nConnection: close\r\n\r\n" + strBody);
    });
  }
  ~CLateListener() {
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  CFd m_socket;
  int m_nPort = 0;
  std::thread m_thread;
};

TEST_F(FetchTest, UnreachableHostReturnsWithoutWriting) {
  CLateListener neverListening;
  WriteWholeFile(Target(), kOldContent);
  CFetchSettings settings;
  settings.m_nConnectBackoffMs = 100;

  DownloadFile(neverListening.Url(), Target(), settings);
  DownloadFile(neverListening.Url(), Target("new.bin"), settings);

  EXPECT_EQ(ReadWholeFile(Target()), kOldContent);
  EXPECT_EQ(DirectoryEntries(m_dir), std::vector<std::string>{"cached.bin"});
}

TEST_F(FetchTest, FailedConnectIsTriedOnceMoreAfterTheBackOff) {
  // Refused at first; listening well before the one retry at 1,000 ms.
  CLateListener late;
  late.ServeLater(300, "second attempt");

  DownloadFile(late.Url(), Target());

  EXPECT_EQ(ReadWholeFile(Target()), "second attempt");
}

}  // namespace
