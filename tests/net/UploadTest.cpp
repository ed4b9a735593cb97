#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "RawOrigin.h"
#include "SquidProxy.h"
#include "TempDir.h"
#include "net/Outbox.h"
#include "net/SendData.h"
#include "net/Upload.h"
#include "platform/MessageLoop.h"
#include "support/ConnectGuard.h"

namespace {

using testing_support::ClosedPort;
using testing_support::CRawOrigin;
using testing_support::CSquidProxy;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kB = "---------------------------114782935826962";
const std::string kOkReply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";

std::string StatusReply(const std::string& status) {
  return "HTTP/1.1 " + status + "\r\nContent-Length: 5\r\nConnection: close\r\n\r\nerror";
}

std::string FieldPart(const std::string& name, const std::string& value) {
  return "--" + kB + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

std::string FilePart(const std::string& content) {
  return "--" + kB +
         "\r\nContent-Disposition: form-data; name=\"txtfile\"; filename=\"test.mp3\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         content + "\r\n";
}

const std::string kClosingBlock =
    "\r\n--" + kB + "\r\nContent-Disposition: form-data; name=\"Submit\"\r\n\r\nhello\r\n--" + kB + "--\r\n";

std::string Pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return bytes;
}

struct Posted {
  platform::UINT message;
  platform::WPARAM wParam;
  platform::LPARAM lParam;
};

class CDoneWindow : public platform::CMsgTarget {
 public:
  void OnMessage(platform::UINT message, platform::WPARAM wParam, platform::LPARAM lParam) override {
    posted.push_back({message, wParam, lParam});
  }
  std::vector<Posted> posted;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("no_proxy", "127.0.0.1", 1);
    m_window.CreateTarget();
  }
  void TearDown() override { unsetenv(kUploadHostVariable); }

  void PointAt(int port) { setenv(kUploadHostVariable, ("127.0.0.1:" + std::to_string(port)).c_str(), 1); }

  void WriteRecording(const std::string& bytes) { std::ofstream("test.mp3", std::ios::binary) << bytes; }

  UploadParam Param(std::string uid, std::string tid, std::string english = "0") {
    return UploadParam{std::move(uid), std::move(tid), std::move(english), m_window.GetSafeHwnd()};
  }

