// Channel images from a site that answers with archives no real answer is: one that unpacks
// to far more than any image set, one of very many entries, one whose entries would leave
// their folder. Each request ends refused with nothing delivered, nothing of the archive
// is left in the temporary folder or written outside it, and the images delivered before
// stay the application's as they were; the next good answer is served as usual.
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "MgtArchive.h"
#include "MgtFixture.h"
#include "testkit/TempFolder.h"
#include "testkit/ZipBomb.h"

namespace mgmttest {
namespace {

namespace fs = std::filesystem;

// Bytes of the files below a folder now (0 for what vanished meanwhile).
uint64_t BytesBelow(const fs::path& folder) {
  uint64_t total = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (!it->is_regular_file(ignored)) continue;
    const uintmax_t size = it->file_size(ignored);
    if (!ignored) total += size;
  }
  return total;
}

// The most bytes a folder held while it is watched, looked at as often as the machine lets.
class FolderWatch {
 public:
  explicit FolderWatch(fs::path folder)
      : folder_(std::move(folder)), thread_([this] {
          while (!stop_) {
            const uint64_t now = BytesBelow(folder_);
            if (now > peak_) peak_ = now;
            std::this_thread::yield();
          }
        }) {}
  ~FolderWatch() { Stop(); }
  uint64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  const fs::path folder_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> peak_{0};
  std::thread thread_;
};

class MgtImageBoundsTest : public MgtTest {
 protected:
  void SetUp() override {
    // The unpacking goes to the system's temporary folder: a folder of the test's own here.
    fs::create_directories(temp_);
    const char* previous = getenv("TMPDIR");
    previousTemp_ = previous ? std::optional<std::string>(previous) : std::nullopt;
    setenv("TMPDIR", temp_.c_str(), 1);
    MgtTest::SetUp();
    server_.Route("POST", "/site/img/a.png", [this](const testkit::HttpRequest&) {
      std::lock_guard<std::mutex> lock(answerMutex_);
      return testkit::HttpResponse{200, {{"Content-Type", "application/zip"}}, answer_};
    });
    inspect_ = [this](int type, void* record) {
      if (type != CHANNEL_IMAGE || !record) return;
      auto* result = static_cast<WEBPS_Channel_Image*>(record);
      for (int i = 0; i < result->count; ++i) {
        const WEBPS_Channel_ImageInfo* info = result->images[i];
        images_.push_back({info->id, std::string(reinterpret_cast<const char*>(info->firstImage), info->firstImageLength),
                           std::string(reinterpret_cast<const char*>(info->secondImage), info->secondImageLength)});
      }
    };
  }
  void TearDown() override {
    MgtTest::TearDown();
    if (previousTemp_)
      setenv("TMPDIR", previousTemp_->c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  void AnswerWith(std::string archive) {
    std::lock_guard<std::mutex> lock(answerMutex_);
    answer_ = std::move(archive);
  }
  // One image request answered with the current archive; its result.
  Seen Fetch() {
    SendOne([] { return WEBPA_GetDynamicChannelImage(u"img/a.png"); }, ++results_);
    return WaitResults(results_).back();
  }

  struct Image {
    std::u16string id;
    std::string first, second;
    bool operator==(const Image& other) const {
      return id == other.id && first == other.first && second == other.second;
    }
  };

  testkit::TempFolder root_;
  testkit::TempFolder made_;  // where the archives are made
  const fs::path temp_ = root_.path() / "tmp";
  std::optional<std::string> previousTemp_;
  std::mutex answerMutex_;
  std::string answer_;
  std::vector<Image> images_;
  size_t results_ = 0;
};

TEST_F(MgtImageBoundsTest, AnArchiveBeyondItsBoundsOrOutsideItsFolderIsRefusedAndTheEarlierImagesStay) {
  const std::string good = MakeArchive(made_.path(), {{"12-1.png", "one"}, {"12-2.png", "two"}});
  AnswerWith(good);
  const Seen first = Fetch();
  ASSERT_EQ(0, first.status);
  ASSERT_TRUE(first.hasRecord);
  const std::vector<Image> earlier = images_;
  ASSERT_EQ((std::vector<Image>{{u"12", "one", "two"}}), earlier);

  constexpr uint64_t kMostUnpacked = 64ull << 20;
  const std::string outside = root_.path().string();
  struct Case {
    const char* name;
    std::string archive;
  } cases[] = {
      // Four times the bound, in about a quarter of a megabyte.
      {"a bomb", testkit::ZipBomb(made_.path(), 4 * kMostUnpacked)},
      {"too many entries", testkit::ZipOfManyEntries(made_.path(), 4097)},
      {"entries outside the folder", MakeArchive(made_.path(), {{"../up-1.png", "x"},
                                                                {"../../up-2.png", "y"},
                                                                {"sub/../../up-3.png", "z"},
                                                                {outside + "/absolute-1.png", "w"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AnswerWith(c.archive);
    FolderWatch watch(temp_);
    const Seen refused = Fetch();
    const uint64_t peak = watch.Stop();
    EXPECT_EQ(6, refused.status);
    EXPECT_FALSE(refused.hasRecord);
    EXPECT_EQ(earlier, images_) << "nothing was delivered";
    EXPECT_LE(peak, kMostUnpacked + c.archive.size()) << "written beyond the bound";
    EXPECT_TRUE(fs::is_empty(temp_)) << "nothing of the archive is left";
    for (const char* name : {"up-1.png", "up-2.png", "up-3.png", "absolute-1.png"}) {
      EXPECT_FALSE(fs::exists(temp_ / name)) << name;
      EXPECT_FALSE(fs::exists(root_.path() / name)) << name;
    }
  }

  AnswerWith(MakeArchive(made_.path(), {{"13-1.png", "three"}}));
  const Seen after = Fetch();
  EXPECT_EQ(0, after.status);
  EXPECT_EQ((std::vector<Image>{{u"12", "one", "two"}, {u"13", "three", ""}}), images_);
  EXPECT_TRUE(fs::is_empty(temp_));
}

}  // namespace
}  // namespace mgmttest
