// Uploads and downloads through the real server, and the attachment store's rules.
#include "attach/attachment_store.h"

#include <fstream>

#include "core/records.h"
#include "http_test_util.h"

namespace qmt::testing {
namespace {

using nlohmann::json;

// Exercises task attachments at two levels: multipart uploads and downloads through a running
// server, and direct calls to the naming, lookup and linking functions. Both fixtures enter a
// temporary folder, then install a database there as the process-wide handle, which is how the
// store functions reach it without a database argument; TearDown removes it. HTTP tests follow an
// upload from its JSON reply to the file on disk and back through the download. The explicit
// lengths of this sample matter: its second piece begins with a NUL, so without the 14 it would be
// an empty string.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDRpixels", 14);

struct Part {
  std::string filename;
  std::string contentType;  // "" for none
  std::string content;
};

// Builds the form body by hand so that tests control each byte. An empty taskID leaves the field
// out altogether, while a blank one such as two spaces is sent as it stands. The filename goes in
// unescaped, so a test that wants a quote inside it must supply the backslash itself.
std::string multipartBody(const std::string& boundary, const std::string& taskID, const std::vector<Part>& files) {
  std::string b;
  if (!taskID.empty()) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"task_id\"\r\n\r\n" + taskID + "\r\n";
  }
  for (const Part& p : files) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"" + p.filename + "\"\r\n";
    if (!p.contentType.empty()) b += "Content-Type: " + p.contentType + "\r\n";
    b += "\r\n" + p.content + "\r\n";
  }
  b += "--" + boundary + "--\r\n";
  return b;
}