  // Pumps the UI loop until count messages have reached the window.
  void WaitForDone(size_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_window.posted.size() < count && std::chrono::steady_clock::now() < deadline) {
      platform::CMessageLoop::Get().DispatchPending();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  CScratchDir m_scratch;  // the current directory
  CDoneWindow m_window;
};

TEST_F(UploadTest, PathIsEnglishOnlyForExactlyOne) {
  CRawOrigin origin({kOkReply});
  PointAt(origin.Port());
  const std::vector<std::pair<std::string, std::string>> cases = {{"1", "/Upfile_en.ashx"},
                                                                  {"0", "/Upfile.ashx"},
                                                                  {"", "/Upfile.ashx"},
                                                                  {"01", "/Upfile.ashx"},
                                                                  {"1 ", "/Upfile.ashx"}};
  for (const auto& [english, path] : cases) {
    UploadParam param = Param("u", "t", english);
    EXPECT_EQ(UploadThreadProc(&param), 1u);
  }
  auto requests = origin.WaitForRequests(cases.size());
  ASSERT_EQ(requests.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(requests[i].Line(), "POST " + cases[i].second + " HTTP/1.1") << "strEnglish \"" << cases[i].first << "\"";
}

TEST_F(UploadTest, RequestCarriesHeadersLengthAndBodyWithRecording) {
  CRawOrigin origin({kOkReply});
  PointAt(origin.Port());
  const std::string recording = Pattern(70000);  // more than one transfer block
  WriteRecording(recording);
  UploadParam param = Param("pupil-17", "task42");
  UploadThreadProc(&param);

  auto requests = origin.WaitForRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  const auto& header = requests[0].header;
  EXPECT_NE(header.find("\r\nAccept: */*\r\nConnection:Keep-Alive\r\nContent-Type: multipart/form-data; boundary=" +
                        kB + "\r\n"),
            std::string::npos)
      << header;
  const size_t announced = 499 + 8 + 6 + recording.size();
  EXPECT_NE(header.find("\r\nContent-Length: " + std::to_string(announced) + "\r\n"), std::string::npos) << header;
  EXPECT_EQ(header.find("Expect:"), std::string::npos) << header;
  EXPECT_EQ(requests[0].body,
            FieldPart("uid", "pupil-17") + FieldPart("tid", "task42") + FilePart(recording) + kClosingBlock);
  EXPECT_EQ(requests[0].body.size(), announced);
}

TEST_F(UploadTest, MissingRecordingSendsFieldsAndClosingBlockOnly) {
  CRawOrigin origin({kOkReply});
  PointAt(origin.Port());
  UploadParam param = Param("abc", "de");
  UploadThreadProc(&param);

  auto requests = origin.WaitForRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].header.find("\r\nContent-Length: " + std::to_string(340 + 3 + 2) + "\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].body, FieldPart("uid", "abc") + FieldPart("tid", "de") + kClosingBlock);
}

TEST_F(UploadTest, ValuesAreSentUnchanged) {
  CRawOrigin origin({kOkReply});
  PointAt(origin.Port());
  WriteRecording("ID3");
  const std::string uid = "a\r\nContent-Disposition: x";
  const std::string tid = "say \"hi\" --" + kB + "--";
  UploadParam param = Param(uid, tid);
  UploadThreadProc(&param);

  auto requests = origin.WaitForRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, FieldPart("uid", uid) + FieldPart("tid", tid) + FilePart("ID3") + kClosingBlock);
  EXPECT_EQ(requests[0].body.size(), 499 + uid.size() + tid.size() + 3);
}

TEST_F(UploadTest, FiveMegabyteRecordingIsStreamedWhole) {
  CRawOrigin origin({kOkReply});
  PointAt(origin.Port());
  const std::string recording = Pattern(5 * 1024 * 1024 + 17);
  WriteRecording(recording);
  CSendData sendData;
  sendData.SetServer("/Upfile.ashx");
  sendData.Reset();
  sendData.AddField("uid", "1");
  sendData.AddField("tid", "2");
  sendData.AddFile("test.mp3", "txtfile");
  EXPECT_TRUE(sendData.Send());

  auto requests = origin.WaitForRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(sendData.GetContentLength(), 499 + 2 + recording.size());
  EXPECT_EQ(requests[0].body.size(), sendData.GetContentLength());
  EXPECT_TRUE(requests[0].body == FieldPart("uid", "1") + FieldPart("tid", "2") + FilePart(recording) + kClosingBlock);
}

TEST_F(UploadTest, UnreachableHostFailsAndStillPostsAfterDelay) {
  PointAt(ClosedPort());
  CSendData sendData;
  sendData.SetServer("/Upfile.ashx");
  sendData.Reset();
  sendData.AddField("uid", "1");
  EXPECT_FALSE(sendData.Send());

  UploadParam param = Param("u", "t");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(UploadThreadProc(&param), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  WaitForDone(1);
  ASSERT_EQ(m_window.posted.size(), 1u);
  EXPECT_EQ(m_window.posted[0].message, 0x464u);
  EXPECT_EQ(m_window.posted[0].wParam, 1u);
  EXPECT_EQ(m_window.posted[0].lParam, 0);
}

// The host takes the connection and the request and never answers: the
// upload gives up once nothing has moved for the stall time, and the window
// still hears that it is done.
TEST_F(UploadTest, HostThatNeverAnswersEndsTheUploadAndStillPosts) {
  testing_support::CSilentListener silent;
  PointAt(silent.Port());
  WriteRecording(Pattern(1000));
  CUploadSettings settings;
  settings.m_nConnectTimeoutMs = 1000;
  settings.m_nStallTimeoutMs = 500;
  // Detached: where the upload never ends, the test fails instead of hanging.
  std::thread([param = Param("u", "t"), settings]() mutable { UploadThreadProc(&param, settings); }).detach();
  WaitForDone(1);
  ASSERT_EQ(m_window.posted.size(), 1u);
  EXPECT_EQ(m_window.posted[0].message, WM_UPLOAD_DONE);
  EXPECT_EQ(m_window.posted[0].wParam, 1u);
}

TEST_F(UploadTest, ErrorStatusStillCountsAsSent) {
  CRawOrigin origin({"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 5\r\nConnection: close\r\n\r\nerror"});
  PointAt(origin.Port());
  CSendData sendData;
  sendData.SetServer("/Upfile.ashx");
  sendData.Reset();
  sendData.AddField("uid", "1");
  EXPECT_TRUE(sendData.Send());
  EXPECT_EQ(origin.WaitForRequests(1).size(), 1u);
}

// A redirect is not followed (the service is the setting's, its answer is
// the outcome), and this program's own server is never posted to.
TEST_F(UploadTest, RedirectIsNotFollowedAndOwnServerNeverReached) {
  CRawOrigin inside({kOkReply});
  CRawOrigin origin({"HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.1:" + std::to_string(inside.Port()) +
                     "/Upfile.ashx\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"});
  const auto send = [] {
    CSendData sendData;
    sendData.SetServer("/Upfile.ashx");
    sendData.AddField("uid", "1");
    return sendData.Send();
  };
  PointAt(origin.Port());
  send();
  EXPECT_EQ(origin.WaitForRequests(1).size(), 1u);

  const support::COwnServerPort own(inside.Port());
  PointAt(inside.Port());
  EXPECT_FALSE(send());
  EXPECT_TRUE(inside.Requests().empty());
}

TEST_F(UploadTest, FileIsAddedOnceAndCountedOnce) {
  WriteRecording(std::string(1000, 'x'));
  CSendData sendData;
  sendData.AddFile("test.mp3", "txtfile");
  const auto once = sendData.GetContentLength();
  sendData.AddFile("test.mp3", "txtfile");
  EXPECT_EQ(sendData.GetContentLength(), once);
  EXPECT_EQ(once, FilePart(std::string(1000, 'x')).size());

  sendData.AddFile("absent.mp3", "txtfile");
  EXPECT_EQ(sendData.GetContentLength(), once);
  sendData.Reset();
  EXPECT_EQ(sendData.GetContentLength(), 0u);
}

TEST_F(UploadTest, RecordingGoneBeforeSendFailsWithoutABrokenRequest) {
  CRawOrigin origin({kOkReply});
  PointAt(origin.Port());
  WriteRecording(std::string(1000, 'x'));
  CSendData sendData;
  sendData.SetServer("/Upfile.ashx");
  sendData.Reset();
  sendData.AddField("uid", "1");
  sendData.AddFile("test.mp3", "txtfile");
  fs::remove("test.mp3");
  EXPECT_FALSE(sendData.Send());
}

TEST_F(UploadTest, HostSettingAndItsOverride) {
  unsetenv(kUploadHostVariable);
  CSendData sendData;
  sendData.SetServer("/Upfile.ashx");
  EXPECT_STREQ(sendData.GetServer(), kUploadHost);
  EXPECT_EQ(sendData.GetPort(), 80);
  EXPECT_STREQ(sendData.GetObject(), "/Upfile.ashx");

  setenv(kUploadHostVariable, "uploads.example.test", 1);
  sendData.SetServer("/Upfile_en.ashx");
  EXPECT_STREQ(sendData.GetServer(), "uploads.example.test");
  EXPECT_EQ(sendData.GetPort(), 80);

  setenv(kUploadHostVariable, "127.0.0.1:8081", 1);
  sendData.SetServer("/Upfile.ashx");
  EXPECT_STREQ(sendData.GetServer(), "127.0.0.1");
  EXPECT_EQ(sendData.GetPort(), 8081);

  // A host that does not fit is not cut into another name: nothing is sent.
  setenv(kUploadHostVariable, std::string(120, 'h').c_str(), 1);
  sendData.SetServer("/Upfile.ashx");
  EXPECT_STREQ(sendData.GetServer(), "");
  EXPECT_FALSE(sendData.Send());
}

TEST_F(UploadTest, UploadsStartedBackToBackKeepTheirOwnParameters) {
  CRawOrigin origin({kOkReply});
  PointAt(origin.Port());
  WriteRecording(Pattern(200000));
  UploadParam param = Param("first", "t1");
  ASSERT_TRUE(StartUpload(param));
  // The caller reuses its block at once, as the command bridge does.
  param.strUid = "second";
  param.strTid = "t2";
  param.strEnglish = "1";
  ASSERT_TRUE(StartUpload(param));
  param.strUid = "changed later";

  EXPECT_TRUE(WaitForUploads(std::chrono::seconds(10)));
  WaitForDone(2);
  ASSERT_EQ(m_window.posted.size(), 2u);
  for (const auto& p : m_window.posted) EXPECT_EQ(p.wParam, 1u);
  auto requests = origin.WaitForRequests(2);
  ASSERT_EQ(requests.size(), 2u);
  std::set<std::string> seen;
  for (const auto& r : requests) {
    bool english = r.Line() == "POST /Upfile_en.ashx HTTP/1.1";
    const std::string uid = english ? "second" : "first";
    EXPECT_EQ(r.body.substr(0, FieldPart("uid", uid).size()), FieldPart("uid", uid));
    EXPECT_EQ(r.body.size(), 499 + uid.size() + 2 + 200000);
    seen.insert(uid);
  }
  EXPECT_EQ(seen.size(), 2u);
}

// Uploads through the outbox, as the program makes them: kept in a
// directory of their own, sent, and filed by the outcome.
class OutboxTest : public UploadTest {
 protected:
  std::string Dir() const { return m_box.Path() + "/outbox"; }
  // What RecUpload keeps, with test.mp3 holding recording.
  std::string KeepOne(COutbox& outbox, const std::string& recording, const std::string& uid = "pupil-17") {
    WriteRecording(recording);
    return outbox.Keep(Param(uid, "task42", "1"), "test.mp3");
  }
  std::string Expected(const std::string& recording, const std::string& uid = "pupil-17") const {
    return FieldPart("uid", uid) + FieldPart("tid", "task42") + FilePart(recording) + kClosingBlock;
  }
  static bool WaitUntil(const std::function<bool()>& done) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  CTempDir m_box;
};

// The service is down: the movie still hears that the upload is done, and
// the upload waits in the outbox. At the next start, with the service back,
// it goes exactly as it would have gone, once, and leaves the outbox.
TEST_F(OutboxTest, ServiceDownKeepsTheUploadAndTheNextStartSendsItOnceAsItWas) {
  PointAt(ClosedPort());
  const std::string recording = Pattern(70000);
  WriteRecording(recording);
  ASSERT_TRUE(StartUpload(Param("pupil-17", "task42", "1"), std::make_shared<COutbox>(Dir())));
  ASSERT_TRUE(WaitForUploads(10s));
  WaitForDone(1);
  ASSERT_EQ(m_window.posted.size(), 1u);
  EXPECT_EQ(m_window.posted[0].wParam, 1u);
  ASSERT_EQ(COutbox(Dir()).Pending().size(), 1u);
  WriteRecording("the next recording");  // changes nothing kept

  CRawOrigin origin({kOkReply});
  PointAt(origin.Port());
  COutbox nextStart(Dir());
  nextStart.Start();
  EXPECT_TRUE(WaitUntil([&] { return nextStart.Pending().empty(); }));
  const auto requests = origin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Line(), "POST /Upfile_en.ashx HTTP/1.1");
  EXPECT_NE(requests[0].header.find("\r\nAccept: */*\r\nConnection:Keep-Alive\r\nContent-Type: multipart/form-data; "
                                    "boundary=" +
                                    kB + "\r\n"),
            std::string::npos)
      << requests[0].header;
  EXPECT_NE(requests[0].header.find("\r\nContent-Length: " + std::to_string(499 + 8 + 6 + recording.size()) + "\r\n"),
            std::string::npos);
  EXPECT_TRUE(requests[0].body == Expected(recording));
}

TEST_F(OutboxTest, ServerErrorKeepsTheEntryAsItWas) {
  CRawOrigin origin({StatusReply("500 Internal Server Error")});
  PointAt(origin.Port());
  COutbox outbox(Dir());
  const std::string entry = KeepOne(outbox, Pattern(3000));
  const std::string bytes = ReadWholeFile(entry);
  EXPECT_EQ(outbox.Send(entry), COutbox::EOutcome::Failed);
  EXPECT_EQ(origin.Requests().size(), 1u);
  EXPECT_EQ(outbox.Pending(), std::vector<std::string>{entry});
  EXPECT_EQ(ReadWholeFile(entry), bytes);
}

TEST_F(OutboxTest, NotFoundMovesTheEntryToRefusedWithOneLine) {
  CRawOrigin origin({StatusReply("404 Not Found")});
  PointAt(origin.Port());
  COutbox outbox(Dir());
  const std::string entry = KeepOne(outbox, Pattern(3000));
  const std::string bytes = ReadWholeFile(entry);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(outbox.Send(entry), COutbox::EOutcome::Refused);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(said, "\n"), 1) << said;
  EXPECT_NE(said.find("refused by the service (HTTP 404)"), std::string::npos) << said;
  EXPECT_TRUE(outbox.Pending().empty());
  EXPECT_EQ(ReadWholeFile(Dir() + "/refused/" + fs::path(entry).filename().string()), bytes);
}

