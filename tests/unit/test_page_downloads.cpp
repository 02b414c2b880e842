// Where the page's downloads go, which ones may happen, and what the user is told about them.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "config/embedded_config.h"
#include "page/downloads.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// The empty second iterator marks the end of the stream. A file that cannot be opened reads as an
// empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a directory of its own and deletes the whole tree when the test's scope ends,
// also after a failed ASSERT, which returns early.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the six X in place, so the pattern has to be a writable string; path_
    // copies the result before the pattern goes away.
    std::string pattern = (fs::temp_directory_path() / "orvel-downloads-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(RouteDownload, OnlyTheApplicationsOwnAddresses) {
  const std::string app = APP_ORIGIN;
  const std::string app_page = app + "/reports/2025";
  struct Case {
    std::string url;
    std::string page;
    bool allowed;
    // Separate from allowed, because a refused download may also go nowhere: an https address of
    // another host is passed to the browser, while file: and foreign blob: addresses are just
    // dropped.
    bool to_browser;
  };
  const std::vector<Case> cases = {
      {app + "/files/report.pdf", app_page, true, false},
      {app + "/files/report.pdf", "", true, false},
      {"blob:" + app + "/0b7f7e0a-1c61-4fc5-9a3b-4a0c7b3c1d22", app_page, true, false},
      {"blob:" + app + "/0b7f7e0a-1c61-4fc5-9a3b-4a0c7b3c1d22", "", true, false},
      {"https://cdn.example.com/report.pdf", app_page, false, true},
      {"http://" + app.substr(8) + "/report.pdf", app_page, false, true},
      {"blob:https://other.example/0b7f7e0a", app_page, false, false},
      // An export the application's page made of its own data is saved like any file...
      {"data:text/plain,hello", app_page, true, false},
      {"DATA:text/csv;base64,YSxiCg==", app + "/", true, false},
      // ...while one offered by any other page, or by none, is not.
      {"data:text/plain,hello", "https://other.example/", false, false},
      {"data:text/plain,hello", "about:blank", false, false},
      {"data:text/plain,hello", "", false, false},
      {"data:text/plain,hello", "blob:https://other.example/1", false, false},
      {"file:///etc/passwd", app_page, false, false},
      {"", app_page, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " from " + c.page);
    std::vector<std::string> opened;
    std::vector<bool> user_actions;
    EXPECT_EQ(route_download(DownloadRequest{c.url, c.page},
                             [&](std::string_view url, bool user_action) {
                               opened.emplace_back(url);
                               user_actions.push_back(user_action);
                             }),
              c.allowed);
    // Comparing the whole list also catches an address handed over twice or altered on the way.
    EXPECT_EQ(opened, c.to_browser ? std::vector<std::string>{c.url} : std::vector<std::string>{});
    // No user action is known to lead to a download: its hand-over is limited as the page's.
    EXPECT_EQ(user_actions, c.to_browser ? std::vector<bool>{false} : std::vector<bool>{});
    // The context menu offers the same downloads, and hands nothing to the browser for it.
    EXPECT_EQ(offer_download(DownloadRequest{c.url, c.page}), c.allowed);
  }
}

// A link the application's page offers to a data: address is downloaded; the routing of every
// other navigation is route_navigation's.
TEST(RouteNavigationOrExport, ALinkToADataAddressOfTheAppsPageIsDownloaded) {
  const std::string app = APP_ORIGIN;
  const std::string data = "data:text/plain;charset=utf-8,first%20line";
  struct Case {
    std::string url;
    std::string page;
    bool link_click;
    NavigationPolicy policy;
    bool to_browser;
  };
  // A data: address needs both a link click and the application's page to become a download; the
  // first four rows take away one condition at a time. The remaining rows show that a link click
  // alone does not turn blob:, javascript: or about: addresses into downloads.
  const std::vector<Case> cases = {
      {data, app + "/reports", true, NavigationPolicy::Download, false},
      // Not a link: a frame or a script's location is refused as before.
      {data, app + "/reports", false, NavigationPolicy::Refuse, false},
      // Not the application's page.
      {data, "https://other.example/", true, NavigationPolicy::Refuse, false},
      {data, "", true, NavigationPolicy::Refuse, false},
      // Nothing else changes.
      {app + "/inbox", app + "/", true, NavigationPolicy::Allow, false},
      {app + "/inbox", "", false, NavigationPolicy::Allow, false},
      {"https://example.org/a", app + "/", true, NavigationPolicy::Refuse, true},
      {"about:blank", app + "/", true, NavigationPolicy::Refuse, false},
      {"javascript:alert(1)", app + "/", true, NavigationPolicy::Refuse, false},
      {"blob:https://other.example/1", app + "/", true, NavigationPolicy::Refuse, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " from " + c.page + (c.link_click ? " (link)" : ""));
    std::vector<std::string> opened;
    const NavigationPolicy policy = route_navigation_or_export(
        NavigationRequest{.url = c.url, .link_click = c.link_click, .page_url = c.page},
        [&](std::string_view url, bool) { opened.emplace_back(url); });
    // Compared as integers so that a failure prints plain numbers.
    EXPECT_EQ(static_cast<int>(policy), static_cast<int>(c.policy));
    EXPECT_EQ(opened, c.to_browser ? std::vector<std::string>{c.url} : std::vector<std::string>{});
  }
}