// Member order matters: cwd_ comes first, so the working folder has changed before SetUp creates
// the database below it, and it is removed last. The server starts with the fixture, before SetUp
// installs the database, so no request that needs data may be sent earlier than the test body.
class AttachmentApi : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = InstallTestDatabase(Engine::kSqlite, "attachments");
    ASSERT_TRUE(d) << d.error().message();
    db_ = *d;
  }
  void TearDown() override {
    // The server goes first, so that it is no longer running when the process-wide database handle
    // is cleared.
    server_.reset();
    InstallDatabaseForTesting(nullptr);
  }
  // Refused uploads also answer 200 and carry their reason in the JSON "error" field, so callers
  // must look at the fields and not rely on the status.
  json upload(const std::string& taskID, const std::vector<Part>& files) {
    const std::string boundary = "----qmtBoundary7MA4YWxk";
    HttpReply r = Call(server_->port(), "POST", "/api/task/upload", multipartBody(boundary, taskID, files),
                       {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
    EXPECT_EQ(r.status, 200);
    return r.json();
  }
  std::size_t storedFiles(const std::string& taskID) {
    std::error_code ec;
    fs::path dir = cwd_.path() / "data/uploads/task" / taskID;
    // A task folder that was never created counts as zero files, so a check for nothing stored
    // holds whether or not the folder exists.
    if (!fs::exists(dir, ec)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
  }

  TempCwd cwd_;
  std::shared_ptr<Database> db_;
  std::unique_ptr<TestServer> server_ = std::make_unique<TestServer>();
};

TEST_F(AttachmentApi, ImageUploadIsStoredByContentAndServedSafely) {
  // The name mixes both kinds of path separator and the declared type is generic. Only the last
  // element, pic.PNG, may survive, and the image type must come from the PNG signature in the
  // content.
  json r = upload("task-1", {{"..\\..\\evil/../pic.PNG", "application/octet-stream", kPng}});
  ASSERT_TRUE(r.contains("attachments")) << r;
  json a = r["attachments"][0];
  EXPECT_EQ(a["kind"], "image");
  EXPECT_EQ(a["mime_type"], "image/png");
  EXPECT_EQ(a["filename"], "pic.PNG");
  EXPECT_EQ(a["size"], kPng.size());
  const std::string id = a["id"];
  EXPECT_EQ(a["url"], "/task/attachment/" + id);
  EXPECT_FALSE(a.contains("storage_path"));
  // Stored under the task's folder by its id, keeping the upper-case extension.
  EXPECT_TRUE(fs::is_regular_file(cwd_.path() / "data/uploads/task/task-1" / (id + ".PNG")));

  HttpReply d = Call(server_->port(), "GET", "/api/task/attachment/" + id);
  EXPECT_EQ(d.status, 200);
  EXPECT_EQ(d.body, kPng);
  EXPECT_EQ(d.header("content-type"), "image/png");
  EXPECT_EQ(d.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(d.header("content-security-policy"), "sandbox");
  EXPECT_EQ(d.header("accept-ranges"), "bytes");
  EXPECT_EQ(d.header("content-disposition"), "inline; filename=\"pic.PNG\"; filename*=UTF-8''pic.PNG");

  // Range ends are inclusive and start at 0: bytes 1 to 3 skip the \x89 byte and give "PNG". The
  // total after the slash is the full 22 bytes, not the 3 sent.
  HttpReply part = Call(server_->port(), "GET", "/api/task/attachment/" + id, "", {{"Range", "bytes=1-3"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "PNG");
  EXPECT_EQ(part.header("content-range"), fmt::format("bytes 1-3/{}", kPng.size()));
}

TEST_F(AttachmentApi, KindsAndTypesFollowTheRules) {
  // When error is set, the loop checks only the message, so the three fields after it may be null.
  struct Case {
    Part part;
    const char* error;  // nullptr: accepted
    const char* kind;
    const char* mime;
    const char* servedAs;
  };
  // Name, declared type and content each matter here. HTML and XML are accepted but become
  // text/plain, so a browser is not told to render them. The JPEG declared as image/png is served
  // as image/jpeg, and HTML bytes under a .png name are refused.
  const Case cases[] = {
      {{"notes.MD", "", "# hi"}, nullptr, "text", "text/plain", "text/plain; charset=utf-8"},
      {{"page.html", "text/html", "<script>alert(1)</script>"}, nullptr, "text", "text/plain", "text/plain; charset=utf-8"},
      {{"data.json", "", "{}"}, nullptr, "text", "application/json", "application/json; charset=utf-8"},
      {{"feed.xml", "application/xml", "<a/>"}, nullptr, "text", "text/plain", "text/plain; charset=utf-8"},
      {{"x.svg", "image/svg+xml", "<svg onload=alert(1)/>"}, "仅支持图片和文本文件", nullptr, nullptr, nullptr},
      {{"fake.png", "image/png", "<html>not a png</html>"}, "仅支持图片和文本文件", nullptr, nullptr, nullptr},
      {{"Makefile", "", "all:"}, "仅支持图片和文本文件", nullptr, nullptr, nullptr},
      {{"a.gif", "", "GIF89a......"}, nullptr, "image", "image/gif", "image/gif"},
      {{"photo.jpg", "image/png", "\xFF\xD8\xFF\xE0 jpeg"}, nullptr, "image", "image/jpeg", "image/jpeg"},
  };
  for (const Case& c : cases) {
    json r = upload("task-k", {c.part});
    if (c.error) {
      EXPECT_EQ(r["error"], c.error) << c.part.filename;
      continue;
    }
    ASSERT_TRUE(r.contains("attachments")) << c.part.filename << " " << r;
    json a = r["attachments"][0];
    EXPECT_EQ(a["kind"], c.kind) << c.part.filename;
    EXPECT_EQ(a["mime_type"], c.mime) << c.part.filename;
    HttpReply d = Call(server_->port(), "GET", "/api/task/attachment/" + a["id"].get<std::string>());
    EXPECT_EQ(d.header("content-type"), c.servedAs) << c.part.filename;
    EXPECT_EQ(d.body, c.part.content);
  }
  // All nine cases share one task folder; three are refused, which leaves six files.
  EXPECT_EQ(storedFiles("task-k"), 6u);  // refused uploads leave nothing behind
}

TEST_F(AttachmentApi, TenMebibytesIsTheLimit) {
  json ok = upload("task-big", {{"exact.txt", "text/plain", std::string(kMaxAttachmentBytes, 'a')}});
  ASSERT_TRUE(ok.contains("attachments")) << ok.dump().substr(0, 200);
  EXPECT_EQ(ok["attachments"][0]["size"], kMaxAttachmentBytes);
  // One byte past the limit is refused. Both uploads use the same folder, so the count of 1 below
  // is exact.txt alone.
  json big = upload("task-big", {{"over.txt", "text/plain", std::string(kMaxAttachmentBytes + 1, 'a')}});
  EXPECT_EQ(big["error"], "文件过大");
  EXPECT_EQ(storedFiles("task-big"), 1u);
}

TEST_F(AttachmentApi, CountAndFormErrors) {
  std::vector<Part> nine(9, Part{"a.txt", "text/plain", "x"});
  // Nine files are refused as a whole: the count of 0 shows that the first eight are not kept.
  // Eight files with the same name are then all accepted, since the stored name comes from the id.
  EXPECT_EQ(upload("task-n", nine)["error"], "附件数量过多");
  EXPECT_EQ(storedFiles("task-n"), 0u);
  std::vector<Part> eight(8, Part{"a.txt", "text/plain", "x"});
  EXPECT_EQ(upload("task-n", eight)["attachments"].size(), 8u);

  // The first call sends no task_id field and the second a blank one; both must give the same
  // error.
  EXPECT_EQ(upload("", {{"a.txt", "", "x"}})["error"], "task_id 不能为空");
  EXPECT_EQ(upload("  ", {{"a.txt", "", "x"}})["error"], "task_id 不能为空");
  EXPECT_EQ(upload("task-n", {})["error"], "未收到文件");
  // The task id becomes a folder name, so a parent reference or a separator in it must be refused.
  EXPECT_EQ(upload("..", {{"a.txt", "", "x"}})["error"], "task_id 无效");
  EXPECT_EQ(upload("a/b", {{"a.txt", "", "x"}})["error"], "task_id 无效");

  HttpReply notForm = Call(server_->port(), "POST", "/api/task/upload", "{}", {{"Content-Type", "application/json"}});
  // Only the prefix is compared, because the text after the colon is detail that this test does
  // not fix.
  EXPECT_TRUE(notForm.json()["error"].get<std::string>().starts_with("请选择文件: "));
}

TEST_F(AttachmentApi, UnknownAttachmentIs404) {
  HttpReply r = Call(server_->port(), "GET", "/api/task/attachment/00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"code":"not_found","error":"附件不存在"})");
}

// The request promises 100000 body bytes but sends only the task id and the start of one file, so
// the form never completes.
TEST_F(AttachmentApi, AbandonedUploadLeavesNothing) {
  Conn c(server_->port());
  c.Send(fmt::format(
      "POST /api/task/upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: multipart/form-data; boundary=B\r\n"
      "Content-Length: 100000\r\n\r\n--B\r\nContent-Disposition: form-data; name=\"task_id\"\r\n\r\nt-abandon\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"files\"; filename=\"a.txt\"\r\n\r\npartial",
      server_->port()));
  c = Conn(server_->port());  // the first connection goes away mid-body
  // An ordinary 404 on a new connection shows that the server still answers after the broken
  // upload.
  EXPECT_EQ(Call(server_->port(), "GET", "/api/nothing").status, 404);
  EXPECT_EQ(storedFiles("t-abandon"), 0u);
}

TEST_F(AttachmentApi, ContentDispositionDropsQuotesAndControlCharacters) {
  json r = upload("task-cd", {{"a\\\"b\x01;c 报告.txt", "text/plain", "x"}});
  ASSERT_TRUE(r.contains("attachments")) << r;
  HttpReply d = Call(server_->port(), "GET", "/api/task/attachment/" + r["attachments"][0]["id"].get<std::string>());
  std::string cd = d.header("content-disposition");
  EXPECT_TRUE(cd.starts_with("inline; filename=\"")) << cd;
  // 18 is the length of the prefix checked above, up to and including the opening quote, so plain
  // holds just the fallback name between its quotes.
  std::string plain = cd.substr(18, cd.find("\"; filename*=") - 18);
  EXPECT_EQ(plain.find_first_of("\"\\\x01"), std::string::npos) << cd;
  EXPECT_NE(cd.find("filename*=UTF-8''"), std::string::npos);
  // The extended form keeps the Chinese characters as percent-encoded UTF-8, three bytes for each.
  EXPECT_NE(cd.find("%E6%8A%A5%E5%91%8A.txt"), std::string::npos) << cd;
}

// The store's own rules.
TEST(AttachmentRules, StoredExtensionComesFromTheLastPathElementOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.PNG", ".PNG"},      {"dir.x/file", ""},         {"c:\\x.y\\name", ""},  {"a.tar.gz", ".gz"},
      {"file.txt:stream", ""}, {"evil./..", ""},          {"x.abcdefghijklmnop", ".abcdefghijklmnop"},
      {"x.abcdefghijklmnopq", ""}, {"noext", ""},         {"a.b-c", ""},          {"dir\\pic.jpg", ".jpg"},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(storedExtension(name), ext) << name;
}

TEST(AttachmentRules, GuessAndClassify) {
  EXPECT_EQ(guessMimeFromFilename("x.PNG"), "image/png");
  EXPECT_EQ(guessMimeFromFilename("https://h/a/b.jpeg?x=1"), "image/jpeg");
  EXPECT_EQ(guessMimeFromFilename("a.yaml"), "text/plain");
  EXPECT_EQ(guessMimeFromFilename("a.json"), "application/json");
  EXPECT_EQ(guessMimeFromFilename("a.exe"), "application/octet-stream");
  // Classification sees only the claimed type and the name, so a made-up image type passes here
  // although uploads also check the bytes. With an empty type the extension decides, whatever its
  // case.
  EXPECT_EQ(classifyAttachmentFile("image/x-anything", "a"), "image");
  EXPECT_EQ(classifyAttachmentFile("", "main.SWIFT"), "text");
  EXPECT_EQ(classifyAttachmentFile("application/x-yaml", "a"), "text");
  EXPECT_EQ(classifyAttachmentFile("application/pdf", "a.pdf"), std::nullopt);
}

class AttachmentStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = InstallTestDatabase(Engine::kSqlite, "store");
    ASSERT_TRUE(d) << d.error().message();
    db_ = *d;
  }
  void TearDown() override { InstallDatabaseForTesting(nullptr); }
  // Stores a row that names no message, which is what makes it an orphan. The default task "t"
  // matches message() below, so the two can be paired.
  ChatAttachment orphan(const std::string& id, const std::string& task = "t") {
    ChatAttachment a;
    a.ID = id;
    a.TaskID = task;
    a.Filename = id + ".txt";
    a.Kind = "text";
    a.MimeType = "text/plain";
    auto s = db_->InsertChatAttachment(a);
    EXPECT_TRUE(s);
    return *s;
  }
  TaskMessageRecord message(const std::string& type) {
    TaskMessageRecord m;
    m.TaskID = "t";
    m.ProjectID = "p";
    m.MsgType = type;
    m.Content = "c";
    auto s = db_->InsertTaskMessage(m);
    EXPECT_TRUE(s);
    return *s;
  }
  TempCwd cwd_;
  std::shared_ptr<Database> db_;
};

TEST_F(AttachmentStore, LookupsByIds) {
  orphan("a1");
  orphan("a2");
  orphan("b1", "other");
  EXPECT_EQ(GetChatAttachmentsByIDs("t", {})->size(), 0u);
  EXPECT_EQ(GetChatAttachmentsByIDs("t", {"a1", "a2"})->size(), 2u);
  // A repeated id is an error, not one match, and an id of another task reads as not found. Nine
  // copies of a1 fail on the count instead.
  EXPECT_EQ(GetChatAttachmentsByIDs("t", {"a1", "a1"}).error().message(), "附件不存在");
  EXPECT_EQ(GetChatAttachmentsByIDs("t", {"a1", "b1"}).error().message(), "附件不存在");
  EXPECT_EQ(GetChatAttachmentsByIDs("t", std::vector<std::string>(9, "a1")).error().message(), "附件数量过多");
  EXPECT_EQ(GetChatAttachmentByID("zz").error().message(), "附件不存在");
  EXPECT_EQ(LinkAttachmentsToMessage(5, {"zz"}).error().message(), "附件不存在");
  // Message id 0 succeeds without looking up the ids: the same unknown "zz" fails for message 5.
  EXPECT_TRUE(LinkAttachmentsToMessage(0, {"zz"}));
  EXPECT_TRUE(AttachmentsForTask("  ")->empty());
}

TEST_F(AttachmentStore, OrphansGoOnlyToLaterUserMessagesWithoutAttachments) {
  orphan("o1");
  orphan("o2");
  TaskMessageRecord u1 = message("user");
  TaskMessageRecord u2 = message("user");
  // The pause gives o3 a later creation time than both messages, even where times are kept only to
  // the millisecond.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  orphan("o3");  // uploaded after both messages: sent with neither
  // Both o1 and o2 are older than u1, yet each message is expected to receive one, in order, and
  // not u1 both.
  std::vector<MessageRef> refs = {{u1.ID, u1.CreatedAt}, {u2.ID, u2.CreatedAt}};
  ASSERT_TRUE(AssignOrphanAttachments("t", refs));
  auto groups = AttachmentsForTask("t");
  ASSERT_TRUE(groups);
  ASSERT_EQ((*groups)[u1.ID].size(), 1u);
  EXPECT_EQ((*groups)[u1.ID][0].ID, "o1");
  ASSERT_EQ((*groups)[u2.ID].size(), 1u);
  EXPECT_EQ((*groups)[u2.ID][0].ID, "o2");
  EXPECT_EQ(db_->ListOrphanAttachments("t")->size(), 1u);
  // Running it again changes nothing: both messages have attachments now.
  ASSERT_TRUE(AssignOrphanAttachments("t", refs));
  EXPECT_EQ(db_->ListOrphanAttachments("t")->size(), 1u);
}

}  // namespace
}  // namespace qmt::testing
