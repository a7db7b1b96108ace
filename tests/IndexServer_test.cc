// The server's texts made from the program's own name and its messages: the
// error box's text, the program's name and its title.
#include "shell/IndexServer.h"

#include <gtest/gtest.h>

#include <string>

namespace shell {
namespace {

TEST(ErrorBoxText, FullStopOnlyAfterCharactersOrderingAfterIt) {
  static const struct {
    std::string message;
    std::string shown;
  } cases[] = {
      {"Could not bind socket. Address and port are already in use.",
       "Could not bind socket. Address and port are already in use."},
      {"Cannot open file \"/x/IndexList_7x64.txt\". No such file or directory",
       "Cannot open file \"/x/IndexList_7x64.txt\". No such file or directory."},
      {"Stop!", "Stop!"},  // "!" orders before "."
      {"a-", "a-"},        // so does "-"
      {"a/", "a/."},       // "/" orders after "."
      {"value 12)", "value 12)"},
      {"value 12", "value 12."},
      {"无法打开文件", "无法打开文件."},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorBoxText(c.message), c.shown) << c.message;
}

TEST(ProgramName, FileNameWithoutItsFolder) {
  static const struct {
    std::string argv0;
    std::string name;
  } cases[] = {
      {"/usr/bin/indexserver", "indexserver"},
      {"IndexServer.exe", "IndexServer.exe"},
      {"/opt/v1.2/srv.x", "srv.x"},
      {"./a", "a"},
      {"folder/", ""},
      {"", ""},
#ifdef _WIN32
      {"C:\\Program Files\\Srv\\IndexServer.exe", "IndexServer.exe"},
      {"Z:\\srv/indexserver.exe", "indexserver.exe"},
      {"D:indexserver.exe", "indexserver.exe"},
#else
      {"C:\\srv\\indexserver", "C:\\srv\\indexserver"},  // a backslash is no separator here
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(ProgramName(c.argv0), c.name) << c.argv0;
}

TEST(ApplicationTitle, FileNameUpToItsFirstDotWithAllButItsFirstCharacterLowered) {
  static const struct {
    std::string argv0;
    std::string title;
  } cases[] = {
      {"/usr/bin/indexserver", "indexserver"},  // the first character stays as it is
      {"IndexServer.exe", "Indexserver"},
      {"INDEXSERVER.exe", "Indexserver"},
      {"a.b.c", "a"},
      {"/opt/srv/IndexServer", "Indexserver"},
      {"/opt/v1.2/IndexServer.x.y", "Indexserver"},  // dots in folders do not count
      {"./QUENDRIX", "Quendrix"},
      {"Zz.", "Zz"},
      {"/usr/bin/.hidden", ""},
      {"", ""},
      {"ÉCOLE_ÀÖØÞ", "École_àöøþ"},  // Latin-1 letters
      {"éCOLE", "école"},
      {"ΣΕΡΒΕΡ", "Σερβερ"},      // Greek
      {"СЕРВЕР.exe", "Сервер"},  // Cyrillic
      {"ÅNGSTRÖM-2", "Ångström-2"},
      {"X服务器ABC", "X服务器abc"},  // letters without case stay
      {"A😀B", "A😀b"},                // a pair of surrogates passes through
#ifdef _WIN32
      {"C:\\v1.2\\IndexServer.EXE", "Indexserver"},  // the folder is cut at its backslash
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(ApplicationTitle(c.argv0), c.title) << c.argv0;
}

}  // namespace
}  // namespace shell