// A school's proxy that wants a login, and none in http_proxy: the upload
// waits in the outbox.
TEST_F(OutboxTest, ProxyLoginMissingKeepsTheEntry) {
  CRawOrigin origin({kOkReply});
  PointAt(origin.Port());
  CSquidProxy proxy(true);
  proxy.Use();
  COutbox outbox(Dir());
  const std::string entry = KeepOne(outbox, Pattern(3000));
  EXPECT_EQ(outbox.Send(entry), COutbox::EOutcome::Failed);
  EXPECT_TRUE(origin.Requests().empty());
  EXPECT_TRUE(proxy.AccessLogHas("TCP_DENIED/407")) << proxy.AccessLog();
  EXPECT_EQ(outbox.Pending(), std::vector<std::string>{entry});
}

// The login in http_proxy ("http://user:password@host:port", escaped as in
// any URL) gets the upload through.
TEST_F(OutboxTest, ProxyLoginFromHttpProxyDelivers) {
  CRawOrigin origin({kOkReply});
  PointAt(origin.Port());
  CSquidProxy proxy(true);
  proxy.Use(CSquidProxy::kLoginInUrl);
  COutbox outbox(Dir());
  const std::string recording = Pattern(3000);
  const std::string entry = KeepOne(outbox, recording);
  EXPECT_EQ(outbox.Send(entry), COutbox::EOutcome::Delivered);
  const auto requests = origin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].body == Expected(recording));
  EXPECT_TRUE(proxy.AccessLogHas(" " + std::string(CSquidProxy::kUser) + " ")) << proxy.AccessLog();
  EXPECT_TRUE(outbox.Pending().empty());
}