// The desktop's folder counts only when it is an absolute path; an empty or relative one is
// treated like none, and Downloads in the home folder is used. Joining adds no second slash, so
// "/" gives "/Downloads". With neither folder the result is empty, which reserve_download_file
// reports as having no download folder.
TEST(DownloadFolder, TheDesktopsOrElseDownloadsInHome) {
  EXPECT_EQ(download_folder(std::string("/home/ana/Téléchargements"), "/home/ana"),
            "/home/ana/Téléchargements");
  EXPECT_EQ(download_folder(std::nullopt, "/home/ana"), "/home/ana/Downloads");
  EXPECT_EQ(download_folder(std::nullopt, "/"), "/Downloads");
  EXPECT_EQ(download_folder(std::string(""), "/home/ana/"), "/home/ana/Downloads");
  EXPECT_EQ(download_folder(std::string("relative/dir"), "/home/ana"), "/home/ana/Downloads");
  EXPECT_EQ(download_folder(std::nullopt, ""), "");
}

TEST(DownloadFileName, SafeFromWhatTheServerSuggests) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "report.pdf"},
      {"Jahresbericht 2025 – Entwurf.odt", "Jahresbericht 2025 – Entwurf.odt"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"C:\\Users\\x\\evil.exe", "evil.exe"},
      {".hidden", "hidden"},
      {"..", "download"},
      {"", "download"},
      {"   ", "download"},
      {"a\nb\tc\x7f.txt", "abc.txt"},
      {"  name.txt  ", "name.txt"},
      // Bytes that are no UTF-8 are replaced; what would hide or reorder the name goes.
      {"invoice\u202Efdp.exe", "invoicefdp.exe"},
      {"\u2067report\u2069.pdf", "report.pdf"},
      {"a\u0085b.txt", "ab.txt"},
      {std::string("a\x85") + "b.txt", "a\uFFFDb.txt"},
      {std::string("\xFF\xFE") + "data.csv", "\uFFFD\uFFFDdata.csv"},
      {"zero\u200Bwidth\u200D\uFEFF.txt", "zerowidth.txt"},
      {"\u200B.hidden", "hidden"},
      {"\u00AD", "download"},
      {"Entw\u00FCrfe \u65E5\u672C.odt", "Entw\u00FCrfe \u65E5\u672C.odt"},
  };
  for (const auto& [suggested, expected] : cases) {
    SCOPED_TRACE(suggested);
    EXPECT_EQ(download_file_name(suggested), expected);
  }
  // A long name is cut before its extension, never inside a UTF-8 sequence.
  std::string long_name;
  // Each é takes two bytes, so the name is 300 bytes long, or 304 with the extension, well past
  // the limit of 200.
  for (int i = 0; i < 150; ++i) long_name += "é";
  const std::string cut = download_file_name(long_name + ".pdf");
  EXPECT_LE(cut.size(), 200u);
  // Shows both that the extension outlived the cut and that the é before it is still whole.
  EXPECT_TRUE(cut.ends_with("é.pdf")) << cut;
}

TEST(NumberedFileName, NumberBeforeTheExtension) {
  // The number goes before the last extension, except that .tar.gz and .tar.xz count as one
  // extension. In "v1.2.zip" the ".2" therefore stays in the stem. ".tar.gz" has nothing in front
  // of .tar, so only .gz is taken as its extension.
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"report.pdf", 1, "report (1).pdf"},
      {"report.pdf", 12, "report (12).pdf"},
      {"archive.tar.gz", 1, "archive (1).tar.gz"},
      {"archive.tar.xz", 2, "archive (2).tar.xz"},
      {"v1.2.zip", 1, "v1.2 (1).zip"},
      {"README", 1, "README (1)"},
      {".tar.gz", 1, ".tar (1).gz"},
  };
  for (const auto& [name, n, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(numbered_file_name(name, n), expected);
  }
}

TEST(ReserveDownloadFile, CreatesTheFolderAndNeverReusesAName) {
  TempFolder temp;
  // Neither home nor Downloads exists yet, so the call has to create both levels.
  const fs::path folder = temp.path() / "home" / "Downloads";
  auto first = reserve_download_file(folder.string(), "report.txt");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, (folder / "report.txt").string());
  EXPECT_TRUE(fs::is_directory(folder));
  // The word struct is needed because stat is also the name of the function called below.
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits and leaves the permissions: the new folder is open to its
  // owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The reservation is the created file itself; that is what makes the next call with the same
  // name move on to "report (1).txt".
  EXPECT_TRUE(fs::exists(*first));

  auto second = reserve_download_file(folder.string(), "report.txt");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, (folder / "report (1).txt").string());
  // The suggested name is reduced to report.txt first, so it stays in the folder and takes the
  // next free number there.
  auto third = reserve_download_file(folder.string(), "../report.txt");
  ASSERT_TRUE(third);
  EXPECT_EQ(*third, (folder / "report (2).txt").string());
}

