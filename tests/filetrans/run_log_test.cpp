// The run-log entries of file transfer, byte for byte: each builder and the record, task
// and figures it reads, as the statistics library receives them.
#include <gtest/gtest.h>

#include <functional>

#include "TransferFixture.h"
#include "filetrans/FTErrors.h"
#include "filetrans/FTStatistics.h"
#include "journo/journo.h"

namespace wirelane::test {
namespace {

// Checks the JSON text that the statistics builders leave in the recent journal lines. One test
// fills five request records, creates an upload and a download task and a speed meter, and pairs
// each builder call with its exact expected entry. The calls are stored as closures and run one at
// a time: the recent lines are cleared, the builder writes, and the newest statistics entry is
// read back and compared. The clearing has to come before each call, because the journal's recent
// lines are shared by the whole run of cases.
class RunLogEntries : public TransferFixture {
 protected:
  // The JSON of the last entry written.
  static std::string LastEntry() {
    const auto lines = journo::RecentLines();
    // Searches from the newest line back and takes the first that holds the quoted key, so
    // ordinary journal lines written after the entry don't hide it.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->text.find("\"ft_type\"") != std::string::npos) return it->text;
    // With no matching line the result is empty. Each expected text is non-empty, so a builder
    // that wrote nothing fails its comparison.
    return {};
  }
  static CFTSpeedMeter Meter() {
    CFTSpeedMeter meter;
    // The minimum and maximum appear in none of the expected entries; they differ from the average
    // so that a builder picking the wrong figure would be noticed.
    meter.minSpeed = 10.0f;
    meter.maxSpeed = 900.0f;
    // 512.5 has an exact binary form, so the expected text "512.5" doesn't depend on rounding.
    meter.avgSpeed = 512.5f;
    return meter;
  }
};

// The records and tasks are set up once and shared by several cases, so a builder that changed its
// input could break a later comparison.
TEST_F(RunLogEntries, EachBuilderWritesItsFields) {
  records::LocalRecord<NWOS_FT_SendOneFile> one;
  CopyWideFit(one->szSid, u"sid-1");
  CopyWideFit(one->szImgId, u"img-1");
  // The two numbers differ so that swapped fields show: the form type 1 comes out as ft_form_type,
  // the send type 3 as ft_file_type.
  one->bFormType = 1;
  one->bSendType = 3;
  records::LocalRecord<NWOS_GS_UploadFile> group;
  // This record holds its strings through pointers, unlike the fixed-size fields filled by
  // CopyWideFit, so each one gets its own duplicate.
  group->pszSId = NWO_str_dup_w(u"gsid");
  group->pszIMGID = NWO_str_dup_w(u"gimg");
  // Expected as ft_file_type 2. The entry's ft_form_type 3 matches nothing assigned to this record
  // here.
  group->nFileType = 2;
  records::LocalRecord<NWOS_FT_NewRecvTask> recv;
  CopyWideFit(recv->szSid, u"sid-2");
  recv->nFormType = 2;
  recv->nSendType = 1;
  // Sizes are expected as quoted decimals: 4096 becomes "4096.0" and the last size 1024 becomes
  // "1024.0".
  recv->llFileSize = 4096;
  recv->llLastSize = 1024;
  records::LocalRecord<NWOS_RecvFileByImageId> byImage;
  CopyWideFit(byImage->szImgId, u"img-3");
  byImage->bFormType = 2;
  records::LocalRecord<NWOS_GS_DownloadFileByImageId> groupByImage;
  // The form type is left unassigned: the group request entry has no ft_form_type, while the group
  // failure entry expects 3.
  CopyWideFit(groupByImage->szImgId, u"img-4");

  // Fixed content keeps the expected hash constant. Both tasks are built from these 3000 bytes, so
  // their entries share one hash and the size "3000.0".
  const std::string bytes(3000, 'x');
  // The explicit sid-up tells upload entries from download ones, which expect sid-2 although no
  // sid is passed for that task below.
  CFTTaskSend* up = NewSendTask(WriteLocal("up.bin", bytes), bytes, u"sid-up");
  CFTTaskRecv* down = NewRecvTask(folder.path() / "down.bin", bytes);
  const CFTSpeedMeter meter = Meter();

  struct Case {
    const char* name;
    // Deferred so that the builder runs inside the loop, after the clearing, and not while the
    // table is being built.
    std::function<void()> write;
    // Compared whole, so the alphabetical key order, the quoting of numbers and the trailing
    // newline all count.
    const char* json;
  };
  // The closures capture by reference, so the records, tasks and meter must outlive the loop.
  // Where a builder takes a transport number, 4 is expected as HTTP, 2 as TCP, and 0 leaves
  // ft_method out. A null record still yields the hint, method and type. System codes such as 104
  // go to ft_sys_error_code, separate from the transfer's own 209.
  const Case cases[] = {
      {"one-to-one upload start", [&] { BDFT_SendFileStartRequest(one.get(), "ES: start", 4); },
       "{\"ft_file_type\":3,\"ft_form_type\":1,\"ft_hint\":\"ES: start\",\"ft_img_id\":\"img-1\","
       "\"ft_method\":\"HTTP\",\"ft_sid\":\"sid-1\",\"ft_type\":\"file_ft\"}\n"},
      {"upload start without a record", [&] { BDFT_SendFileStartRequest(nullptr, "ES: none", 2); },
       "{\"ft_hint\":\"ES: none\",\"ft_method\":\"TCP\",\"ft_type\":\"file_ft\"}\n"},
      {"group upload start", [&] { BDFT_GS_SendFileStartRequest(group.get()); },
       "{\"ft_file_type\":2,\"ft_form_type\":3,\"ft_hint\":\"GS: request start to send file\","
       "\"ft_img_id\":\"gimg\",\"ft_sid\":\"gsid\",\"ft_type\":\"file_ft\"}\n"},
      {"download start", [&] { BDFT_RequestStartRecvFile(recv.get(), "ES: recv"); },
       "{\"ft_file_lastsize\":\"1024.0\",\"ft_file_size\":\"4096.0\",\"ft_file_type\":1,"
       "\"ft_form_type\":2,\"ft_hint\":\"ES: recv\",\"ft_sid\":\"sid-2\",\"ft_type\":\"file_ft\"}\n"},
      {"download query failed", 
       [&] { BDFT_QueryRecvFileResultFailed("ES: query", recv.get(), FT_ERROR_CONNECTFAILED, 2); },
       "{\"ft_error_code\":209,\"ft_error_msg\":\"FT_ERROR_CONNECTFAILED\","
       "\"ft_file_lastsize\":\"1024.0\",\"ft_file_size\":\"4096.0\",\"ft_file_type\":1,"
       "\"ft_form_type\":2,\"ft_hint\":\"ES: query\",\"ft_method\":\"TCP\",\"ft_sid\":\"sid-2\","
       "\"ft_type\":\"file_ft\"}\n"},
      {"download by image", [&] { BDFT_RequestRecvByImageID(byImage.get()); },
       "{\"ft_form_type\":2,\"ft_hint\":\"ES: Request recv file by imageId\",\"ft_img_id\":\"img-3\","
       "\"ft_type\":\"file_ft\"}\n"},
      {"download by image failed", [&] { BDFT_QueryRecvByImageIDFailed(byImage.get(), FT_ERROR_CONNECTFAILED, 4); },
       "{\"ft_error_code\":209,\"ft_error_msg\":\"FT_ERROR_CONNECTFAILED\",\"ft_form_type\":2,"
       "\"ft_hint\":\"ES: Fail to query recv file by imageId\",\"ft_img_id\":\"img-3\","
       "\"ft_method\":\"HTTP\",\"ft_type\":\"file_ft\"}\n"},
      {"group download by image", [&] { BDFT_GS_RequestRecvByImageID(groupByImage.get()); },
       "{\"ft_hint\":\"GS: Request recv file by imageId\",\"ft_img_id\":\"img-4\","
       "\"ft_type\":\"file_ft\"}\n"},
      {"group download by image failed", 
       [&] { BDFT_GS_QueryRecvByImageIDFailed(groupByImage.get(), FT_ERROR_CONNECTFAILED, 0); },
       "{\"ft_error_code\":209,\"ft_error_msg\":\"FT_ERROR_CONNECTFAILED\",\"ft_form_type\":3,"
       "\"ft_hint\":\"GS: Fail to query recv file by imageId\",\"ft_img_id\":\"img-4\","
       "\"ft_type\":\"file_ft\"}\n"},
      {"HTTP upload start", [&] { BDFT_HttpSendStart(up); },
       "{\"ft_file_hash\":\"33d7ac42e3aa0f3146843833c23e4365\",\"ft_file_name\":\"up.bin\","
       "\"ft_file_size\":\"3000.0\",\"ft_file_type\":0,\"ft_form_type\":0,"
       "\"ft_hint\":\"Start to send file by HTTP\",\"ft_method\":\"HTTP\",\"ft_sid\":\"sid-up\","
       "\"ft_type\":\"file_ft\"}\n"},
      {"HTTP upload succeeded", [&] { BDFT_HttpSendSucceeded(meter, up); },
       "{\"ft_avg_speed\":\"512.5\",\"ft_file_hash\":\"33d7ac42e3aa0f3146843833c23e4365\","
       "\"ft_file_name\":\"up.bin\",\"ft_file_size\":\"3000.0\",\"ft_file_type\":0,\"ft_form_type\":0,"
       "\"ft_hint\":\"Succeed to send file by HTTP\",\"ft_method\":\"HTTP\",\"ft_sid\":\"sid-up\","
       "\"ft_type\":\"file_ft\"}\n"},
      {"upload failed", [&] { BDFT_SendFailedBy("curl", "reset by peer", up, 104); },
       "{\"ft_error_code\":209,\"ft_error_log\":\"reset by peer\","
       "\"ft_error_msg\":\"FT_ERROR_CONNECTFAILED\","
       "\"ft_file_hash\":\"33d7ac42e3aa0f3146843833c23e4365\",\"ft_file_name\":\"up.bin\","
       "\"ft_file_size\":\"3000.0\",\"ft_file_type\":0,\"ft_form_type\":0,"
       "\"ft_hint\":\"Fail to send file by [curl]\",\"ft_method\":\"HTTP\",\"ft_sid\":\"sid-up\","
       "\"ft_sys_error_code\":104,\"ft_type\":\"file_ft\"}\n"},
      {"TCP upload failed", [&] { BDFT_TcpSendFailed(up, FT_ERROR_CONNECTFAILED); },
       "{\"ft_error_code\":209,\"ft_error_msg\":\"FT_ERROR_CONNECTFAILED\","
       "\"ft_file_hash\":\"33d7ac42e3aa0f3146843833c23e4365\",\"ft_file_name\":\"up.bin\","
       "\"ft_file_size\":\"3000.0\",\"ft_file_type\":0,\"ft_form_type\":0,"
       "\"ft_hint\":\"Fail to send file by TCP\",\"ft_method\":\"TCP\",\"ft_sid\":\"sid-up\","
       "\"ft_type\":\"file_ft\"}\n"},
      {"HTTP download start", [&] { BDFT_HttpRecvStart(down); },
       "{\"ft_file_hash\":\"33d7ac42e3aa0f3146843833c23e4365\",\"ft_file_name\":\"down.bin\","
       "\"ft_file_size\":\"3000.0\",\"ft_file_type\":0,\"ft_form_type\":0,"
       "\"ft_hint\":\"Start to recv file by HTTP\",\"ft_method\":\"HTTP\",\"ft_sid\":\"sid-2\","
       "\"ft_type\":\"file_ft\"}\n"},
      {"HTTP download failed", [&] { BDFT_HttpRecvFailed(28, down, FT_ERROR_CONNECTFAILED); },
       "{\"ft_error_code\":209,\"ft_error_msg\":\"FT_ERROR_CONNECTFAILED\","
       "\"ft_file_hash\":\"33d7ac42e3aa0f3146843833c23e4365\",\"ft_file_name\":\"down.bin\","
       "\"ft_file_size\":\"3000.0\",\"ft_file_type\":0,\"ft_form_type\":0,"
       "\"ft_hint\":\"Fail to recv file by HTTP\",\"ft_method\":\"HTTP\",\"ft_sid\":\"sid-2\","
       "\"ft_sys_error_code\":28,\"ft_type\":\"file_ft\"}\n"},
      {"download failed by", [&] { BDFT_RecvFailedBy("wininet", down, 12002); },
       "{\"ft_error_code\":209,\"ft_error_msg\":\"FT_ERROR_CONNECTFAILED\","
       "\"ft_file_hash\":\"33d7ac42e3aa0f3146843833c23e4365\",\"ft_file_name\":\"down.bin\","
       "\"ft_file_size\":\"3000.0\",\"ft_file_type\":0,\"ft_form_type\":0,"
       "\"ft_hint\":\"Fail to recv file by [wininet]\",\"ft_method\":\"HTTP\",\"ft_sid\":\"sid-2\","
       "\"ft_sys_error_code\":12002,\"ft_type\":\"file_ft\"}\n"},
      {"HTTP download succeeded", [&] { BDFT_HttpRecvSucceeded(meter, down); },
       "{\"ft_avg_speed\":\"512.5\",\"ft_file_hash\":\"33d7ac42e3aa0f3146843833c23e4365\","
       "\"ft_file_name\":\"down.bin\",\"ft_file_size\":\"3000.0\",\"ft_file_type\":0,\"ft_form_type\":0,"
       "\"ft_hint\":\"Succeed to recv file by HTTP\",\"ft_method\":\"HTTP\",\"ft_sid\":\"sid-2\","
       "\"ft_type\":\"file_ft\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a builder that wrote nothing would be compared with the previous case's entry.
    journo::ClearRecent();
    c.write();
    // A mismatch doesn't end the loop, so one run reports each differing builder under its traced
    // name.
    EXPECT_EQ(LastEntry(), c.json);
  }
}

}  // namespace
}  // namespace wirelane::test
