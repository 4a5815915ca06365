/*
 * Checks how attachments become prompt text and chat messages, and how generated speech and images
 * end up on disk and in the database. The fixture gives a test its own folder as working directory
 * and installs a migrated SQLite database as the global one. Download tests script answers on a
 * local fake HTTP server first, then call the saving functions and compare the returned record,
 * the files and the rows. Failure cases matter as much as successes: a refused or cancelled
 * download must leave neither file nor row.
 */
#include "attach/message_assembly.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base64.h"
#include "core/config.h"
#include "core/database.h"
#include "attach/attachment_store.h"
#include "support/fake_provider.h"
#include "support/tinyproxy.h"

namespace qmt {
namespace {
using namespace qmt::testing;

namespace fs = std::filesystem;

// Sixteen bytes: the 8-byte PNG signature and 8 zero bytes, enough for recognising the type though
// no picture could be decoded from it. The zeros mean it has to travel by length, not as a C
// string.
const std::string kPngHead = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(8, '\0');

// A temporary working folder with configuration and a SQLite database, entered for
// the test (stored media paths are relative to the working directory).
class AssemblyTest : public ::testing::Test {
 protected:
  // The process id and the test name in the folder name keep parallel runs apart. The old working
  // directory is read before the switch so that TearDown can return to it.
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("qmt-assembly-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by a crashed run with the same process id would otherwise spoil the file
    // counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
    ASSERT_TRUE(InitConfig(dir_));
    auto db = OpenSqliteDatabase((dir_ / "db.sqlite3").string());
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((*db)->AutoMigrate());
    // Installed after the migration, so whoever asks for CurrentDatabase() finds the tables in
    // place.
    InstallDatabaseForTesting(*db);
  }
  // The reverse of SetUp: the global database is let go before its file is deleted, and the
  // process leaves the folder before that is removed, since Windows refuses to delete a current
  // directory.
  void TearDown() override {
    InstallDatabaseForTesting(nullptr);
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  // Writes the bytes and returns a matching record that is not yet in the database. The temporary
  // stream closes at the end of its statement, so the file is complete on return.
  ChatAttachment file(const std::string& name, const std::string& bytes, const std::string& kind) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    ChatAttachment a;
    a.ID = name;
    a.Filename = name;
    a.Kind = kind;
    a.MimeType = kind == "image" ? "image/png" : "text/plain";
    a.StoragePath = p.string();
    return a;
  }
  // The number of files in the task's generated-image folder (temporary ones included).
  size_t imageFiles(const std::string& task) {
    std::error_code ec;
    size_t n = 0;
    // With the error code overload a folder that does not exist gives a count of 0 instead of an
    // exception, which is what tests expecting no files rely on.
    for (auto it = fs::directory_iterator(dir_ / "data/images/task" / task, ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      ++n;
    }
    return n;
  }
  fs::path old_, dir_;
};

TEST_F(AssemblyTest, UserContentInlinesTextAttachments) {
  auto a = file("a.txt", "alpha", "text");
  auto b = file("b.md", "beta\n", "text");
  auto img = file("i.png", kPngHead, "image");
  auto both = BuildUserMessageContent("  hi ", {a, img, b});
  ASSERT_TRUE(both) << both.error().message();
  // The image between the two files leaves no trace in the text, and the newline that ends b.md is
  // trimmed from the end of the whole.
  EXPECT_EQ(*both, "hi\n\n--- a.txt ---\nalpha\n\n--- b.md ---\nbeta");

  auto onlyImage = BuildUserMessageContent("   ", {img});
  ASSERT_TRUE(onlyImage);
  EXPECT_EQ(*onlyImage, "请描述这些图片。");

  auto noText = BuildUserMessageContent("", {a});
  ASSERT_TRUE(noText);
  EXPECT_EQ(*noText, "--- a.txt ---\nalpha");
}

TEST_F(AssemblyTest, TextAttachmentLimitIs512KiB) {
  // 512 * 1024 = 524288 bytes still pass; 524289 is the first size refused.
  auto exact = file("exact.txt", std::string(524288, 'x'), "text");
  EXPECT_TRUE(BuildUserMessageContent("", {exact}));
  auto over = file("over.txt", std::string(524289, 'x'), "text");
  auto r = BuildUserMessageContent("", {over});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "文件 over.txt 过大（文本附件上限 512 KB）");

