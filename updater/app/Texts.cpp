/*
 * Supplies the updater's texts in three languages and picks the language. ChooseLanguage takes the
 * stored setting or, without one, the locale from the environment, and puts the code into the
 * shared UpdateDescriptor. GetText with an id alone reads the code from there, so ChooseLanguage
 * has to run first for its choice to count. The tables hold the same ids, and a code without a
 * table of its own leads to English.
 */
#include "updater/app/Texts.h"

#include <strings.h>

#include <cstdlib>

#include "updater/core/ClientDb.h"
#include "updater/core/UpdateDescriptor.h"

namespace rnv {
namespace {

// The id selects a row, not its position, but code elsewhere uses the ids as plain numbers, such
// as 35, 38 and 39 in FinishTextId. An id must therefore keep its meaning.
struct Text {
  int id;
  const char* text;
};

// Also serves as the fallback for an empty or unknown language code. Text 2 is more than a label:
// InitInstance takes it as the client's window name when wnd= is missing. Texts 48, 50 and 49 read
// as one sentence in that order, so they should be reworded together.
const Text kEnglish[] = {
    {1, "Quorvel update"},
    {2, "Quorvel"},
    {3, "Yes"},
    {4, "No"},
    {5, "Download"},
    {6, "Retry"},
    {7, "Install"},
    {8, "Quorvel update"},
    {9, "Update was not completed successfully, are you sure you want to cancel the update？"},
    {10, "This is the latest version"},
    {11, "Check to have updates"},
    {12, "Discover new version"},
    {13, "version number"},
    {14, "type"},
    {15, "Mandatory update"},
    {16, "Recommended update"},
    {17, "package size"},
    {18, "Release time"},
    {19, "Version Description"},
    {20, "byte"},
    {21, "Collecting version update information..."},
    {22, "Start to download the update file"},
    {23, "Downloading update file"},
    {24, "File download"},
    {25, "Download and update files"},
    {26, "Download the update file successfully"},
    {27, "Failed to download the update file"},
    {28, "Total size"},
    {29, "completed"},
    {30, "Failed to collect version update information"},
    {31, "Quorvel check to update, click the icon to download and install"},
    {32, "The update file is ready, click the icon to install"},
    {33, "Installing update file..."},
    {34, "Installation update needs to close Quorvel client. \nDo you want to close the client now and install these "
         "updates？"},
    {35, "Update file installation complete"},
    {36, "Update file installation failed"},
    {37, "Update completed"},
    {38, "Update file installation completed, when you restart the computer will take effect"},
    {39, "Update file installation completed when you restart Quorvel client"},
    {40, "About Quorvel update"},
    {41, "Windows socket initialization failed"},
    {42, "version"},
    {43, "Quorvel home page"},
    {44, "Configuring Quorvel client, please wait..."},
    {45, "Failed to connect version update server, reestablishing connection"},
    {46, "Failed to download update file, reestablishing connection..."},
    {47, "Failed to collect version update information,reestablishing connection..."},
    {48, "If the download speed is too slow, please"},
    {49, "to download."},
    {50, "Click here"},
};

// Used for the code "chs". Text 2 differs from the English one, so the default window name of the
// client changes with the language.
const Text kSimplified[] = {
    {1, "澜岫程更新"},
    {2, "澜岫程"},
    {3, "确定"},
    {4, "取消"},
    {5, "下载"},
    {6, "重试"},
    {7, "安装"},
    {8, "澜岫程版本更新"},
    {9, "更新还没有成功完成，您确定要取消更新吗？"},
    {10, "您当前安装的是最新版本"},
    {11, "检查到有更新"},
    {12, "发现新版本"},
    {13, "版本号"},
    {14, "类型"},
    {15, "强制更新"},
    {16, "推荐更新"},
    {17, "安装包大小"},
    {18, "发布时间"},
    {19, "版本说明"},
    {20, "字节"},
    {21, "正在收集版本更新信息..."},
    {22, "开始下载更新文件"},
    {23, "正在下载更新文件"},
    {24, "文件下载"},
    {25, "下载更新文件完成"},
    {26, "下载更新文件成功"},
    {27, "下载更新文件失败"},
    {28, "总大小"},
    {29, "已完成"},
    {30, "收集版本更新信息失败"},
    {31, "澜岫程检查到有更新，请单击该图标进行下载、安装"},
    {32, "更新文件已准备就绪，请单击该图标进行安装"},
    {33, "正在安装更新文件..."},
    {34, "安装更新需要关闭“澜岫程客户端”。\n您想现在关闭客户端并安装这些更新吗？"},
    {35, "更新文件安装完成"},
    {36, "更新文件安装失败"},
    {37, "更新完成"},
    {38, "更新文件安装完成，当您重新启动计算机后就会生效"},
    {39, "更新文件安装完成，当您重新启动澜岫程客户端就会生效"},
    {40, "关于 澜岫程更新"},
    {41, "Windows 套接字初始化失败"},
    {42, "版本"},
    {43, "澜岫程首页"},
    {44, "正在配置澜岫程客户端，请稍候..."},
    {45, "连接版本更新服务器失败，正在重新连接"},
    {46, "下载更新文件失败，正在重新连接..."},
    {47, "收集版本更新信息失败，正在重新连接..."},
    {48, "如果下载速度过慢，请"},
    {49, "，手动下载客户端安装包。"},
    {50, "点击进入下载页面"},
};

// Used for the code "cht". It needs the same 50 ids as the other tables, since GetText searches
// them all with one row count.
const Text kTraditional[] = {
    {1, "瀾岫程更新"},
    {2, "瀾岫程"},
    {3, "確定"},
    {4, "取消"},
    {5, "下載"},
    {6, "重試"},
    {7, "安裝"},
    {8, "瀾岫程版本更新"},
    {9, "更新還沒有成功完成，您確定要取消更新嗎？"},
    {10, "您當前安裝的是最新版本"},
    {11, "檢查到有更新"},
    {12, "發現新版本"},
    {13, "版本號"},
    {14, "類型"},
    {15, "強制更新"},
    {16, "推薦更新"},
    {17, "安裝包大小"},
    {18, "發佈時間"},
    {19, "版本說明"},
    {20, "位元組"},
    {21, "正在收集版本更新資訊..."},
    {22, "開始下載更新檔案"},
    {23, "正在下載更新檔案"},
    {24, "檔案下載"},
    {25, "下載更新檔案完成"},
    {26, "下載更新檔案成功"},
    {27, "下載更新檔案失敗"},
    {28, "總大小"},
    {29, "已完成"},
    {30, "收集版本更新信息失敗"},
    {31, "瀾岫程檢查到有更新，請單擊該圖標進行下載、安裝"},
    {32, "更新文件已準備就緒，請單擊該圖標進行安裝"},
    {33, "正在安裝更新檔案..."},
    {34, "安裝更新需要關閉“瀾岫程客戶端”。 \n您想現在關閉客戶端並安裝這些更新嗎？"},
    {35, "更新檔案安裝完成"},
    {36, "更新檔案安裝失敗"},
    {37, "更新完成"},
    {38, "更新文件安裝完成，當您重新啟動計算機後就會生效"},
    {39, "更新文件安裝完成，當您重新啟動瀾岫程客戶端就會生效"},
    {40, "關於 瀾岫程更新"},
    {41, "Windows 通訊端初始化失敗"},
    {42, "版本"},
    {43, "瀾岫程首頁"},
    {44, "正在配置瀾岫程客戶端，請稍候..."},
    {45, "連接版本更新伺服器失敗，正在重新連接"},
    {46, "下載更新檔案失敗，正在重新連接..."},
    {47, "收集版本更新資訊失敗，正在重新連接..."},
    {48, "如果下載速度過慢，請"},
    {49, "，手動下載客戶端安裝包。"},
    {50, "點擊進入下載頁面"},
};

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  // A text of blanks alone becomes empty, which ChooseLanguage treats as no setting.
  if (first == std::string::npos) return {};
  // For " chs" followed by a line break, first is 1 and the last kept position is 3, so three
  // characters remain.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string LanguageOfLocale(const std::string& locale) {
  // Tests for the prefix "zh". Any other locale, including an empty one or "C", gives English.
  if (locale.rfind("zh", 0) != 0) return "en";
  // The length check keeps substr within the text, as a bare "zh" has no position 3. "zh_TW.UTF-8"
  // gives "TW" and so "cht".
  const std::string region = locale.size() >= 5 ? locale.substr(3, 2) : "";
  if (region == "TW") return "cht";
  if (region == "CN") return "chs";
  // Chinese with another region, or with none, gets no code, and GetText then uses the English
  // table.
  return {};
}

void ChooseLanguage() {
  std::string stored;
  ReadGeneralValue(2, stored);
  stored = Trim(stored);
  // A stored setting wins over the environment and is taken as it stands, without a check against
  // the known codes.
  if (stored.empty()) {
    const char* locale = std::getenv("LC_ALL");
    // LC_ALL goes before LANG, and a variable that is set but empty counts as missing.
    if (!locale || !*locale) locale = std::getenv("LANG");
    stored = LanguageOfLocale(locale ? locale : "");
  }
  // The choice is kept in memory for this run and is not written back to the stored setting.
  UpdateDescriptor::Instance().language = stored;
}

std::string GetText(int id, const std::string& language) {
  const Text* table = kEnglish;
  if (!strcasecmp(language.c_str(), "chs"))
    table = kSimplified;
  else if (!strcasecmp(language.c_str(), "cht"))
    table = kTraditional;
  // The bound is fixed at 50 for all three tables. A new text needs a row in each of them and a
  // higher bound here, while a shorter table would be read past its end.
  for (int i = 0; i < 50; ++i)
    if (table[i].id == id) return table[i].text;
  // An unknown id gives an empty text, not an error.
  return {};
}

std::string GetText(int id) { return GetText(id, UpdateDescriptor::Instance().language); }

}  // namespace rnv
