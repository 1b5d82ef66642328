// output_test.cpp - URL keys, group titles and start-line escaping.
#include <gtest/gtest.h>

#include <string>

#include "output/group_output.h"
#include "output/result_files.h"

using namespace output;

namespace {

// The scheme goes, "www." stays, letter case counts, and the three removals
// run in order on each other's result.
TEST(OutputTest, UrlKey) {
  const struct {
    const char* name;
    const char* line;
    const char* key;
  } rows[] = {
      {"http", "http://x1", "x1"},
      {"https", "https://x1", "x1"},
      {"ftp", "ftp://x1", "x1"},
      {"www stays", "www.x1", "www.x1"},
      {"https then www", "https://www.x1", "www.x1"},
      {"scheme alone", "ftp://", ""},
      {"https then http", "https://http://x1", "x1"},
      {"ftp then http stays", "ftp://http://x1", "http://x1"},
      {"capitals stay", "HTTP://x1", "HTTP://x1"},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(make_url_key(row.line).bytes(), row.key);
  }
}

// The title's pieces joined are the key with every "=" made "--", and no piece is empty.
TEST(OutputTest, GroupTitleDoublesEquals) {
  const struct {
    const char* name;
    const char* key;
    const char* title;
  } rows[] = {
      {"query", "x1/a?b=c&d=e", "x1/a?b--c&d--e"},
      {"two in a row", "a==b", "a----b"},
      {"at both ends", "=a=", "--a--"},
      {"empty", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string title;
    for_each_title_piece(row.key, [&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      title += piece;
    });
    EXPECT_EQ(title, row.title);
  }
}

// Characters the Windows command processor acts on are escaped in start lines.
TEST(OutputTest, StartLineEscaping) {
  const struct {
    const char* name;
    const char* line;
    const char* escaped;
  } rows[] = {
      {"plain", "http://x1/a?b=c", "http://x1/a?b=c"},
      {"ampersand", "http://x/?a=1&b=2", "http://x/?a=1^&b=2"},
      {"pipe and caret", "www.x/|^", "www.x/^|^^"},
      {"redirections", "www.x/<a>b", "www.x/^<a^>b"},
      {"percent", "http://x/a%20b", "http://x/a%%20b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(batch_escaped(row.line), row.escaped);
  }
}

}  // namespace