  // A file that cannot be read fails the whole message even though there is user text to send.
  ChatAttachment missing;
  missing.Filename = "gone.txt";
  missing.Kind = "text";
  missing.StoragePath = (dir_ / "gone.txt").string();
  EXPECT_FALSE(BuildUserMessageContent("x", {missing}));
}

TEST(ImageMime, DataURLsAndSniffing) {
  std::string png = Base64Encode(kPngHead);
  // The payload is PNG in these cases. An empty type gives image/png, while a type that is no
  // image gives image/jpeg whatever the bytes are.
  EXPECT_EQ(ImageDataURL("", png), "data:image/png;base64," + png);
  EXPECT_EQ(ImageDataURL(" IMAGE/JPG ", png), "data:image/jpeg;base64," + png);
  EXPECT_EQ(ImageDataURL("text/plain", png), "data:image/jpeg;base64," + png);
  // A payload that is already a data URL passes unchanged, so its own type wins over the argument.
  EXPECT_EQ(ImageDataURL("image/png", "data:image/gif;base64,AAAA"), "data:image/gif;base64,AAAA");
  EXPECT_EQ(ImageDataURL("image/png", "  "), "");

  // Two of the inputs show the fallback: "BM" bytes and input of two characters both give
  // image/jpeg. The WebP sample needs its explicit length of 12, because the literal contains zero
  // bytes and would otherwise end after "RIFF".
  struct Case {
    std::string bytes;
    const char* mime;
  } cases[] = {
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {kPngHead, "image/png"},
      {"GIF89a", "image/gif"},
      {std::string("RIFF\0\0\0\0WEBP", 12), "image/webp"},
      {"BMxxxxxx", "image/jpeg"},
      {"ab", "image/jpeg"},
  };
  for (const auto& c : cases) EXPECT_EQ(imageMimeFromBase64(Base64Encode(c.bytes)), c.mime) << c.mime;
  EXPECT_EQ(imageMimeFromBase64("not base64!"), "image/jpeg");
  EXPECT_EQ(normalizeImageMime("image/webp"), "image/webp");
}

TEST(MediaNames, ExtensionsAndAudioTypes) {
  EXPECT_EQ(audioExtMime(" MP3 "), (std::pair<std::string, std::string>{".mp3", "audio/mpeg"}));
  EXPECT_EQ(audioExtMime("ogg"), (std::pair<std::string, std::string>{".wav", "audio/wav"}));
  EXPECT_EQ(extensionForImageMime("image/JPG"), ".jpg");
  EXPECT_EQ(extensionForImageMime("image/webp"), ".webp");
  EXPECT_EQ(extensionForImageMime("image/tiff"), "");
}

TEST_F(AssemblyTest, GeneratedAudioIsStoredAndSniffed) {
  // With an empty format the bytes decide: FF FB starts an MPEG audio frame, hence .mp3. The
  // blanks around the task id are trimmed before it is used in the path and the record.
  auto mp3 = SaveGeneratedAudioFromBase64(" task1 ", 7, Base64Encode("\xFF\xFB\x90\x00data"), "");
  ASSERT_TRUE(mp3) << mp3.error().message();
  EXPECT_EQ(mp3->MimeType, "audio/mpeg");
  EXPECT_EQ(mp3->Filename, "speech.mp3");
  EXPECT_EQ(mp3->TaskID, "task1");
  EXPECT_EQ(mp3->Kind, "audio");
  EXPECT_TRUE(fs::path(mp3->StoragePath).is_absolute());
  EXPECT_TRUE(fs::exists(mp3->StoragePath));
  EXPECT_NE(mp3->StoragePath.find("data/audio/task/task1/"), std::string::npos);

  // The same leading bytes with a format given: the format wins over what the bytes show.
  auto wav = SaveGeneratedAudioFromBase64("task1", 7, Base64Encode("\xFF\xFB\x90\x00"), "wav");
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->MimeType, "audio/wav");