// A proxy without a login that cannot reach the service answers for it
// (503): the upload waits.
TEST_F(OutboxTest, ProxyAnsweringForAServiceThatIsDownKeepsTheEntry) {
  PointAt(ClosedPort());
  CSquidProxy proxy(false);
  proxy.Use();
  COutbox outbox(Dir());
  const std::string entry = KeepOne(outbox, Pattern(3000));
  EXPECT_EQ(outbox.Send(entry), COutbox::EOutcome::Failed);
  EXPECT_TRUE(proxy.AccessLogHas("/503 ")) << proxy.AccessLog();
  EXPECT_EQ(outbox.Pending(), std::vector<std::string>{entry});
}

// The program closes while the service has the request and has not
// answered: the send ends then, not at the stall limit, and the entry stays
// whole for the next start.
TEST_F(OutboxTest, StopDuringASendEndsItAndKeepsTheEntryWhole) {
  CRawOrigin origin([](const CRawOrigin::Request&, int fd) {
    testing_support::WaitForPeerClose(fd, 120000);
    return std::string();
  });
  PointAt(origin.Port());
  auto outbox = std::make_shared<COutbox>(Dir());
  const std::string entry = KeepOne(*outbox, Pattern(100000));
  const std::string bytes = ReadWholeFile(entry);
  outbox->Start();
  ASSERT_EQ(origin.WaitForRequests(1).size(), 1u);
  outbox->Stop();
  // Where the send goes on, the test fails at the deadline instead of hanging.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread([outbox = std::move(outbox), ended]() mutable {
    outbox.reset();
    *ended = true;
  }).detach();
  EXPECT_TRUE(WaitUntil([&] { return ended->load(); }));
  EXPECT_EQ(ReadWholeFile(entry), bytes);
}