TEST(ReserveDownloadFile, LeavesWhatExistsAlone) {
  TempFolder temp;
  const fs::path folder = temp.path();
  { std::ofstream(folder / "notes.txt") << "the user's own"; }
  // A link in the folder is never followed, dangling or not.
  fs::create_symlink(temp.path() / "elsewhere.txt", folder / "notes (1).txt");
  // notes.txt is taken by a file and "notes (1).txt" by a dangling link. A check that follows
  // links would call the second name free, so the expected (2) shows that the link itself counts
  // as taken.
  auto reserved = reserve_download_file(folder.string(), "notes.txt");
  ASSERT_TRUE(reserved);
  EXPECT_EQ(*reserved, (folder / "notes (2).txt").string());
  EXPECT_EQ(read_file(folder / "notes.txt"), "the user's own");
  // Had the reservation been written through the link, its target would exist now.
  EXPECT_FALSE(fs::exists(temp.path() / "elsewhere.txt"));
}

TEST(ReserveDownloadFile, SaysWhyItCannot) {
  TempFolder temp;
  { std::ofstream(temp.path() / "plain") << "x"; }
  // "plain" is a regular file, so no folder can be made below it; the end of the message is the
  // system's own text for that error.
  auto under_file = reserve_download_file((temp.path() / "plain" / "Downloads").string(), "a.txt");
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message, "the download folder " +
                                            (temp.path() / "plain" / "Downloads").string() +
                                            " could not be created: Not a directory");
  // Here the path exists but is a file, which gets a message of its own instead of a system error.
  auto is_file = reserve_download_file((temp.path() / "plain").string(), "a.txt");
  ASSERT_FALSE(is_file);
  EXPECT_EQ(is_file.error().message,
            "the download folder " + (temp.path() / "plain").string() + " is not a folder");
  auto none = reserve_download_file("", "a.txt");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "there is no download folder");
}

TEST(DownloadNotifications, NameTheFileAndItsFolderOrTheReason) {
  const Notification done = download_finished_notification("/home/ana/Downloads/report (1).pdf");
  EXPECT_EQ(done.title, "Download finished");
  EXPECT_EQ(done.body, "report (1).pdf was saved in /home/ana/Downloads.");
  EXPECT_FALSE(done.sound);
  EXPECT_EQ(download_finished_notification(std::string("/home/\x85\u202Eana/Downloads/r.pdf")).body,
            "r.pdf was saved in /home/\uFFFDana/Downloads.");

  struct Case {
    DownloadEnd end;
    std::string body;
  };
  // The last field is worded by the kind of failure: in brackets after a network failure, as the
  // status for a server's answer, and as the reason itself for the destination. For other failures
  // it is used as it stands, or "the download stopped" when empty. The name is the suggested one,
  // else the last part of the address, percent-decoded and without query or fragment, else
  // "download". In the last row \xC3 would need a continuation byte, but "(" is none, so only \xC3
  // is replaced and the bracket stays.
  const std::vector<Case> cases = {
      {{"https://app.example/report.pdf", "/home/ana/Downloads/report.pdf", "report.pdf",
        DownloadFailure::Network, "Connection terminated unexpectedly"},
       "report.pdf could not be downloaded: the connection failed (Connection terminated "
       "unexpectedly)."},
      {{"https://app.example/x", "", "../secret.pdf", DownloadFailure::Server, "404"},
       "secret.pdf could not be downloaded: the server answered with status 404."},
      {{"https://app.example/report.pdf", "", "report.pdf", DownloadFailure::Destination,
        "the download folder /srv/x could not be created: Permission denied"},
       "report.pdf could not be downloaded: the download folder /srv/x could not be created: "
       "Permission denied."},
      {{"https://app.example/files/missing%20file.txt?id=3#top", "", "", DownloadFailure::Server,
        "404"},
       "missing file.txt could not be downloaded: the server answered with status 404."},
      {{"", "", "", DownloadFailure::Other, ""},
       "download could not be downloaded: the download stopped."},
      // A name from the address's bytes, and the engine's words, are shown as valid text.
      {{"https://app.example/files/%FF%FEbad%E2%80%AEname%C2%85.txt", "", "",
        DownloadFailure::Server, "404"},
       "\uFFFD\uFFFDbadname.txt could not be downloaded: the server answered with status 404."},
      {{"https://app.example/x", "", "x.txt", DownloadFailure::Other,
        std::string("stopped \xC3(") + "\u202E\x1B)"},
       "x.txt could not be downloaded: stopped \uFFFD()."},
  };
  for (const Case& c : cases) {
    // Traced by the expected text, since some rows have no address or name to tell them apart.
    SCOPED_TRACE(c.body);
    const Notification failed = download_failed_notification(c.end);
    EXPECT_EQ(failed.title, "Download failed");
    EXPECT_EQ(failed.body, c.body);
  }
}

}  // namespace
}  // namespace orvel