  EXPECT_EQ(SaveGeneratedAudioFromBase64("task1", 7, " ", "").error().message(), "音频数据为空");
  EXPECT_EQ(SaveGeneratedAudioFromBase64("task1", 0, "AAAA", "").error().message(), "task_id 或 message_id 无效");
  EXPECT_TRUE(SaveGeneratedAudioFromBase64("task1", 7, "%%%", "").error().message().starts_with("解码音频失败: "));
}

TEST_F(AssemblyTest, GeneratedImagesFromURLs) {
  auto fake = FakeProvider::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  (*fake)->Enqueue("/img/a.webp", fake::FileAnswer("RIFF....WEBPdata", "application/octet-stream"));
  // The bytes decide the type: PNG bytes declared as a web page are a PNG.
  (*fake)->Enqueue("/page", fake::FileAnswer(kPngHead, "text/html; charset=utf-8"));
  (*fake)->Enqueue("/missing.png", fake::RawAnswer(404, "no"));

  // The declared type says nothing about images here, so the result rests on "RIFF" at offset 0
  // and "WEBP" at offset 8.
  auto webp = SaveGeneratedImageFromURL("t2", 9, (*fake)->URL("/img/a.webp"));
  ASSERT_TRUE(webp) << webp.error().message();
  EXPECT_EQ(webp->MimeType, "image/webp");
  EXPECT_EQ(webp->Filename, "generated.webp");

  auto html = SaveGeneratedImageFromURL("t2", 9, (*fake)->URL("/page"));
  ASSERT_TRUE(html) << html.error().message();
  EXPECT_EQ(html->MimeType, "image/png");
  EXPECT_TRUE(html->StoragePath.ends_with(".png"));

  EXPECT_EQ(SaveGeneratedImageFromURL("t2", 9, (*fake)->URL("/missing.png")).error().message(), "下载图片 HTTP 404");
  // A page declared as an image is no image.
  (*fake)->Enqueue("/fake.png", fake::FileAnswer("<html><script>alert(1)</script>", "image/png"));
  EXPECT_EQ(SaveGeneratedImageFromURL("t2", 9, (*fake)->URL("/fake.png")).error().message(),
            kGeneratedImageUnknownFormat);
  // The two successes are the whole content of the folder; the 404 and the disguised page left
  // nothing, not even a temporary file.
  EXPECT_EQ(imageFiles("t2"), 2u);
  // When there were addresses but none could be saved, the result is an error and not a count of
  // 0.
  auto count = PersistGeneratedImagesToMessage("t2", 9, std::vector<std::string>{" ", (*fake)->URL("/missing.png")});
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().message(), "未能保存任何生成图片到本地");
  // Message id 0 is a success with nothing done. The fallback of -1 keeps an error from passing
  // for that 0.
  EXPECT_EQ(PersistGeneratedImagesToMessage("t2", 0, {"x"}).value_or(-1), 0);
}

TEST_F(AssemblyTest, FailedImageDownloadsLeaveNoFile) {
  auto fake = FakeProvider::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  (*fake)->Enqueue("/big.png", fake::StreamedFile({kPngHead, std::string(kMaxGeneratedMediaBytes, 'x')}, "image/png"));
  (*fake)->Enqueue("/cut.png", fake::StreamedFile({kPngHead, "more"}, "image/png", std::chrono::milliseconds(0), true));
  (*fake)->Enqueue("/held.png", fake::Hold());

  // The answer is 16 + 10485760 bytes, 16 over the limit, so a valid PNG start does not save it.
  EXPECT_EQ(SaveGeneratedImageFromURL("t3", 4, (*fake)->URL("/big.png")).error().message(), "文件过大");
  EXPECT_TRUE(SaveGeneratedImageFromURL("t3", 4, (*fake)->URL("/cut.png")).error().message().starts_with("下载图片失败: "));
  // Refused by its scheme before any request is made, which is why the request count below stays
  // at 3.
  EXPECT_EQ(SaveGeneratedImageFromURL("t3", 4, "file://" + (dir_ / "db.sqlite3").string()).error().message(),
            "下载地址仅支持 http 和 https");

  // The canceller waits for the third request (big, cut, held), so the token fires while the held
  // download is in progress and not before it began.
  auto token = CancelToken::Create();
  std::thread canceller([&] {
    ASSERT_TRUE((*fake)->WaitForRequests(3));
    token->Cancel();
  });
  auto held = PersistGeneratedImagesToMessage("t3", 4, {(*fake)->URL("/held.png"), (*fake)->URL("/never.png")},
                                              MediaDownloadOptions{token.get(), false});
  // Joined before the next assertion, because an ASSERT that returns with the thread still
  // joinable would terminate the process.
  canceller.join();
  ASSERT_FALSE(held);
  EXPECT_TRUE(held.error().Is(ErrorCode::kCancelled)) << held.error().message();
  EXPECT_EQ((*fake)->RequestCount(), 3u);  // the second address is not fetched
  EXPECT_EQ(imageFiles("t3"), 0u);
  auto rows = CurrentDatabase()->ListTaskAttachments("t3");
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
}