TEST_F(OutboxTest, DamagedEntryIsSkippedWithOneLineAndTheOthersGo) {
  CRawOrigin origin({kOkReply});
  PointAt(origin.Port());
  COutbox outbox(Dir());
  const std::string damaged = KeepOne(outbox, Pattern(5000), "first");
  KeepOne(outbox, Pattern(5000), "second");
  fs::resize_file(damaged, fs::file_size(damaged) - 10);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(outbox.Send(damaged), COutbox::EOutcome::Skipped);
  outbox.Start();
  EXPECT_TRUE(WaitUntil([&] { return outbox.Pending().size() == 1; }));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "upload_test: upload " + damaged + " skipped: truncated (" + std::to_string(fs::file_size(damaged)) +
                      " of " + std::to_string(fs::file_size(damaged) + 10) + " bytes)\n");
  const auto requests = origin.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].body == Expected(Pattern(5000), "second"));
  EXPECT_EQ(outbox.Pending(), std::vector<std::string>{damaged});
}

TEST_F(OutboxTest, FullOutboxDropsTheOldestFirstWithOneLineEach) {
  COutbox outbox(Dir());
  // Bytes: an entry that fills the outbox (its size is what counts) goes
  // for the next one.
  const std::string large = KeepOne(outbox, "a");
  fs::resize_file(large, COutbox::kMaxBytes - 20);
  ::testing::internal::CaptureStderr();
  const std::string next = KeepOne(outbox, "b");
  EXPECT_EQ(outbox.Pending(), std::vector<std::string>{next});
  // Entries: with 500 waiting, the oldest goes.
  for (int i = 1; i < static_cast<int>(COutbox::kMaxEntries); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/%012d-1.upload", 100 + i);
    fs::copy_file(next, Dir() + name);
  }
  const std::string last = KeepOne(outbox, "c");
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(said, "\n"), 2) << said;
  EXPECT_NE(said.find("upload " + large + " dropped"), std::string::npos) << said;
  EXPECT_NE(said.find("upload " + next + " dropped"), std::string::npos) << said;
  const auto pending = outbox.Pending();
  EXPECT_EQ(pending.size(), COutbox::kMaxEntries);
  EXPECT_EQ(pending.back(), last);
}