TEST_F(AssemblyTest, ImageDownloadsUseTheProvidersProxyWhenAsked) {
  auto proxy = Tinyproxy::Start();
  ASSERT_TRUE(proxy) << proxy.error().message();
  ASSERT_TRUE(SaveProxyConfig((*proxy)->URL(), "", ""));
  auto fake = FakeProvider::Start();
  ASSERT_TRUE(fake) << fake.error().message();
  (*fake)->SetDefault("/a.png", fake::FileAnswer(kPngHead, "image/png"));

  // The proxy setting stays saved for both downloads; the flag alone decides the route. Tinyproxy
  // adds a Via header to what it forwards, so the header tells which request went through it.
  ASSERT_TRUE(SaveGeneratedImageFromURL("t4", 1, (*fake)->URL("/a.png"), MediaDownloadOptions{nullptr, true}));
  ASSERT_TRUE(SaveGeneratedImageFromURL("t4", 1, (*fake)->URL("/a.png"), MediaDownloadOptions{nullptr, false}));
  auto reqs = (*fake)->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_NE(reqs[0].Header("via").find("tinyproxy"), std::string::npos);
  EXPECT_FALSE(reqs[1].HasHeader("via"));
}

TEST_F(AssemblyTest, DeletingATaskRemovesItsFolders) {
  // The nested folder and the file make sure that removal is recursive, and "kept" shows that a
  // neighbouring task is untouched.
  for (const char* base : {"data/uploads/task", "data/audio/task", "data/images/task"}) {
    fs::create_directories(dir_ / base / "gone" / "sub");
    std::ofstream(dir_ / base / "gone" / "f.bin") << "x";
    fs::create_directories(dir_ / base / "kept");
  }
  ASSERT_TRUE(RemoveTaskAttachmentFiles(" gone "));
  // A task without folders counts as removed, so deleting it is no error.
  ASSERT_TRUE(RemoveTaskAttachmentFiles("never-had-files"));
  for (const char* base : {"data/uploads/task", "data/audio/task", "data/images/task"}) {
    EXPECT_FALSE(fs::exists(dir_ / base / "gone")) << base;
    EXPECT_TRUE(fs::exists(dir_ / base / "kept")) << base;
  }
  // Used as a folder name, "" and "." would mean the base folder of all tasks, ".." its parent,
  // and the others contain separators that could lead elsewhere.
  for (const char* bad : {"", "..", ".", "a/../../x", "a\\b"}) {
    EXPECT_FALSE(RemoveTaskAttachmentFiles(bad)) << bad;
  }
  EXPECT_TRUE(fs::exists(dir_ / "data/uploads/task"));
}

TEST_F(AssemblyTest, HistoryMessagesCarryImagesOfUserRecords) {
  auto db = CurrentDatabase();
  auto img = file("pic.png", kPngHead, "image");
  img.TaskID = "t3";
  img.ID = "11111111-1111-4111-8111-111111111111";
  ASSERT_TRUE(db->InsertChatAttachment(img));

  TaskMessageRecord u1, r1, w, u2;
  u1.ID = 1, u1.MsgType = "user", u1.Content = "first";
  r1.ID = 2, r1.MsgType = "result", r1.Content = "answer";
  r1.AiMeta = AiMeta{};
  r1.AiMeta->Thinking = "hmm";
  w.ID = 3, w.MsgType = "shell_waiting", w.Content = "Password:";
  u2.ID = 4, u2.MsgType = "user", u2.Content = "second";
  // The link is made by message id, so the image belongs to u2 (id 4) and u1 stays without images.
  ASSERT_TRUE(db->LinkAttachmentsToMessage(4, {img.ID}));

  auto msgs = BuildLLMMessagesFromTaskHistory({u1, r1, w, u2}, "chat-model");
  ASSERT_TRUE(msgs) << msgs.error().message();
  // Four records give three messages: the shell_waiting one is dropped, and the result record
  // becomes the assistant's turn together with its thinking.
  ASSERT_EQ(msgs->size(), 3u);
  EXPECT_EQ((*msgs)[1].Role, "assistant");
  EXPECT_EQ((*msgs)[1].Thinking, "hmm");
  ASSERT_EQ((*msgs)[2].Images.size(), 1u);
  EXPECT_EQ((*msgs)[2].Images[0], Base64Encode(kPngHead));
  EXPECT_EQ((*msgs)[2].ImageMimes[0], "image/png");

  // For this image model the earlier turns are left out and the last user record is the whole
  // prompt.
  auto onlyLast = BuildLLMMessagesFromTaskHistory({u1, r1, u2}, "z-image-turbo");
  ASSERT_TRUE(onlyLast);
  ASSERT_EQ(onlyLast->size(), 1u);
  EXPECT_EQ((*onlyLast)[0].Content, "second");
}

}  // namespace
}  // namespace qmt