// Where the outbox cannot be written, each upload still goes once, as it
// did without one; that is said once.
TEST_F(OutboxTest, StoreThatCannotBeWrittenSaysSoOnceAndEachUploadStillGoes) {
  CRawOrigin origin({kOkReply});
  PointAt(origin.Port());
  WriteWholeFile(m_box.Path() + "/file", "in the way");
  auto outbox = std::make_shared<COutbox>(m_box.Path() + "/file/outbox");
  WriteRecording("ID3");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(StartUpload(Param("u", "t"), outbox));
  ASSERT_TRUE(StartUpload(Param("u", "t"), outbox));
  ASSERT_TRUE(WaitForUploads(10s));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(CountOf(said, "\n"), 1) << said;
  EXPECT_NE(said.find("cannot be kept in " + m_box.Path() + "/file/outbox"), std::string::npos) << said;
  const auto requests = origin.WaitForRequests(2);
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests)
    EXPECT_EQ(request.body, FieldPart("uid", "u") + FieldPart("tid", "t") + FilePart("ID3") + kClosingBlock);
  WaitForDone(2);
  EXPECT_EQ(m_window.posted.size(), 2u);
}

// Two programs of one pupil start at once: each entry reaches the service
// once.
TEST_F(OutboxTest, TwoSendersAtOnceSendEachEntryOnce) {
  CRawOrigin origin([](const CRawOrigin::Request&, int) {
    std::this_thread::sleep_for(100ms);
    return kOkReply;
  });
  PointAt(origin.Port());
  COutbox first(Dir()), second(Dir());
  for (const char* uid : {"a", "b", "c", "d"}) KeepOne(first, Pattern(2000), uid);
  first.Start();
  second.Start();
  EXPECT_TRUE(WaitUntil([&] { return first.Pending().empty(); }));
  std::this_thread::sleep_for(300ms);  // a second send would have arrived by now
  std::multiset<std::string> uids;
  for (const auto& request : origin.Requests()) uids.insert(request.body.substr(0, FieldPart("uid", "a").size()));
  EXPECT_EQ(uids, (std::multiset<std::string>{FieldPart("uid", "a"), FieldPart("uid", "b"), FieldPart("uid", "c"),
                                              FieldPart("uid", "d")}));
}

}  // namespace
